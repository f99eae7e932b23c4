// The integer expression evaluator of SETCOUNTER "c3 = ..." and BRANCHIF / CALLIF.
//
// The text is compiled into a postfix program (at most 128 instructions) that runs on a stack
// of 128 entries; an entry is a value or a reference to a counter. Values are signed 32-bit.
//
// Arithmetic is 32-bit two's complement and never traps: + - * and negation wrap, abs of
// INT32_MIN is INT32_MIN, INT32_MIN / -1 is INT32_MIN and INT32_MIN % -1 is 0, shifts use the
// right operand's low 5 bits (.SHR. is arithmetic), literals accumulate modulo 2^32.
//
// Errors are reported once through fatal_error and end the evaluation at once (the job is
// terminating then, so there is no point in looking for a second error).
#pragma once
#include <cstdint>
#include <string_view>

namespace runner {

inline constexpr int kExprProgramMax = 128;
inline constexpr int kExprStackMax = 128;
// Deepest nesting of parentheses, unary operators and function arguments the parser accepts;
// deeper texts are refused as "CALC: expression too complex".
inline constexpr int kExprNestingMax = 256;

// Operation codes (one character each).
enum ExprOp : char {
    EXPR_CONSTANT = 'k',   // push operand
    EXPR_COUNTER = 'c',    // push a reference to counter number operand
    EXPR_DEREF = 'd',      // reference on top -> its counter's value
    EXPR_FUNCTION = 'f',   // operand: ExprFunction
    EXPR_NOT = '!',
    EXPR_NEGATE = 'n',
    EXPR_BITNOT = '~',
    EXPR_MUL = '*',
    EXPR_DIV = '/',
    EXPR_MOD = '%',
    EXPR_ADD = '+',
    EXPR_SUB = '-',
    EXPR_SHL = '<',
    EXPR_SHR = '>',
    EXPR_GT = 'G',
    EXPR_GE = 'g',
    EXPR_LT = 'L',
    EXPR_LE = 'l',
    EXPR_EQ = 'E',
    EXPR_NE = 'N',
    EXPR_AND = '&',
    EXPR_XOR = '^',
    EXPR_OR = '|',
    EXPR_LOGAND = 'A',
    EXPR_LOGOR = 'O',
    EXPR_ASSIGN = '=',
    EXPR_COMMA = ',',      // nothing: both operands stay (two function arguments)
};

enum ExprFunction { EXPR_FN_MAX = 0, EXPR_FN_MIN = 1, EXPR_FN_ABS = 2, EXPR_FN_RANDOM = 3 };

struct ExprInstruction {
    char op = 0;
    int32_t operand = 0;
};

struct ExprProgram {
    ExprInstruction code[kExprProgramMax];
    int count = 0;
};

// Compiles text. *empty is set when the text holds no token at all (the caller then uses the
// previous result). "lastrt", "lastxt" and "errorrate" become constants from the response
// state as it stands now. False after a message.
bool compile_expression(std::string_view text, ExprProgram* program, bool* empty);

// Runs a program on a cleared stack; the result is the bottom entry. Counters are looked up
// (find_counter) when their instruction runs. False after a message.
bool run_expression(const ExprProgram& program, int32_t* value);

// Compiles and runs text; an empty text gives the previous result (0 at job start). The text
// is only borrowed for the call. False after a message (*value is then 0).
bool evaluate_expression(std::string_view text, int32_t* value);

// Forgets the previous result (job start).
void expression_reset();

}  // namespace runner
