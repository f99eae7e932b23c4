// Scrambling: rewrites the item text into "scrambled.itm" with the groups of items permuted
// within sets and the sets permuted within blocks, fixed "$...$" sections kept at their group
// positions. The order comes from the shared 15-bit draw, so a seed reproduces it exactly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace runner {

inline constexpr const char* kScrambledFileName = "scrambled.itm";
// Room of the working arrays at the start, and their growth beyond the needed count.
inline constexpr size_t kScrambleArrayRoom = 100;
// Slots that one 15-bit draw can address; larger permutations combine two draws.
inline constexpr size_t kPermutationDrawSpan = 32768;

// The scramble values of a parameter line (all 0 before reading).
struct ScrambleParams {
    int scramble = 0;           // S: groups per set; 0: no scrambling
    int grouping = 0;           // G: items per group, divisor of fixed-section positions
    int seed = 0;               // 0: none
    int variable_grouping = 0;  // VG: groups of equal item number / VG
    size_t section_end = 0;     // offset just after the parameter section
};

// Reads the scramble values and the extent of the parameter section from the start of the
// text [start, end). False after "MISSING $" (a '$'-extended section with no further '$').
// Lexer errors are reported by the lexer and the walk goes on after them.
bool read_scramble_params(const char* start, const char* end, ScrambleParams* params);

// Seeds the generator for a permutation, as every permutation does: with the scramble's seed
// when it has one not used yet (*seed_used then becomes true), else once per program run
// with the tick count in milliseconds.
void scramble_seed(int seed, bool* seed_used);

// Fills slots[0..n) with the numbers 1..n in the drawn order (no seeding). For n up to
// kPermutationDrawSpan: draw x, and the slot x mod n, when still empty, takes the next
// number. Above that a single draw cannot reach every slot, so the order is a Fisher-Yates
// shuffle: from the last slot down, swap with slot x mod (k + 1), where x is two draws
// combined (first * 32768 + second); it ends after n - 1 such pairs.
void scramble_permutation(int* slots, size_t n);

struct CrlfText;
// Scrambles the text [start, end) with its parameters (scramble > 0), appending to *out.
// A block separator is a '\' right after a line feed, outside quoted text and fixed sections.
// No text is dropped: items at the end of a block that fill no whole group (and text after
// the block's last ';') are written unscrambled after the block's groups, each fixed section
// that stands among them just before its item, with a "***" warning; the items of that rest
// count as no units for the positions of later fixed sections. Fixed sections that no group
// position reaches are written at the end, with a "***" warning. False after its message.
bool scramble_text(const char* start, const char* end, const ScrambleParams& params, CrlfText* out);

// Scrambles the item text file at path. *result: the path of "scrambled.itm" in the work
// folder, or path itself when the scramble count is 0. False after its message.
bool scramble(const std::string& path, std::string* result);

// The working arrays, for the allocation hook.
enum ScrambleArray {
    kScrambleItemOrder = 0,   // group order of a set
    kScrambleBlockOrder,      // set order of a block
    kScrambleFixedPositions,  // positions of the fixed sections
    kScrambleFixedStarts,     // starts of the fixed sections
};
// Tests: refuses an allocation of a working array when it returns false. nullptr: none.
using ScrambleAllocHook = bool (*)(ScrambleArray array, size_t entries);
void scramble_set_alloc_hook(ScrambleAllocHook hook);

// Where the tick count that seeds an unseeded scramble comes from (nullptr: the platform
// clock, in milliseconds, 32 bits).
using ScrambleTickSource = uint32_t (*)();
void scramble_set_tick_source(ScrambleTickSource source);
// Clears the process-wide seeded mark (tests; a program run has one).
void scramble_reset_seeded_mark();
bool scramble_seeded_mark();

// Output text whose line breaks are CR LF: a line feed that does not follow a carriage return
// gets one, and zero bytes are left out (they are never stored in a file).
struct CrlfText {
    std::string text;
    char last = 0;

    void put(char c) {
        if (c == '\0') return;
        if (c == '\n' && last != '\r') text.push_back('\r');
        text.push_back(c);
        last = c;
    }
    void put(const char* start, const char* end) {
        while (start < end) {
            // Runs without line feeds and zero bytes go in one piece.
            const char* run = start;
            while (run < end && *run != '\n' && *run != '\0') ++run;
            if (run > start) {
                text.append(start, size_t(run - start));
                last = run[-1];
            }
            if (run < end) put(*run++);
            start = run;
        }
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void line_break() {
        text.push_back('\r');
        text.push_back('\n');
        last = '\n';
    }
};

}  // namespace runner
