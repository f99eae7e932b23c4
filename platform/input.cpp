#include "platform/input.h"

namespace platform {

// Codes 1 to 83 fill entries 0 to 82, so there the entry is the code minus one. After that the
// codes have gaps and F11, code 87, is entry 83. Pause, code 119, stands before Home, code 102, so
// the table is not sorted by code and a lookup by code has to search it. Inserting or moving a row
// renumbers the buttons after it.
const std::vector<KeyName>& keyboard_key_names() {
    // Keyboard scan-code order; the codes are Linux input event codes (equal to the scan codes
    // for the main block, the extended keys have their own).
    static const std::vector<KeyName> names = {
        {1, "Esc"},         {2, "1"},            {3, "2"},           {4, "3"},
        {5, "4"},           {6, "5"},            {7, "6"},           {8, "7"},
        {9, "8"},           {10, "9"},           {11, "0"},          {12, "-"},
        {13, "="},          {14, "Backspace"},   {15, "Tab"},        {16, "Q"},
        {17, "W"},          {18, "E"},           {19, "R"},          {20, "T"},
        {21, "Y"},          {22, "U"},           {23, "I"},          {24, "O"},
        {25, "P"},          {26, "["},           {27, "]"},          {28, "Enter"},
        {29, "Left Ctrl"},  {30, "A"},           {31, "S"},          {32, "D"},
        {33, "F"},          {34, "G"},           {35, "H"},          {36, "J"},
        {37, "K"},          {38, "L"},           {39, ";"},          {40, "'"},
        {41, "`"},          {42, "Left Shift"},  {43, "\\"},         {44, "Z"},
        {45, "X"},          {46, "C"},           {47, "V"},          {48, "B"},
        {49, "N"},          {50, "M"},           {51, ","},          {52, "."},
        {53, "/"},          {54, "Right Shift"}, {55, "Numpad *"},   {56, "Left Alt"},
        {57, "Space"},      {58, "Caps Lock"},   {59, "F1"},         {60, "F2"},
        {61, "F3"},         {62, "F4"},          {63, "F5"},         {64, "F6"},
        {65, "F7"},         {66, "F8"},          {67, "F9"},         {68, "F10"},
        {69, "Num Lock"},   {70, "Scroll Lock"}, {71, "Numpad 7"},   {72, "Numpad 8"},
        {73, "Numpad 9"},   {74, "Numpad -"},    {75, "Numpad 4"},   {76, "Numpad 5"},
        {77, "Numpad 6"},   {78, "Numpad +"},    {79, "Numpad 1"},   {80, "Numpad 2"},
        {81, "Numpad 3"},   {82, "Numpad 0"},    {83, "Numpad ."},   {87, "F11"},
        {88, "F12"},        {96, "Numpad Enter"}, {97, "Right Ctrl"}, {98, "Numpad /"},
        {100, "Right Alt"}, {119, "Pause"},      {102, "Home"},      {103, "Up Arrow"},
        {104, "Page Up"},   {105, "Left Arrow"}, {106, "Right Arrow"}, {107, "End"},
        {108, "Down Arrow"}, {109, "Page Down"}, {110, "Insert"},    {111, "Delete"},
        {125, "Left Windows"}, {126, "Right Windows"}, {127, "Application"},
    };
    // The table is built once, at the first call, and each caller gets a reference to that same
    // vector.
    return names;
}

// The number is not checked against any mouse; 3 simply gives "Button 3".
std::string mouse_button_name(int n) { return "Button " + std::to_string(n); }

}  // namespace platform

namespace platform {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

void make_instance_names_unique(std::vector<std::string>* names, const std::vector<std::string>& nodes) {
    std::vector<std::string> seen;  // lower case: item files name devices regardless of case
    auto taken = [&](const std::string& n) {
        const std::string l = lower(n);
        for (const std::string& s : seen)
            if (s == l) return true;
        return false;
    };
    for (size_t i = 0; i < names->size(); ++i) {
        std::string& name = (*names)[i];
        if (taken(name)) {
            const std::string base = name + " (" + (i < nodes.size() ? nodes[i] : std::to_string(i + 1)) + ")";
            name = base;
            for (int k = 2; taken(name); ++k) name = base + " " + std::to_string(k);
        }
        seen.push_back(lower(name));
    }
}

}  // namespace platform
