/*
 * Decodes the binary dialog and menu records into plain structures and scales dialog units to
 * pixels. Both parsers read through one forward cursor, Bytes, whose reads fail at the end of the
 * input, so cut-short data ends in false instead of a read past the buffer. Fields must be read in
 * exactly the stored order, since each one's position follows from the lengths of those before it.
 * Dialog items are aligned to 4 bytes; menu entries follow each other unaligned.
 */
#include "core/dialog_template.h"

#include "core/format.h"
#include "core/text_chars.h"

namespace core {

namespace {

// A bounded little-endian reader of the template's words.
class Bytes {
public:
    // Keeps the pointer without copying, so the bytes must outlive the reader.
    Bytes(const uint8_t* b, size_t n) : b_(b), n_(n) {}
    bool u16(uint32_t* v) {
        if (pos_ + 2 > n_) return false;
        *v = uint32_t(b_[pos_]) | (uint32_t(b_[pos_ + 1]) << 8);
        pos_ += 2;
        return true;
    }
    // Low word first: the bytes 40 00 00 80 give 0x80000040. When only one word is left it is
    // consumed although the read fails.
    bool u32(uint32_t* v) {
        uint32_t lo = 0, hi = 0;
        if (!u16(&lo) || !u16(&hi)) return false;
        *v = lo | (hi << 16);
        return true;
    }
    bool peek32(uint32_t* v) {
        size_t keep = pos_;
        bool ok = u32(v);
        // Restored on failure too, as u32 may have consumed one word.
        pos_ = keep;
        return ok;
    }
    // Zero-terminated UTF-16 into UTF-8.
    bool text(std::string* out) {
        out->clear();
        for (;;) {
            uint32_t c = 0;
            if (!u16(&c)) return false;
            if (c == 0) return true;
            if (c >= 0xD800 && c < 0xDC00) {
                uint32_t low = 0;
                if (!u16(&low)) return false;
                if (low >= 0xDC00 && low < 0xE000) {
                    // A surrogate pair: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    c = 0xFFFD;
                    // The second word was not a low surrogate, so it is put back and read as a
                    // character of its own; it may be the terminating zero.
                    pos_ -= 2;
                }
            } else if (c >= 0xDC00 && c < 0xE000) {
                c = 0xFFFD;
            }
            char buf[4];
            out->append(buf, utf8_encode(c, buf));
        }
    }
    // A menu or class field: the single word 0, 0xFFFF and an ordinal, or a name. *first is
    // its first word.
    bool name_or_ordinal(uint32_t* first, int* ordinal, std::string* name) {
        if (!u16(first)) return false;
        *ordinal = 0;
        name->clear();
        if (*first == 0) return true;
        if (*first == 0xFFFF) {
            uint32_t v = 0;
            if (!u16(&v)) return false;
            *ordinal = int(v);
            return true;
        }
        // The word just read is the name's first character, so it is put back for text().
        pos_ -= 2;
        return text(name);
    }
    // Aligns relative to the start of the template, not to a memory address: 5 to 8 become 8. The
    // result may lie past the end, where the next read fails.
    void align4() { pos_ = (pos_ + 3) & ~size_t(3); }
    bool skip(size_t k) {
        if (pos_ + k > n_) return false;
        pos_ += k;
        return true;
    }

private:
    const uint8_t* b_;
    size_t n_;
    size_t pos_ = 0;
};

// Sign-extends a 16-bit word: 0xFFFF gives -1, 0x8000 gives -32768.
int signed16(uint32_t v) { return v >= 0x8000 ? int(v) - 0x10000 : int(v); }

}  // namespace

// On failure *out keeps what was read so far, so callers must go by the result. *message is
// written only on failure.
bool parse_dialog_template(const uint8_t* bytes, size_t size, int resource, DialogTemplate* out,
                           std::string* message) {
    *out = DialogTemplate{};
    std::string cut = format_text("Dialog resource %d is cut short", resource);
    Bytes r(bytes, size);
    uint32_t style = 0, ex = 0, count = 0, x = 0, y = 0, w = 0, h = 0;
    if (!r.u32(&style) || !r.u32(&ex) || !r.u16(&count) || !r.u16(&x) || !r.u16(&y) || !r.u16(&w) || !r.u16(&h)) {
        *message = cut;
        return false;
    }
    uint32_t menu = 0, cls = 0;
    int ordinal = 0;
    std::string name;
    if (!r.name_or_ordinal(&menu, &ordinal, &name) || !r.name_or_ordinal(&cls, &ordinal, &name)) {
        *message = cut;
        return false;
    }
    if (menu != 0 || cls != 0) {
        *message = format_text("Menu or class of resource %d not NULL (%x,%x instead)", resource, menu, cls);
        return false;
    }
    out->style = style;
    out->x = signed16(x);
    out->y = signed16(y);
    out->w = signed16(w);
    out->h = signed16(h);
    if (!r.text(&out->title)) {
        *message = cut;
        return false;
    }
    // The font fields exist only when this style bit is set; reading them otherwise would take the
    // first item's bytes.
    if (style & kDialogStyleSetFont) {
        uint32_t pt = 0;
        if (!r.u16(&pt) || !r.text(&out->face)) {
            *message = cut;
            return false;
        }
        out->has_font = true;
        out->point_size = int(pt);
    }
    for (uint32_t i = 0; i < count; ++i) {
        r.align4();
        // A leading 32-bit zero before a control is padding (a control's style is never 0).
        uint32_t lead = 0;
        // At the end of the data the peek fails, nothing is skipped, and the reads below report
        // the cut.
        if (r.peek32(&lead) && lead == 0) r.skip(4);
        DialogItem item;
        uint32_t ix = 0, iy = 0, iw = 0, ih = 0, id = 0, first = 0, cdata = 0;
        // The || chain reads the fields in stored order and stops at the first failure. The cdata
        // bytes that end an item are stepped over, not kept.
        if (!r.u32(&item.style) || !r.u32(&ex) || !r.u16(&ix) || !r.u16(&iy) || !r.u16(&iw) || !r.u16(&ih) ||
            !r.u16(&id) || !r.name_or_ordinal(&first, &item.class_ordinal, &item.class_name) || !r.text(&item.text) ||
            !r.u16(&cdata) || !r.skip(cdata)) {
            *message = cut;
            return false;
        }
        item.x = signed16(ix);
        item.y = signed16(iy);
        item.w = signed16(iw);
        item.h = signed16(ih);
        item.id = signed16(id);
        out->items.push_back(std::move(item));
    }
    return true;
}

bool parse_menu_template(const uint8_t* bytes, size_t size, std::vector<platform::MenuPopup>* out) {
    out->clear();
    Bytes r(bytes, size);
    uint32_t version = 0, offset = 0;
    // offset counts the bytes between this 4-byte header and the first popup.
    if (!r.u16(&version) || !r.u16(&offset) || !r.skip(offset)) return false;
    constexpr uint32_t kPopup = 0x10, kEnd = 0x80;
    for (;;) {
        uint32_t flags = 0;
        platform::MenuPopup popup;
        // The bar holds popups only (commands directly in the bar are not used).
        if (!r.u16(&flags) || !(flags & kPopup) || !r.text(&popup.text)) return false;
        // kEnd marks the last entry of its level: here the last popup, in the inner loop the last
        // item. A popup therefore has at least one item.
        bool last_popup = flags & kEnd;
        {
            for (;;) {
                uint32_t f = 0, id = 0;
                platform::MenuItem item;
                if (!r.u16(&f)) return false;
                if (f & kPopup) return false;  // nested popups are not used by the programs
                if (!r.u16(&id) || !r.text(&item.text)) return false;
                item.id = int(id);
                popup.items.push_back(std::move(item));
                if (f & kEnd) break;
            }
        }
        out->push_back(std::move(popup));
        if (last_popup) return true;
    }
}

// Multiplies before dividing to keep precision, and the division drops the fraction: x 7 with
// hunit 6 and left 20 gives 42 / 4 + 20 = 30.
platform::PixelRect dialog_units_to_pixels(int x, int y, int w, int h, int hunit, int vunit, int left, int top) {
    return {x * hunit / 4 + left, y * vunit / 8 + top, w * hunit / 4, h * vunit / 8};
}

}  // namespace core
