// Dialog templates and menu templates: the binary records of the programs' resources
// (resources/*.dlg and *.menu, compiled at build time), read into plain records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/panels.h"

namespace core {

inline constexpr uint32_t kDialogStyleSetFont = 0x40;

struct DialogItem {
    uint32_t style = 0;
    int x = 0, y = 0, w = 0, h = 0;  // dialog units
    int id = 0;                      // -1 for 0xFFFF
    int class_ordinal = 0;           // 0x80..0x85 (or any other ordinal), 0 when named
    std::string class_name;          // when named
    std::string text;                // UTF-8
};

struct DialogTemplate {
    uint32_t style = 0;
    int x = 0, y = 0, w = 0, h = 0;  // dialog units
    std::string title;
    bool has_font = false;
    int point_size = 0;
    std::string face;
    std::vector<DialogItem> items;
};

// Reads the template of resource `resource`. False with the message to report in *message:
// "Menu or class of resource %d not NULL (%x,%x instead)" when it names a menu or a window
// class, "Dialog resource %d is cut short" when the bytes end inside a record.
bool parse_dialog_template(const uint8_t* bytes, size_t size, int resource, DialogTemplate* out,
                           std::string* message);

// Reads a menu template into the popups of a menu bar. False when the bytes end inside it.
bool parse_menu_template(const uint8_t* bytes, size_t size, std::vector<platform::MenuPopup>* out);

// The pixel rectangle of a rectangle in dialog units: x and width times the horizontal base
// unit over 4, y and height times the vertical base unit over 8, offset by (left, top).
platform::PixelRect dialog_units_to_pixels(int x, int y, int w, int h, int hunit, int vunit, int left, int top);

}  // namespace core
