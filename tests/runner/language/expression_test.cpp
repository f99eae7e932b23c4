// The expression evaluator: precedence, operators, functions, counters, response figures, the
// 32-bit wrap rules and every message.
#include "runner/language/expression.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/random.h"
#include "runner/language/counters.h"
#include "runner/language/response_state.h"
#include "runner/base/diag.h"
#include "runner/shell/job_runtime.h"
#include "tests/support/sim_fixture.h"

namespace {

using namespace runner;

class ExpressionTest : public SimTest {
protected:
    void SetUp() override {
        start();
        restore_defaults();
    }
    void TearDown() override {
        counters_clear();
        SimTest::TearDown();
    }
    static std::string last_line() {
        const auto lines = diag_lines();
        return lines.empty() ? std::string() : lines.back();
    }
    // One failure must be reported exactly once: one box, one line.
    void expect_one_message(const std::string& text) {
        EXPECT_EQ(sim::message_boxes().size(), 1u);
        EXPECT_EQ(diag_lines().size(), 1u);
        EXPECT_EQ(last_line(), text);
    }
};

struct ValueCase {
    const char* text;
    int32_t value;
};

// Counter 1 = 6, counter 2 = 7, last RT -4000, 1 wrong and 3 correct responses.
const ValueCase kValues[] = {
    // precedence and the operators
    {"2+3*4", 14},
    {"(2+3)*4", 20},
    {"7/2", 3},
    {"-7/2", -3},
    {"7%3", 1},
    {"10-4-3", 3},              // left-associative
    {"1 .lt. 2 .and. 3 .gt. 2", 1},
    {"5 .EQ. 5", 1},
    {"5 .ne. 5", 0},
    {"2 .GE. 2", 1},
    {"2 .le. 1", 0},
    {"3 .eq. 2 .lt. 3", 0},     // comparisons bind tighter than equality
    {"1 + 2 .eq. 3", 1},
    {"1 .or. 0 .and. 0", 1},    // .AND. binds tighter than .OR.
    {"1 | 2 ^ 3 & 1", 3},       // & over ^ over |
    {"6 & 3", 2},
    {"6 ^ 3", 5},
    {"6 | 3", 7},
    {"1 .SHL. 4", 16},
    {"1 .shl. 33", 2},          // low 5 bits of the count
    {"0-16 .shr. 2", -4},       // arithmetic right shift; - binds tighter than shifts
    {"2 + 3 .shl. 1", 10},
    // unary operators apply to the whole expression that follows
    {"-2+3", -5},
    {"!0+1", 0},
    {"!5", 0},
    {"~0", -1},
    {"+4*2", 8},
    {"2*-3+4", -14},
    // trailing tokens are ignored; the result is the bottom entry
    {"3 4", 3},
    {"3)", 3},
    {"3,4", 3},
    {"08", 0},                  // octal stops at 8, which is then trailing
    // literals
    {"0x1F", 31},
    {"0X1f", 31},
    {"017", 15},
    {"0", 0},
    {"0xFFFFFFFF", -1},
    {"4294967297", 1},          // accumulated modulo 2^32
    // functions; the argument is the whole following expression
    {"max(3,9)", 9},
    {"min(3,9)", 3},
    {"MAX(1, 2)", 2},
    {"abs(0-5)", 5},
    {"abs 0-5", 5},
    {"random(0)", 0},
    {"min(3,9)+1", 3},          // min(3, 9+1)
    {"max(4)", 4},              // the missing argument pops the bottom entry
    {"1 + max(2,3)", 4},
    // counters
    {"c2*2", 14},
    {"C2", 7},
    {"(c2)", 7},
    {"counter1 + c2", 13},
    {"c1 .gt. c2", 0},
    // response figures
    {"lastrt", 4000},
    {"LASTXT", -4000},
    {"errorrate", 25},
    // 32-bit wrap, never a trap
    {"2147483647+1", INT_MIN},
    {"0-2147483647-1", INT_MIN},
    {"(0-2147483647-1)/(0-1)", INT_MIN},
    {"(0-2147483647-1)%(0-1)", 0},
    {"7%(0-1)", 0},
    {"abs(0-2147483647-1)", INT_MIN},
    {"-(0-2147483647-1)", INT_MIN},
    {"65536*65536", 0},
    {"1 .shl. 31", INT_MIN},
    {"(0-1) .shl. 1", -2},
    {"(0-2147483647-1) .shr. 31", -1},
};

TEST_F(ExpressionTest, ValuesTable) {
    for (const ValueCase& c : kValues) {
        SCOPED_TRACE(c.text);
        counters_clear();
        counter_set(1, 6);
        counter_set(2, 7);
        response_state().last_rt = -4000.0;
        response_state().wrong_count = 1;
        response_state().correct_count = 3;
        int32_t v = 12345;
        EXPECT_TRUE(evaluate_expression(c.text, &v));
        EXPECT_EQ(v, c.value);
    }
    EXPECT_TRUE(diag_lines().empty());
    EXPECT_TRUE(sim::message_boxes().empty());
}

TEST_F(ExpressionTest, AssignmentStoresAndGivesTheValue) {
    counter_set(1, 0);
    counter_set(2, 7);
    int32_t v = 0;
    ASSERT_TRUE(evaluate_expression("counter2 = c2 + 1", &v));
    EXPECT_EQ(v, 8);
    EXPECT_EQ(find_counter_quiet(2)->value, 8);
    // Right-associative: both counters get 5.
    ASSERT_TRUE(evaluate_expression("c1 = c2 = 5", &v));
    EXPECT_EQ(v, 5);
    EXPECT_EQ(find_counter_quiet(1)->value, 5);
    EXPECT_EQ(find_counter_quiet(2)->value, 5);
    // An assignment inside a larger expression.
    ASSERT_TRUE(evaluate_expression("(c1 = 2) * 10", &v));
    EXPECT_EQ(v, 20);
    EXPECT_EQ(find_counter_quiet(1)->value, 2);
}

TEST_F(ExpressionTest, EmptyTextGivesThePreviousResult) {
    int32_t v = 99;
    ASSERT_TRUE(evaluate_expression("", &v));
    EXPECT_EQ(v, 0);
    ASSERT_TRUE(evaluate_expression("6*7", &v));
    ASSERT_TRUE(evaluate_expression("  \t ", &v));
    EXPECT_EQ(v, 42);
    // A failed evaluation does not change it.
    EXPECT_FALSE(evaluate_expression("1/0", &v));
    ASSERT_TRUE(evaluate_expression("", &v));
    EXPECT_EQ(v, 42);
    expression_reset();
    ASSERT_TRUE(evaluate_expression("", &v));
    EXPECT_EQ(v, 0);
}

TEST_F(ExpressionTest, RandomUsesTheShared31BitDraw) {
    // Seed 1234: the 31-bit draws are 426964, 2064107413, 54848274.
    core::random_seed(1234);
    int32_t v = 0;
    ASSERT_TRUE(evaluate_expression("random(10)", &v));
    EXPECT_EQ(v, 426964 % 10);
    ASSERT_TRUE(evaluate_expression("random(1000)", &v));
    EXPECT_EQ(v, 2064107413 % 1000);
    ASSERT_TRUE(evaluate_expression("random(0-7)", &v));  // a negative bound still gives 0..6
    EXPECT_EQ(v, 54848274 % 7);
}

struct MessageCase {
    const char* text;
    const char* message;
};

const MessageCase kMessages[] = {
    {"3 = 4", "CALC: = needs and lvalue"},
    {"1+2 = 3", "CALC: = needs an lvalue"},
    {"1 + c2 = 3", "CALC: = needs an lvalue"},
    {"1/0", "CALC: divide by zero"},
    {"5%(2-2)", "CALC: divide by zero"},
    {"c9", "Use of uninitialized counter 9, <set> must be used first"},
    {"c2 + counter9", "Use of uninitialized counter 9, <set> must be used first"},
    {"(1+2", "CALC: missing ')'"},
    {"1+", "CALC: missing an operand"},
    {"2 * )", "CALC: missing an operand"},
    {"*3", "CALC: bad expression"},
    {"()", "CALC: bad expression"},
    {"-", "CALC: bad expression"},
    {"3 $ 4", "CALC: bad syntax: $ 4"},
    {"foo + 1", "CALC: bad syntax: foo + 1"},
    {"counter", "CALC: bad syntax: counter"},
    {"1 .xor. 2", "CALC: bad syntax: .xor. 2"},
    {"1 \x01", "CALC: bad syntax: \x01"},
};

TEST_F(ExpressionTest, MessagesTable) {
    for (const MessageCase& c : kMessages) {
        SCOPED_TRACE(c.text);
        diag_clear();
        sim::clear_message_boxes();
        counters_clear();
        counter_set(2, 7);
        int32_t v = 12345;
        EXPECT_FALSE(evaluate_expression(c.text, &v));
        EXPECT_EQ(v, 0);
        expect_one_message(c.message);
    }
}

// "-(1+1+...+1)": n ones give 2n-1 instructions plus the negation.
std::string negated_sum(int ones) {
    std::string s = "-(1";
    for (int i = 1; i < ones; ++i) s += "+1";
    return s + ")";
}

TEST_F(ExpressionTest, ProgramHolds128Instructions) {
    int32_t v = 0;
    ASSERT_TRUE(evaluate_expression(negated_sum(64), &v));  // 128 instructions
    EXPECT_EQ(v, -64);
    EXPECT_FALSE(evaluate_expression(negated_sum(65), &v));  // 129
    expect_one_message("CALC: expression too complex");
}

TEST_F(ExpressionTest, DeepNestingIsRefusedNotACrash) {
    int32_t v = 0;
    const int ok = kExprNestingMax - 1;
    ASSERT_TRUE(evaluate_expression(std::string(ok, '(') + "5" + std::string(ok, ')'), &v));
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(evaluate_expression(std::string(100000, '('), &v));
    expect_one_message("CALC: expression too complex");
}

TEST_F(ExpressionTest, CompilesToPostfix) {
    ExprProgram p;
    bool empty = true;
    ASSERT_TRUE(compile_expression("c3 = 2 + c1 * 4", &p, &empty));
    EXPECT_FALSE(empty);
    const ExprInstruction expected[] = {
        {EXPR_COUNTER, 3}, {EXPR_CONSTANT, 2}, {EXPR_COUNTER, 1}, {EXPR_DEREF, 0},
        {EXPR_CONSTANT, 4}, {EXPR_MUL, 0},     {EXPR_ADD, 0},     {EXPR_ASSIGN, 0},
    };
    ASSERT_EQ(p.count, int(std::size(expected)));
    for (int i = 0; i < p.count; ++i) {
        EXPECT_EQ(p.code[i].op, expected[i].op) << i;
        EXPECT_EQ(p.code[i].operand, expected[i].operand) << i;
    }
}

// Programs that the parser never builds: the run step must still hold.
ExprProgram program_of(std::initializer_list<ExprInstruction> code) {
    ExprProgram p;
    for (const ExprInstruction& in : code) p.code[p.count++] = in;
    return p;
}

TEST_F(ExpressionTest, StackHolds128Values) {
    // A full program of pushes fills the stack exactly. (No program can push a 129th value: it
    // holds at most 128 instructions and none pushes more than it pops.)
    ExprProgram p;
    for (int i = 0; i < kExprStackMax; ++i) p.code[p.count++] = {EXPR_CONSTANT, i + 1};
    p.code[kExprStackMax - 1] = {EXPR_COUNTER, 2};  // the 128th entry is a reference
    counter_set(2, 7);
    int32_t v = 0;
    ASSERT_TRUE(run_expression(p, &v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(diag_lines().empty());
}

TEST_F(ExpressionTest, RunMessages) {
    struct Case {
        ExprProgram program;
        const char* message;
    };
    const Case cases[] = {
        {program_of({{EXPR_CONSTANT, 1}, {EXPR_FUNCTION, 7}}), "CALC: internal missing function"},
        {program_of({{EXPR_CONSTANT, 1}, {'#', 0}}), "CALC: bad operator in stack: 0x23 (#)"},
        {program_of({{EXPR_CONSTANT, 1}, {EXPR_CONSTANT, 0}, {EXPR_DIV, 0}}), "CALC: divide by zero"},
        {program_of({{EXPR_COUNTER, 5}}), "Use of uninitialized counter 5, <set> must be used first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        diag_clear();
        sim::clear_message_boxes();
        int32_t v = 0;
        EXPECT_FALSE(run_expression(c.program, &v));
        expect_one_message(c.message);
    }
}

TEST_F(ExpressionTest, EmptyStackPopsTheBottomEntry) {
    struct Case {
        ExprProgram program;
        int32_t value;
    };
    const Case cases[] = {
        {program_of({{EXPR_CONSTANT, 5}, {EXPR_ADD, 0}}), 10},        // 5 + bottom 5
        {program_of({{EXPR_NEGATE, 0}}), 0},                         // cleared stack
        {program_of({{EXPR_CONSTANT, 3}, {EXPR_ASSIGN, 0}}), 3},      // no reference: nothing stored
        {program_of({{EXPR_CONSTANT, 2}, {EXPR_FUNCTION, EXPR_FN_MIN}, {EXPR_FUNCTION, EXPR_FN_MIN}}), 2},
    };
    for (const Case& c : cases) {
        int32_t v = -1;
        EXPECT_TRUE(run_expression(c.program, &v));
        EXPECT_EQ(v, c.value);
    }
}

}  // namespace
