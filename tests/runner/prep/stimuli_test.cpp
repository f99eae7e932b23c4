// Stimuli in other scripts than the Western code page, from item file to screen: a plain-text
// item file in UTF-8 and an RTF file whose letters are \uN words show the same pictures.
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/runner/shell/shell_fixture.h"

namespace {

using shell_test::Result;
using shell_test::run_stimora;

// One stimulus per item: Greek, Cyrillic, Hebrew, Chinese, German quotes and an accent.
const std::vector<std::vector<uint32_t>> kStimuli = {
    {0x391, 0x3B8, 0x3AE, 0x3BD, 0x3B1},
    {0x41C, 0x43E, 0x441, 0x43A, 0x432, 0x430},
    {0x5E9, 0x5DC, 0x5D5, 0x5DD},
    {0x6771, 0x4EAC},
    {0x201E, 'H', 'a', 'u', 's', 0x201C},
    {'c', 'a', 'f', 0xE9},
};

std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

const char* const kParameters = "<ep> <azk> <vm 640,480,480,32,0> <fd 30> <eop>";

// The item file as a UTF-8 text, as RTF with pandoc's \uN? for every letter beyond ASCII,
// and as plain text with what the code page could show of them ("?").
std::string utf8_file() {
    std::string f = std::string(kParameters) + "\n";
    for (const auto& s : kStimuli) {
        f += "0 \"";
        for (uint32_t c : s) f += utf8(c);
        f += "\" ;\n";
    }
    return f + "99 \"End\" <l> ;\n";
}

std::string rtf_file() {
    std::string f = std::string("{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss Arial;}}\\f0\\fs20 ") + kParameters + "\\par\n";
    for (const auto& s : kStimuli) {
        f += "0 \"";
        for (uint32_t c : s) f += c < 0x80 ? std::string(1, char(c)) : "\\u" + std::to_string(c) + "?";
        f += "\" ;\\par\n";
    }
    return f + "99 \"End\" <l> ;\\par\n}";
}

std::string question_marks_file() {
    std::string f = std::string(kParameters) + "\n";
    for (const auto& s : kStimuli) {
        f += "0 \"";
        for (uint32_t c : s) f += c < 0x80 ? char(c) : '?';
        f += "\" ;\n";
    }
    return f + "99 \"End\" <l> ;\n";
}

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    bool operator==(const Picture& o) const { return width == o.width && height == o.height && rgb == o.rgb; }
    int dark() const {
        int n = 0;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i] < 64 && rgb[i + 1] < 64 && rgb[i + 2] < 64;
        return n;
    }
};

Picture read_png(const std::string& path) {
    Picture p;
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return p;
    png.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, p.rgb.data(), 0, nullptr)) return Picture{};
    p.width = png.width;
    p.height = png.height;
    return p;
}

class Stimuli : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* s = std::getenv("TICKWISE_SETTINGS")) saved_ = s, had_ = true;
        unsetenv("TICKWISE_SETTINGS");
    }
    void TearDown() override {
        if (had_) setenv("TICKWISE_SETTINGS", saved_.c_str(), 1);
    }

    // Runs the file with --simulate; the pictures of its pages, in order.
    std::vector<Picture> pages(const std::string& name, const std::string& bytes, Result* result = nullptr) {
        shell_test::write_file(name, bytes);
        std::string dir = name + ".pages";
        Result r = run_stimora({"--simulate", "--frames-dir", dir, name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        if (result) *result = r;
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".png") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        std::vector<Picture> out;
        for (const std::string& f : files) out.push_back(read_png(f));
        return out;
    }

    std::string saved_;
    bool had_ = false;
    shell_test::ScratchFolder folder_;
};

TEST_F(Stimuli, Utf8AndRtfShowTheSameLettersWhereTheCodePageShowedQuestionMarks) {
    Result plain;
    std::vector<Picture> from_utf8 = pages("scripts.itm", utf8_file(), &plain);
    std::vector<Picture> from_rtf = pages("scripts.rtf", rtf_file());
    std::vector<Picture> from_question_marks = pages("question.itm", question_marks_file());

    const std::string note = "<scripts.itm> is read as UTF-8 text";
    EXPECT_NE(std::find(plain.out.begin(), plain.out.end(), note), plain.out.end());

    ASSERT_FALSE(from_utf8.empty());
    ASSERT_EQ(from_rtf.size(), from_utf8.size());
    ASSERT_EQ(from_question_marks.size(), from_utf8.size());
    size_t stimulus_pages = 0;
    for (size_t i = 0; i < from_utf8.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        ASSERT_EQ(from_utf8[i].width, 640u);
        EXPECT_TRUE(from_rtf[i] == from_utf8[i]);
        if (from_utf8[i].dark() > 0 && !(from_question_marks[i] == from_utf8[i])) ++stimulus_pages;
    }
    // Every stimulus page shows ink that the question marks did not.
    EXPECT_GE(stimulus_pages, kStimuli.size());
}

}  // namespace
