// stimora --simulate whose results file cannot be written: the program's own entry, in this
// process. The exit status says that the data were not saved, and the diagnostic list says
// where they are.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/runner/shell/shell_fixture.h"

namespace {

namespace fs = std::filesystem;
using shell_test::read_file;
using shell_test::Result;
using shell_test::run_stimora;
using shell_test::write_file;

class SaveExit : public test_support::ProgramRunTest {};

TEST_F(SaveExit, ARunWhoseResultsFileCannotBeOpenedExitsOne) {
    struct Case {
        const char* name;
        const char* format;   // the parameter line's response format
        const char* blocker;  // a folder of this name takes the results file's place; nullptr: none
        int status;
        const char* kept_line;  // the line that names where the data are; nullptr: saved
        const char* item_2;     // how item 2's line begins in the kept data
    };
    const Case cases[] = {
        {".azk saved", "<azk>", nullptr, 0, nullptr, nullptr},
        {".azk cannot be opened", "<azk>", "x.azk", 1, "Cannot open ascii output file, data left in <",
         "\r\n     2 "},
        {".zil cannot be opened", "<zil>", "x.zil", 1, "Cannot open ascii output file, data left in <",
         "\r\nItem 2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::directory_entry& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        write_file("x.itm", std::string("<ep> ") + c.format + " <t 1000> <eop>\r\n+1 \"+\" / * \"A\" ;\r\n-2 \"+\" / * \"B\" ;\r\n");
        if (c.blocker) fs::create_directory(c.blocker);
        Result r = run_stimora({"--simulate", "-run", "x.itm"});
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string kept;
        for (const std::string& l : r.out) {
            // No line sends anyone to a spool that is no longer there.
            EXPECT_EQ(l.find("data left in job1.zil"), std::string::npos) << l;
            if (c.kept_line && l.rfind(c.kept_line, 0) == 0) kept = l.substr(strlen(c.kept_line), l.size() - strlen(c.kept_line) - 1);
        }
        if (!c.kept_line) continue;
        ASSERT_FALSE(kept.empty());
        const std::string data = read_file(kept);
        EXPECT_NE(data.find(c.item_2), std::string::npos) << data;
        EXPECT_FALSE(fs::exists("job1.zil"));
    }
}

}  // namespace
