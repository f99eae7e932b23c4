#include "runner/prep/scramble.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "core/random.h"
#include "core/text_chars.h"
#include "platform/platform.h"
#include "runner/base/keywords.h"
#include "runner/prep/mapped_file.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

// The seeded mark: set by the first seeding of the program run. A plain flag, so that a tick
// count of 0 still counts as seeded.
bool g_seeded = false;
ScrambleTickSource g_tick_source = nullptr;
ScrambleAllocHook g_alloc_hook = nullptr;

uint32_t tick_count_ms() {
    if (g_tick_source) return g_tick_source();
    if (!platform::g_services.clock) return 0;
    return uint32_t(uint64_t(platform::counter() / 1000000));
}

using core::ascii_upper;
using core::is_ascii_digit;
using core::is_c_space_or_nul;

// The number right after a parameter letter, on text that is not zero-terminated: blanks
// and tabs (not line breaks: the number of the next line is not the letter's), a sign,
// digits (saturated). False when no digit follows.
bool scan_letter_number(const char* p, const char* end, int* value) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p >= end || !is_ascii_digit(*p)) return false;
    long long v = 0;
    while (p < end && is_ascii_digit(*p)) {
        if (v < (long long)INT_MAX + 1) v = v * 10 + (*p - '0');
        ++p;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *value = int(v);
    return true;
}

// A working array of the scramble: room for 100 entries at first, grown to the needed count
// plus 100. Each refusal is reported with its own message.
struct WorkArray {
    std::vector<int> slots;
    ScrambleArray which;

    bool allow(size_t entries) const { return !g_alloc_hook || g_alloc_hook(which, entries); }

    bool init(const char* message) {
        if (allow(kScrambleArrayRoom)) {
            try {
                slots.resize(kScrambleArrayRoom);
                return true;
            } catch (const std::bad_alloc&) {
            }
        }
        diag_print("%s", message);
        return false;
    }
    bool ensure(size_t needed, const char* message) {
        if (needed <= slots.size()) return true;
        size_t room = needed + kScrambleArrayRoom;
        if (allow(room)) {
            try {
                slots.resize(room);
                return true;
            } catch (const std::bad_alloc&) {
            }
        }
        diag_print(message, int(std::min<size_t>(room, INT_MAX)));
        return false;
    }
};

// One item: its text from just after the previous ';' (or the block's start) up to and
// including its own ';'.
struct Item {
    size_t start;
    size_t end;
    size_t fixed_first;  // first fixed section that opens at or after start
    int key;             // first item number / VG
    bool keyed;          // the item has an item number
};

// A fixed section: the opening '$' and the closing '$'.
struct Fixed {
    size_t open;
    size_t close;
    size_t position;     // in groups: the output group counter it is written at
    bool in_place;       // inside the unscrambled end of a block: written where it stands
    bool written;
};

struct Group {
    size_t first_item;
    size_t item_count;
};

// A block: its groups, and the end that holds no whole group.
struct Block {
    size_t group_first = 0;
    size_t group_count = 0;
    size_t rest_start = 0;     // text after the last whole group
    size_t rest_end = 0;       // the block's end
    size_t tail_start = 0;     // text after the block's last ';'
    size_t fixed_first = 0;    // fixed sections of the block: [fixed_first, fixed_end)
    size_t fixed_end = 0;
    size_t item_end = 0;       // one past the block's last item
    int rest_items = 0;        // items in the rest, unended text counted as one
    int rest_complete = 0;     // items in the rest that end with ';'
    bool tail_blank = true;    // the text after the last ';' holds no item text
};

struct Scrambler {
    const char* t = nullptr;
    size_t size = 0;
    ScrambleParams p;
    int g = 1;
    int vg = 0;

    std::vector<Item> items;
    std::vector<Fixed> fixed;
    std::vector<Group> groups;
    std::vector<Block> blocks;
    size_t fixed_room = kScrambleArrayRoom;

    WorkArray item_order{{}, kScrambleItemOrder};
    WorkArray block_order{{}, kScrambleBlockOrder};

    CrlfText* out = nullptr;
    bool seed_used = false;
    size_t counter = 0;                 // output group counter
    std::vector<size_t> by_position;    // positional fixed sections, stably by position
    size_t next_fixed = 0;

    bool scan();
    bool add_fixed(size_t open, size_t units);
    void end_block(size_t block_start, size_t block_end, size_t item_first, size_t fixed_first);
    size_t first_text(size_t a, size_t b, size_t fx) const;
    void copy_text(size_t a, size_t b, size_t fx);
    void write_group(const Group& group);
    void write_fixed(Fixed& f);
    void write_fixed_at(size_t position);
    void write_rest(const Block& b, size_t block_number);
    bool write_blocks();
};

bool Scrambler::add_fixed(size_t open, size_t units) {
    if (fixed.size() + 1 > fixed_room) {
        size_t room = fixed.size() + 1 + kScrambleArrayRoom;
        bool ok = !g_alloc_hook ||
                  (g_alloc_hook(kScrambleFixedPositions, room) && g_alloc_hook(kScrambleFixedStarts, room));
        if (ok) {
            try {
                // The room follows the rule above; the storage grows geometrically.
                if (fixed.capacity() < room) fixed.reserve(std::max(room, fixed.capacity() * 2));
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
        if (!ok) {
            diag_print("TOO MANY $, realloc error to %d", int(std::min<size_t>(room, INT_MAX)));
            return false;
        }
        fixed_room = room;
    }
    fixed.push_back({open, 0, units / size_t(g), false, false});
    return true;
}

// The characters the item scan acts on outside fixed sections.
struct ScanMarks {
    bool marks[256] = {};
    ScanMarks() {
        for (unsigned char c : {'"', ';', '$', '\\'}) marks[c] = true;
        for (int c = '0'; c <= '9'; ++c) marks[c] = true;
    }
    bool operator[](unsigned char c) const { return marks[c]; }
};
const ScanMarks kScanMark;

// One pass over the text after the parameter section: items, fixed sections, blocks.
bool Scrambler::scan() {
    bool in_quote = false;
    bool in_fixed = false;
    size_t units = 0;              // units completed (VG = 0) or started (VG != 0)
    bool has_key = false;          // VG: the previous item number's key
    int prev_key = 0;
    // The unit count as it stood at the block's last ';': the rest of a block after it is
    // no unit of any group.
    size_t saved_units = 0;
    bool saved_has_key = false;
    int saved_key = 0;

    size_t block_start = p.section_end;
    size_t block_item_first = 0;
    size_t block_fixed_first = 0;
    size_t item_start = block_start;
    size_t item_fixed_first = 0;
    bool item_keyed = false;
    int item_key = 0;

    for (size_t i = p.section_end; i < size; ++i) {
        char c = t[i];
        if (in_fixed) {
            if (c == '"') {
                in_quote = !in_quote;
            } else if (c == ';') {
                in_quote = false;
            } else if (c == '$' && !in_quote) {
                fixed.back().close = i;
                in_fixed = false;
            }
            continue;
        }
        if (!kScanMark[(unsigned char)c]) continue;
        if (c == '"') {
            in_quote = !in_quote;
        } else if (c == ';') {
            in_quote = false;
            items.push_back({item_start, i + 1, item_fixed_first, item_key, item_keyed});
            if (vg == 0) ++units;
            saved_units = units;
            saved_has_key = has_key;
            saved_key = prev_key;
            item_start = i + 1;
            item_fixed_first = fixed.size();
            item_keyed = false;
            item_key = 0;
        } else if (c == '$' && !in_quote) {
            if (!add_fixed(i, units)) return false;
            in_fixed = true;
        } else if (c == '\\' && !in_quote && i > 0 && t[i - 1] == '\n') {
            // A line that begins with '\' (outside quoted text) ends the block; the '\' is dropped.
            end_block(block_start, i, block_item_first, block_fixed_first);
            // The rest of the block belongs to no group: its items are no units.
            units = saved_units - size_t(vg == 0 ? blocks.back().rest_complete : 0);
            has_key = saved_has_key;
            prev_key = saved_key;
            saved_units = units;
            block_start = i + 1;
            block_item_first = items.size();
            block_fixed_first = fixed.size();
            item_start = block_start;
            item_fixed_first = fixed.size();
            item_keyed = false;
            item_key = 0;
        } else if (is_ascii_digit(c) && !item_keyed) {
            long long number = 0;
            for (size_t j = i; j < size && is_ascii_digit(t[j]); ++j) {
                if (number <= INT_MAX) number = number * 10 + (t[j] - '0');
            }
            if (number > INT_MAX) number = INT_MAX;
            item_keyed = true;
            if (vg != 0) {
                item_key = int(number) / vg;
                if (!has_key || item_key != prev_key) ++units;
                has_key = true;
                prev_key = item_key;
            }
        }
    }
    if (in_fixed) {
        diag_print("MISSING $");
        return false;
    }
    end_block(block_start, size, block_item_first, block_fixed_first);
    return true;
}

// The first character of [a, b) outside fixed sections that is item text (not white space
// or a zero byte), or b.
size_t Scrambler::first_text(size_t a, size_t b, size_t fx) const {
    while (fx < fixed.size() && fixed[fx].open < a) ++fx;
    for (size_t i = a; i < b; ++i) {
        if (fx < fixed.size() && fixed[fx].open == i) {
            i = fixed[fx].close;
            ++fx;
            continue;
        }
        if (!is_c_space_or_nul(t[i])) return i;
    }
    return b;
}

void Scrambler::end_block(size_t block_start, size_t block_end, size_t item_first, size_t fixed_first) {
    Block b;
    b.rest_end = block_end;
    b.fixed_first = fixed_first;
    b.fixed_end = fixed.size();
    b.item_end = items.size();
    size_t count = items.size() - item_first;
    b.tail_start = count ? items.back().end : block_start;
    b.group_first = groups.size();
    size_t grouped = 0;
    if (vg == 0) {
        size_t whole = count / size_t(g);
        for (size_t k = 0; k < whole; ++k) groups.push_back({item_first + k * size_t(g), size_t(g)});
        grouped = whole * size_t(g);
    } else {
        // A group runs while the items with an item number share its key; items without one
        // join the group they stand in.
        size_t k = item_first;
        while (k < items.size()) {
            Group group{k, 0};
            bool has_key = false;
            int key = 0;
            for (; k < items.size(); ++k, ++group.item_count) {
                const Item& it = items[k];
                if (!it.keyed) continue;
                if (has_key && it.key != key) break;
                has_key = true;
                key = it.key;
            }
            groups.push_back(group);
        }
        grouped = count;
    }
    b.group_count = groups.size() - b.group_first;
    b.rest_complete = int(count - grouped);
    b.rest_start = grouped < count ? items[item_first + grouped].start : b.tail_start;
    b.tail_blank = first_text(b.tail_start, block_end, fixed_first) == block_end;
    b.rest_items = b.rest_complete + (b.tail_blank ? 0 : 1);
    if (b.rest_items > 0) {
        // Fixed sections inside the rest's items stay with them.
        for (size_t f = fixed_first; f < b.fixed_end; ++f) {
            if (fixed[f].open >= b.rest_start && (fixed[f].open < b.tail_start || !b.tail_blank)) {
                fixed[f].in_place = true;
            }
        }
    }
    blocks.push_back(b);
}

void Scrambler::write_fixed(Fixed& f) {
    out->put(t + f.open + 1, t + f.close);
    out->line_break();
    f.written = true;
}

// Copies [a, b) without its line breaks and fixed sections; a line break after each ';'.
void Scrambler::copy_text(size_t a, size_t b, size_t fx) {
    while (fx < fixed.size() && fixed[fx].open < a) ++fx;
    size_t i = a;
    while (i < b) {
        size_t stop = (fx < fixed.size() && fixed[fx].open < b) ? fixed[fx].open : b;
        while (i < stop) {
            size_t run = i;
            while (run < stop && t[run] != '\r' && t[run] != '\n' && t[run] != ';' && t[run] != '\0') ++run;
            if (run > i) {
                out->text.append(t + i, run - i);
                out->last = t[run - 1];
            }
            if (run < stop) {
                char c = t[run];
                if (c == ';') {
                    out->put(c);
                    out->line_break();
                }
            }
            i = run + 1;
        }
        if (stop < b) {
            i = fixed[fx].close + 1;
            ++fx;
        }
    }
}

void Scrambler::write_group(const Group& group) {
    for (size_t k = group.first_item; k < group.first_item + group.item_count; ++k) {
        const Item& it = items[k];
        copy_text(it.start, it.end, it.fixed_first);
    }
}

// Writes the fixed sections placed at this output group position, in file order, each once.
void Scrambler::write_fixed_at(size_t position) {
    while (next_fixed < by_position.size() && fixed[by_position[next_fixed]].position < position) ++next_fixed;
    while (next_fixed < by_position.size() && fixed[by_position[next_fixed]].position == position) {
        Fixed& f = fixed[by_position[next_fixed]];
        if (!f.written) write_fixed(f);
        ++next_fixed;
    }
}

// The end of a block that fills no whole group, unscrambled, with the fixed sections that
// stand in its items written just before them.
void Scrambler::write_rest(const Block& b, size_t block_number) {
    if (b.rest_items == 0) return;
    diag_print("*** %d item(s) at the end of block %d do not fill a whole group: written unscrambled at the "
               "end of the block",
               b.rest_items, int(std::min<size_t>(block_number, INT_MAX)));
    auto piece = [&](size_t a, size_t e, size_t fx) {
        while (fx < b.fixed_end && fixed[fx].open < a) ++fx;
        for (size_t f = fx; f < b.fixed_end && fixed[f].open < e; ++f) {
            if (fixed[f].in_place && !fixed[f].written) write_fixed(fixed[f]);
        }
        copy_text(a, e, fx);
    };
    for (size_t k = b.item_end - size_t(b.rest_complete); k < b.item_end; ++k) {
        piece(items[k].start, items[k].end, items[k].fixed_first);
    }
    if (!b.tail_blank) {
        piece(b.tail_start, b.rest_end, b.fixed_first);
        if (out->last != '\n') out->line_break();
    }
}

bool Scrambler::write_blocks() {
    for (size_t f = 0; f < fixed.size(); ++f) {
        if (!fixed[f].in_place) by_position.push_back(f);
    }
    std::stable_sort(by_position.begin(), by_position.end(),
                     [&](size_t a, size_t b) { return fixed[a].position < fixed[b].position; });
    size_t s = size_t(std::max(p.scramble, 1));
    for (size_t bi = 0; bi < blocks.size(); ++bi) {
        const Block& b = blocks[bi];
        size_t sets = b.group_count ? (b.group_count - 1) / s + 1 : 0;
        if (!block_order.ensure(sets, "TOO MANY BLOCKS, realloc error to %d")) return false;
        scramble_seed(p.seed, &seed_used);
        scramble_permutation(block_order.slots.data(), sets);
        for (size_t k = 0; k < sets; ++k) {
            size_t set = size_t(block_order.slots[k] - 1);
            size_t first = b.group_first + set * s;
            size_t count = std::min(s, b.group_count - set * s);
            if (!item_order.ensure(count, "TOO MANY ITEMS, realloc error to %d")) return false;
            scramble_seed(p.seed, &seed_used);
            scramble_permutation(item_order.slots.data(), count);
            for (size_t j = 0; j < count; ++j) {
                write_fixed_at(counter);
                write_group(groups[first + size_t(item_order.slots[j] - 1)]);
                ++counter;
            }
            // The rest goes before the fixed sections of the next block's start.
            if (k + 1 == sets) write_rest(b, bi + 1);
            write_fixed_at(counter);
        }
        if (sets == 0) write_rest(b, bi + 1);
    }
    int late = 0;
    for (Fixed& f : fixed) {
        if (f.written) continue;
        write_fixed(f);
        ++late;
    }
    if (late) diag_print("*** %d fixed section(s) stand after the last whole group: written at the end", late);
    return true;
}

}  // namespace

void scramble_seed(int seed, bool* seed_used) {
    if (seed != 0 && !*seed_used) {
        core::random_seed(uint32_t(seed));
        *seed_used = true;
        g_seeded = true;
    } else if (!g_seeded) {
        g_seeded = true;
        core::random_seed(tick_count_ms());
    }
}

void scramble_permutation(int* slots, size_t n) {
    if (n <= kPermutationDrawSpan) {
        std::fill(slots, slots + n, 0);
        size_t r = 0;
        while (r < n) {
            size_t x = size_t(core::random15()) % n;
            if (slots[x] == 0) slots[x] = int(++r);
        }
        return;
    }
    for (size_t k = 0; k < n; ++k) slots[k] = int(k + 1);
    for (size_t k = n - 1; k > 0; --k) {
        uint32_t high = uint32_t(core::random15());
        uint32_t x = high * 32768u + uint32_t(core::random15());
        std::swap(slots[k], slots[x % (k + 1)]);
    }
}

bool read_scramble_params(const char* start, const char* end, ScrambleParams* params) {
    ScrambleParams v;
    bool extended = false;
    bool dollar = false;
    int depth = 0;
    const char* p = start;
    while (p < end) {
        char c = *p;
        if (c == '<') {
            const char* q = p;
            int number = 0;
            int k = read_keyword(false, &q, end, nullptr, &number);
            if (k < 0) {
                // Reported by the lexer; the walk goes on after the place of the error.
                p = q > p ? q : p + 1;
                continue;
            }
            p = q;
            if (k == KW_SCRAMBLE) v.scramble = number;
            else if (k == KW_GROUPING) v.grouping = number;
            else if (k == KW_SCRAMBLESEED) v.seed = number;
            else if (k == KW_VARIABLEGROUPING) v.variable_grouping = number;
            else if (k == KW_EXTENDEDPARAMETERS) extended = true;
            else if (k == KW_ENDOFPARAMETERS) break;
            continue;
        }
        char u = ascii_upper(c);
        if (u == '{') ++depth;
        else if (u == '}') --depth;
        else if (depth <= 0 && (u == 'S' || u == 'G' || u == 'I')) {
            int* target = u == 'S' ? &v.scramble : u == 'G' ? &v.grouping : &v.seed;
            scan_letter_number(p + 1, end, target);
        } else if (c == '$') {
            dollar = !dollar;
        }
        ++p;
        if (c == '\n' && !extended) break;
    }
    if (dollar) {
        // An odd '$' extends the section to just after the next '$'.
        while (p < end && *p != '$') ++p;
        if (p >= end) {
            diag_print("MISSING $");
            return false;
        }
        ++p;
    }
    v.section_end = size_t(p - start);
    *params = v;
    return true;
}

bool scramble_text(const char* start, const char* end, const ScrambleParams& params, CrlfText* out) {
    Scrambler s;
    s.t = start;
    s.size = size_t(end - start);
    s.p = params;
    s.g = params.grouping > 0 ? params.grouping : 1;
    s.vg = params.variable_grouping;
    s.out = out;
    if (!s.item_order.init("Scramble i_order malloc error")) return false;
    if (!s.block_order.init("Scramble b_order malloc error")) return false;
    if (g_alloc_hook && !g_alloc_hook(kScrambleFixedPositions, kScrambleArrayRoom)) {
        diag_print("Scramble fxd_pos malloc error");
        return false;
    }
    if (g_alloc_hook && !g_alloc_hook(kScrambleFixedStarts, kScrambleArrayRoom)) {
        diag_print("Scramble fxd_ptr malloc error");
        return false;
    }
    try {
        s.fixed.reserve(kScrambleArrayRoom);
        out->text.reserve(out->text.size() + s.size + s.size / 16);
        // The parameter section, without the '$' signs outside quoted text.
        bool quote = false;
        for (size_t i = 0; i < params.section_end && i < s.size; ++i) {
            char c = start[i];
            if (c == '"') quote = !quote;
            if (c == '$' && !quote) continue;
            out->put(c);
        }
        if (!s.scan()) return false;
        return s.write_blocks();
    } catch (const std::bad_alloc&) {
        diag_print("TOO MANY ITEMS, realloc error to %d", int(std::min<size_t>(s.items.size() + kScrambleArrayRoom, INT_MAX)));
        return false;
    }
}

bool scramble(const std::string& path, std::string* result) {
    diag_print("Getting file -- Wait");
    size_t size = 0;
    const char* text = mread(path, size);
    if (!text) return false;
    const char* end = text + size;
    ScrambleParams params;
    if (!read_scramble_params(text, end, &params)) {
        mread_release(text);
        return false;
    }
    if (params.scramble < 0 || params.grouping < 0 || params.variable_grouping < 0) {
        diag_print("NEGATIVE SCRAMBLE PARAMETERS");
        mread_release(text);
        return false;
    }
    if (params.scramble == 0) {
        diag_print("No scramble");
        bool used = false;
        scramble_seed(params.seed, &used);
        mread_release(text);
        *result = path;
        return true;
    }
    // The input is held in memory, so the output may replace a file of the same name.
    std::string out_path = work_file_path(kScrambledFileName);
    platform::Files& files = platform::files();
    platform::File file;
    if (files.open(out_path, platform::FileMode::Write, &file) != 0) {
        diag_print("Scramble output error -- Disk full?");
        mread_release(text);
        return false;
    }
    CrlfText out;
    bool ok = scramble_text(text, end, params, &out);
    mread_release(text);
    if (ok && files.write(file, out.text.data(), out.text.size()) != 0) {
        diag_print("Output error");
        ok = false;
    }
    if (files.close(&file) != 0 && ok) {
        diag_print("Output error");
        ok = false;
    }
    if (!ok) return false;
    diag_print("  ");
    *result = out_path;
    return true;
}

void scramble_set_alloc_hook(ScrambleAllocHook hook) { g_alloc_hook = hook; }
void scramble_set_tick_source(ScrambleTickSource source) { g_tick_source = source; }
void scramble_reset_seeded_mark() { g_seeded = false; }
bool scramble_seeded_mark() { return g_seeded; }

}  // namespace runner
