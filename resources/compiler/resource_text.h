// Dialog templates and menus written as text, compiled into the binary records the panel
// renderer reads (the classic dialog-template and menu-template layouts, UTF-16 strings).
//
// A dialog file:
//     DIALOG 1                              resource number
//     TITLE "Stimora"
//     STYLE WS_POPUP | DS_SETFONT           names below or numbers (0x.. or decimal), joined by |
//     FONT 8 "Liberation Sans"              point size and face name (sets DS_SETFONT)
//     SIZE 0 0 320 240                      x y width height in dialog units
//     MENU 0                                optional: a menu (ordinal or "name"); 0 means none
//     CLASS 0                               optional: a window class, as MENU
//     CONTROL BUTTON 1 WS_TABSTOP|BS_DEFPUSHBUTTON 10 10 50 14 "Run"
//             class id style x y width height text [CREATE n]
// A control's class is BUTTON, EDIT, STATIC, LISTBOX, SCROLLBAR, COMBOBOX (ordinals 0x80..0x85),
// a number (an ordinal as it stands) or a quoted name. WS_CHILD | WS_VISIBLE are added to
// every control. CREATE n appends n bytes of creation data. '#' starts a comment; texts take
// \" \\ \n \t escapes and are UTF-8.
//
// A menu file:
//     MENU "Stimora_Menu"
//     POPUP "&File"
//       ITEM 11842 "&Run Item File"
//       SEPARATOR
//     END
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace resources {

inline constexpr int kTypeMenu = 4;
inline constexpr int kTypeDialog = 5;

struct Compiled {
    int type = 0;          // kTypeMenu or kTypeDialog
    int id = -1;           // resource number, -1 when named
    std::string name;      // resource name, empty when numbered
    std::vector<uint8_t> bytes;
};

// Compiles one file's text. False with "<file>:<line>: <what>" in *error.
bool compile_resource_text(const std::string& text, const std::string& file_name, Compiled* out,
                           std::string* error);

}  // namespace resources
