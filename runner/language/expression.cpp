/*
 * Turns the text of an integer expression into a flat postfix program and runs it on a small
 * stack, reading and assigning counters on the way. evaluate_expression joins the two halves: the
 * parser pulls one token at a time and emits an operator after its operands, then the interpreter
 * walks the instructions once from front to back. Response values are folded in as constants while
 * compiling, but counters are looked up during the run. Between calls the code keeps the last
 * successful result for a later empty text; counter assignments made before an error in the same
 * run also stay.
 */
#include "runner/language/expression.h"

#include "core/random.h"
#include "core/text_chars.h"
#include "runner/language/counters.h"
#include "runner/language/response_state.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

// Shared by all callers of evaluate_expression. A failed evaluation leaves it as it was.
int32_t g_previous_result = 0;

// Longest piece of the text quoted in "bad syntax".
constexpr int kQuoteMax = 200;

enum TokenKind { TOK_END, TOK_NUMBER, TOK_COUNTER, TOK_FUNCTION, TOK_OP };

struct Token {
    TokenKind kind = TOK_END;
    int32_t value = 0;  // number, counter number or function
    char op = 0;        // operator: its ExprOp code, or '(' ')' '!' '~'
};

using core::equal_nocase;
using core::hex_digit_value;
using core::is_ascii_digit;
using core::is_ascii_letter;

// Binding strength of a binary operator code, -1 when the code is not a binary operator.
int precedence(char op) {
    // Just the order of the numbers matters, and it is the order of C. Each must stay above 0,
    // because expression() starts binary() with 0 as the weakest limit.
    switch (op) {
    case EXPR_MUL: case EXPR_DIV: case EXPR_MOD: return 80;
    case EXPR_ADD: case EXPR_SUB: return 70;
    case EXPR_SHL: case EXPR_SHR: return 60;
    case EXPR_GT: case EXPR_GE: case EXPR_LT: case EXPR_LE: return 56;
    case EXPR_EQ: case EXPR_NE: return 54;
    case EXPR_AND: return 50;
    case EXPR_XOR: return 40;
    case EXPR_OR: return 30;
    case EXPR_LOGAND: return 26;
    case EXPR_LOGOR: return 24;
    case EXPR_ASSIGN: return 20;
    case EXPR_COMMA: return 10;
    default: return -1;
    }
}

struct DottedOp {
    const char* text;
    char op;
};
// .AND. and .OR. are the logical operators, & and | the bitwise ones: "6 .AND. 1" is 1 but "6 & 1"
// is 0.
constexpr DottedOp kDotted[] = {
    {".SHL.", EXPR_SHL}, {".SHR.", EXPR_SHR}, {".AND.", EXPR_LOGAND}, {".OR.", EXPR_LOGOR},
    {".EQ.", EXPR_EQ},   {".NE.", EXPR_NE},   {".LT.", EXPR_LT},      {".GT.", EXPR_GT},
    {".GE.", EXPR_GE},   {".LE.", EXPR_LE},
};

// Recursive descent with one token of lookahead. operand(), binary() and expression() expect tok
// to hold the first unused token and, on success, leave it on the first token after what they
// consumed. False means the message is already out, so callers just pass it up.
struct Parser {
    std::string_view text;
    size_t pos = 0;
    Token tok;
    ExprProgram* program = nullptr;
    int depth = 0;

    // Accumulates digits of a base from pos, modulo 2^32.
    uint32_t digits(unsigned base) {
        // Unsigned, so that a long literal wraps instead of overflowing: 4294967297 becomes 1, and
        // 0xFFFFFFFF becomes -1 once stored as int32_t.
        uint32_t v = 0;
        while (pos < text.size()) {
            int d = hex_digit_value(text[pos]);
            if (d < 0 || unsigned(d) >= base) break;
            v = v * base + unsigned(d);
            ++pos;
        }
        return v;
    }

    // Reads the next token into tok. False after "bad syntax".
    bool next() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        // A fresh token is TOK_END, so reaching the end of the text, or a NUL in it, needs no
        // further assignment.
        tok = Token{};
        if (pos >= text.size() || text[pos] == '\0') return true;
        const char c = text[pos];
        // A leading zero selects the base as in C: "0x10" is 16, "010" is 8 and a lone "0" is 0.
        if (c == '0') {
            ++pos;
            uint32_t v = 0;
            if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) {
                ++pos;
                v = digits(16);
            } else if (pos < text.size() && is_ascii_digit(text[pos])) {
                v = digits(8);
            }
            tok.kind = TOK_NUMBER;
            tok.value = int32_t(v);
            return true;
        }
        if (is_ascii_digit(c)) {
            tok.kind = TOK_NUMBER;
            tok.value = int32_t(digits(10));
            return true;
        }
        // The whole run of letters has to match a name. pos moves only on a match, so an unknown
        // word falls through to "bad syntax" and is quoted from its first letter.
        if (is_ascii_letter(c)) {
            size_t end = pos;
            while (end < text.size() && is_ascii_letter(text[end])) ++end;
            const std::string_view word = text.substr(pos, end - pos);
            // The index becomes the operand of EXPR_FUNCTION, so this order must match
            // ExprFunction.
            static constexpr const char* kFunctions[] = {"max", "min", "abs", "random"};
            for (int f = 0; f < 4; ++f) {
                if (equal_nocase(word, kFunctions[f])) {
                    pos = end;
                    tok.kind = TOK_FUNCTION;
                    tok.value = f;
                    return true;
                }
            }
            // The digit must follow at once: "c3" is a counter, "c 3" is not. The number is read
            // as decimal even with a leading zero, so "c010" is counter 10.
            if ((equal_nocase(word, "c") || equal_nocase(word, "counter")) && end < text.size() &&
                is_ascii_digit(text[end])) {
                pos = end;
                tok.kind = TOK_COUNTER;
                tok.value = int32_t(digits(10));
                return true;
            }
            const ResponseState& rs = response_state();
            int32_t constant = 0;
            bool known = true;
            if (equal_nocase(word, "lastrt")) constant = rt_magnitude(rs.last_rt);
            else if (equal_nocase(word, "lastxt")) constant = rt_signed(rs.last_rt);
            else if (equal_nocase(word, "errorrate")) constant = error_rate(rs, 0);
            else known = false;
            if (known) {
                pos = end;
                tok.kind = TOK_NUMBER;
                tok.value = constant;
                return true;
            }
        }
        switch (c) {
        case '!': case '%': case '&': case '(': case ')': case '*': case '+': case ',':
        case '-': case '/': case '=': case '^': case '|': case '~':
            ++pos;
            tok.kind = TOK_OP;
            // The character doubles as the ExprOp code of the binary operator. '-' therefore
            // arrives as EXPR_SUB, and operand() is what turns it into EXPR_NEGATE in front of an
            // operand. '<' and '>' are not accepted here, although they are the codes of the
            // shifts.
            tok.op = c;
            return true;
        default:
            break;
        }
        if (c == '.') {
            for (const DottedOp& d : kDotted) {
                const std::string_view w(d.text);
                if (text.size() - pos >= w.size() && equal_nocase(text.substr(pos, w.size()), w)) {
                    pos += w.size();
                    tok.kind = TOK_OP;
                    tok.op = d.op;
                    return true;
                }
            }
        }
        const std::string_view rest = text.substr(pos);
        // The text is a view that need not end in NUL, so the precision is what bounds the
        // printing.
        fatal_error("CALC: bad syntax: %.*s", int(rest.size() < kQuoteMax ? rest.size() : kQuoteMax),
                    rest.data());
        return false;
    }

    bool emit(char op, int32_t operand = 0) {
        if (program->count >= kExprProgramMax) {
            fatal_error("CALC: expression too complex");
            return false;
        }
        program->code[program->count++] = ExprInstruction{op, operand};
        return true;
    }

    bool is_op(char op) const { return tok.kind == TOK_OP && tok.op == op; }

    // An operand. *is_ref tells whether it left a counter reference.
    bool operand(bool after_binary, bool* is_ref) {
        *is_ref = false;
        switch (tok.kind) {
        case TOK_NUMBER:
            return emit(EXPR_CONSTANT, tok.value) && next();
        case TOK_COUNTER:
            *is_ref = true;
            return emit(EXPR_COUNTER, tok.value) && next();
        case TOK_FUNCTION: {
            // The argument is the whole expression that follows ("min(3,9)+1" is min(3,10)).
            const int32_t function = tok.value;
            // The comma emits no work of its own but leaves both values on the stack for the
            // function: "max(4,9)" compiles to push 4, push 9, comma, function 0.
            return next() && expression() && emit(EXPR_FUNCTION, function);
        }
        case TOK_OP:
            switch (tok.op) {
            case '(':
                if (!next() || !expression()) return false;
                if (!is_op(')')) {
                    fatal_error("CALC: missing ')'");
                    return false;
                }
                return next();
            case '+':
                return next() && expression();
            // Unary operators apply to the whole expression that follows: "-2+3" is -5.
            case '-':
                // The operand swallows everything after the sign even behind a tighter operator:
                // "2*-3+4" negates 7 and gives -14.
                return next() && expression() && emit(EXPR_NEGATE);
            case '!':
                return next() && expression() && emit(EXPR_NOT);
            case '~':
                return next() && expression() && emit(EXPR_BITNOT);
            default:
                break;
            }
            break;
        case TOK_END:
            break;
        }
        fatal_error(after_binary ? "CALC: missing an operand" : "CALC: bad expression");
        return false;
    }

    // Binary operators binding tighter than min_prec (or as tight, for the right-associative
    // '='), applied to the operand already compiled.
    bool binary(int min_prec, bool* is_ref) {
        // Precedence climbing. In "2+3*4" the call for the right side of + gets limit 70, takes *
        // (80) and emits it first, giving 2 3 4 * +. In "8-3-2" the second - does not exceed 70,
        // so the inner call stops and this loop applies it to the finished 8-3, giving 3.
        while (tok.kind == TOK_OP) {
            const char op = tok.op;
            const int p = precedence(op);
            if (p < 0 || !(p > min_prec || (op == EXPR_ASSIGN && p == min_prec))) break;
            // An assignment needs its left side as a reference; any other operator reads it before
            // the right side is compiled. With c1 at 2, "c1 + (c1 = 5)" is therefore 2 + 5 = 7.
            // "c1 = c2 = 5" recurses at equal strength and stores into c2 first.
            if (op == EXPR_ASSIGN) {
                if (!*is_ref) {
                    fatal_error("CALC: = needs and lvalue");
                    return false;
                }
            } else if (*is_ref && !emit(EXPR_DEREF)) {
                return false;
            }
            bool right_ref = false;
            if (!next() || !operand(true, &right_ref) || !binary(p, &right_ref)) return false;
            if (is_op(EXPR_ASSIGN)) {
                // Only reached when op binds tighter than '=': "1 + c2 = 3".
                fatal_error("CALC: = needs an lvalue");
                return false;
            }
            if (right_ref && !emit(EXPR_DEREF)) return false;
            if (!emit(op)) return false;
            *is_ref = false;
        }
        return true;
    }

    // A whole expression, left as a value (a lone counter reference is dereferenced).
    bool expression() {
        // Opening parentheses and signs emit nothing on the way down, so the program limit cannot
        // bound the recursion; this count does. The outermost expression is level 1, which leaves
        // room for 255 nested parentheses. Failure paths skip the decrement because the parser is
        // then abandoned.
        if (++depth > kExprNestingMax) {
            fatal_error("CALC: expression too complex");
            return false;
        }
        bool ref = false;
        if (!operand(false, &ref) || !binary(0, &ref)) return false;
        if (ref && !emit(EXPR_DEREF)) return false;
        --depth;
        return true;
    }
};

// A reference is kept as a pointer and read when value_of is called, so it shows the counter's
// value at that moment, not at the time of the push.
struct Entry {
    int32_t value = 0;
    Counter* ref = nullptr;  // a counter reference (lvalue)
};

int32_t value_of(const Entry& e) { return e.ref ? e.ref->value : e.value; }

// Arithmetic goes through uint32_t because signed overflow is undefined in C++, while unsigned
// wraps: 2147483647 + 1 comes back as -2147483648.
int32_t wrap(uint32_t v) { return int32_t(v); }
uint32_t bits(int32_t v) { return uint32_t(v); }

}  // namespace

bool compile_expression(std::string_view text, ExprProgram* program, bool* empty) {
    program->count = 0;
    *empty = false;
    Parser p;
    p.text = text;
    p.program = program;
    // Loads the first token, which expression() expects to find in tok.
    if (!p.next()) return false;
    if (p.tok.kind == TOK_END) {
        *empty = true;
        return true;
    }
    // Parsing stops at the first token that is not a binary operator; the rest is ignored.
    return p.expression();
}

bool run_expression(const ExprProgram& program, int32_t* value) {
    Entry stack[kExprStackMax];
    int sp = 0;
    *value = 0;
    // Popping from an empty stack yields its bottom entry.
    auto pop = [&]() -> Entry { return sp > 0 ? stack[--sp] : stack[0]; };
    auto push = [&](Entry e) -> bool {
        // An instruction pushes at most one entry, so a full program of 128 just fits. Raising
        // kExprProgramMax alone would make this limit reachable.
        if (sp >= kExprStackMax) {
            fatal_error("CALC: stack overflow");
            return false;
        }
        stack[sp++] = e;
        return true;
    };

    const int count = program.count < kExprProgramMax ? program.count : kExprProgramMax;
    for (int i = 0; i < count; ++i) {
        const ExprInstruction& in = program.code[i];
        switch (in.op) {
        case EXPR_CONSTANT:
            if (!push(Entry{in.operand, nullptr})) return false;
            break;
        case EXPR_COUNTER: {
            // Assignment targets pass through here too, so "c5 = 1" fails when counter 5 does not
            // exist yet. find_counter has reported the error by then.
            Counter* c = find_counter(in.operand);
            if (!c) return false;
            if (!push(Entry{0, c})) return false;
            break;
        }
        case EXPR_DEREF:
            if (sp > 0 && stack[sp - 1].ref) stack[sp - 1] = Entry{value_of(stack[sp - 1]), nullptr};
            break;
        case EXPR_FUNCTION: {
            int32_t r = 0;
            switch (in.operand) {
            case EXPR_FN_MAX:
            case EXPR_FN_MIN: {
                // The right operand was pushed last and comes off first; the declarators run in
                // order, so b must stay before a.
                const int32_t b = value_of(pop()), a = value_of(pop());
                r = (in.operand == EXPR_FN_MAX) ? (a > b ? a : b) : (a < b ? a : b);
                break;
            }
            case EXPR_FN_ABS: {
                const int32_t a = value_of(pop());
                r = a < 0 ? wrap(0u - bits(a)) : a;
                break;
            }
            case EXPR_FN_RANDOM: {
                const int32_t n = value_of(pop());
                // The remainder of a 31-bit draw: random(10) gives 0 to 9. An argument of 0 yields
                // 0 without a draw and so avoids a division by zero.
                r = n == 0 ? 0 : int32_t(int64_t(core::random31()) % n);
                break;
            }
            default:
                fatal_error("CALC: internal missing function");
                return false;
            }
            if (!push(Entry{r, nullptr})) return false;
            break;
        }
        case EXPR_NOT:
        case EXPR_NEGATE:
        case EXPR_BITNOT: {
            const int32_t a = value_of(pop());
            const int32_t r = in.op == EXPR_NOT ? (a == 0 ? 1 : 0)
                              : in.op == EXPR_NEGATE ? wrap(0u - bits(a))
                                                     : wrap(~bits(a));
            if (!push(Entry{r, nullptr})) return false;
            break;
        }
        case EXPR_ASSIGN: {
            const int32_t v = value_of(pop());
            const Entry target = pop();
            // The target is a plain value when the right side left two entries, as in "c1 =
            // (1,2)"; nothing is stored then.
            if (target.ref) target.ref->value = v;
            // The assigned value is the result, which is what lets assignments be chained.
            if (!push(Entry{v, nullptr})) return false;
            break;
        }
        case EXPR_COMMA:
            break;
        case EXPR_MUL: case EXPR_DIV: case EXPR_MOD: case EXPR_ADD: case EXPR_SUB:
        case EXPR_SHL: case EXPR_SHR: case EXPR_GT: case EXPR_GE: case EXPR_LT: case EXPR_LE:
        case EXPR_EQ: case EXPR_NE: case EXPR_AND: case EXPR_XOR: case EXPR_OR:
        case EXPR_LOGAND: case EXPR_LOGOR: {
            const int32_t b = value_of(pop()), a = value_of(pop());
            if ((in.op == EXPR_DIV || in.op == EXPR_MOD) && b == 0) {
                push(Entry{a, nullptr});  // the left operand stays
                fatal_error("CALC: divide by zero");
                return false;
            }
            int32_t r = 0;
            switch (in.op) {
            case EXPR_MUL: r = wrap(bits(a) * bits(b)); break;
            case EXPR_DIV: r = (a == INT32_MIN && b == -1) ? INT32_MIN : a / b; break;
            // Any remainder by -1 is 0; answering directly avoids INT32_MIN % -1, which is
            // undefined in C++. Otherwise the sign follows the left operand: -7 % 3 is -1.
            case EXPR_MOD: r = (b == -1) ? 0 : a % b; break;
            case EXPR_ADD: r = wrap(bits(a) + bits(b)); break;
            case EXPR_SUB: r = wrap(bits(a) - bits(b)); break;
            // Masking keeps the count within 0 to 31, since shifting by 32 or more is undefined: a
            // shift by 33 acts as a shift by 1.
            case EXPR_SHL: r = wrap(bits(a) << (bits(b) & 31)); break;
            case EXPR_SHR: r = a >> (bits(b) & 31); break;  // arithmetic
            case EXPR_GT: r = a > b; break;
            case EXPR_GE: r = a >= b; break;
            case EXPR_LT: r = a < b; break;
            case EXPR_LE: r = a <= b; break;
            case EXPR_EQ: r = a == b; break;
            case EXPR_NE: r = a != b; break;
            case EXPR_AND: r = wrap(bits(a) & bits(b)); break;
            case EXPR_XOR: r = wrap(bits(a) ^ bits(b)); break;
            case EXPR_OR: r = wrap(bits(a) | bits(b)); break;
            // Both sides have already run, so there is no short circuit: "0 .AND. (c1 = 5)" still
            // sets c1.
            case EXPR_LOGAND: r = (a != 0 && b != 0); break;
            case EXPR_LOGOR: r = (a != 0 || b != 0); break;
            default: break;
            }
            if (!push(Entry{r, nullptr})) return false;
            break;
        }
        default:
            fatal_error("CALC: bad operator in stack: 0x%x (%c)", unsigned(static_cast<unsigned char>(in.op)),
                        in.op);
            return false;
        }
    }
    *value = value_of(stack[0]);
    return true;
}

bool evaluate_expression(std::string_view text, int32_t* value) {
    *value = 0;
    ExprProgram program;
    bool empty = false;
    if (!compile_expression(text, &program, &empty)) return false;
    if (empty) {
        *value = g_previous_result;
        return true;
    }
    if (!run_expression(program, value)) {
        *value = 0;
        return false;
    }
    // Reached only after a complete run, so the remembered result never comes from a failed
    // expression.
    g_previous_result = *value;
    return true;
}

void expression_reset() { g_previous_result = 0; }

}  // namespace runner
