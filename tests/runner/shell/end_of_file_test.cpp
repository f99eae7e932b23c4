// How the end of the item file ends a job: the last item's branch or return is still
// followed, a hidden last item or comments after the last item end the run normally, and a
// syntax check goes through a chain and the whole file once.
#include <cstdlib>
#include <set>

#include "runner/base/job_settings.h"
#include "runner/shell/shell.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using shell_test::Result;
using shell_test::run_stimora;

class EndOfFile : public test_support::ProgramRunTest {};

// The echo lines of the items shown, in order: the output lines that are lines of the file.
Lines items_run(const Result& r, const std::string& text) {
    // Whole lines are compared, so the table keeps an item on one line of its own. The set answers
    // whether a line belongs to the file and nothing more; an item echoed twice stays twice in the
    // result, which is how a loop shows.
    std::set<std::string> file_lines;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) file_lines.insert(line);
    Lines out;
    for (const std::string& l : r.out) {
        if (file_lines.count(l)) out.push_back(l);
    }
    return out;
}

TEST_F(EndOfFile, DryRunFollowsTheLastItemAndSavesAtTheEnd) {
    struct Case {
        const char* name;
        const char* text;
        Lines items;         // echoed, in order
        int status;
        const char* ending;  // the last output line
        bool saved;          // case.azk written
    };
    // In the first two rows counter 1 starts at 0 and <inc 1> makes it 1, then 2. The branch is
    // taken at 1 and not at 2, so the job ends after the second pass. The first row goes back from
    // item 2 to item 1, the second from item 1 to itself. In the subroutine row, <ret> on the
    // file's last line goes back to item 11, behind the call.
    const Case cases[] = {
        {"conditional branch back from the last item",
         "<azk> <fd 5> <cr>\n0 <set 1,0> \"go\" ;\n+1 \"A\" / * \"B\" <inc 1> ;\n+2 \"C\" / * \"D\" <bicle 1,1,-1> ;\n",
         {"0 <set 1,0> \"go\" ;", "+1 \"A\" / * \"B\" <inc 1> ;", "+2 \"C\" / * \"D\" <bicle 1,1,-1> ;",
          "+1 \"A\" / * \"B\" <inc 1> ;", "+2 \"C\" / * \"D\" <bicle 1,1,-1> ;"},
         0, "JOB STOPPED", true},
        {"branch back from a last item that expects no response",
         "<azk> <fd 5>\n0 <set 1,0> \"go\" ;\n1 \"A\" <inc 1> <bicle 1,1,-1> ;\n",
         {"0 <set 1,0> \"go\" ;", "1 \"A\" <inc 1> <bicle 1,1,-1> ;", "1 \"A\" <inc 1> <bicle 1,1,-1> ;"}, 0,
         "JOB STOPPED", true},
        {"return from a subroutine placed last",
         "<azk> <fd 5> <cr>\n+10 \"A\" / * \"B\" <call 500> ;\n+11 \"C\" / * \"D\" <bu 600> ;\n"
         "+600 \"end\" / * \"E\" <l> ;\n+500 \"sub\" / * \"F\" <ret> ;\n",
         {"+10 \"A\" / * \"B\" <call 500> ;", "+500 \"sub\" / * \"F\" <ret> ;", "+11 \"C\" / * \"D\" <bu 600> ;",
          "+600 \"end\" / * \"E\" <l> ;"},
         0, "JOB STOPPED", true},
        {"forward branch from the last item to no item",
         "<azk> <fd 5> <cr>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" <bu 5> ;\n",
         {"+1 \"A\" / * \"B\" ;", "+2 \"C\" / * \"D\" <bu 5> ;"}, 1, "JOB ABORTED", false},
        {"hidden last item", "<azk> <fd 5>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n~99 <savecounters final> ;\n",
         {"+1 \"A\" / * \"B\" ;", "+2 \"C\" / * \"D\" ;"}, 0, "JOB STOPPED", true},
        {"comments after the last item",
         "<azk> <fd 5> <cr>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n! end of file comment ;\n<rem another> ;\n\n",
         {"+1 \"A\" / * \"B\" ;", "+2 \"C\" / * \"D\" ;"}, 0, "JOB STOPPED", true},
        {"text without ';' after the last item is still an error",
         "<azk> <fd 5> <cr>\n+1 \"A\" / * \"B\" ;\ntrailing words\n", {"+1 \"A\" / * \"B\" ;"}, 1, "JOB ABORTED",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one file name. A case.azk left by a row that saved would make a later row
        // that must not save fail.
        std::filesystem::remove("case.azk");
        shell_test::write_file("case.itm", c.text);
        Result r = run_stimora({"--simulate", "-run", "case.itm"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(items_run(r, c.text), c.items);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), c.ending);
        // In the table an aborted job has status 1 and leaves no results file, while a stopped one
        // has status 0 and leaves it.
        EXPECT_EQ(std::filesystem::exists("case.azk"), c.saved);
    }
    // The forward branch names what it looked for.
    shell_test::write_file("case.itm", cases[3].text);
    // The row is picked by its index, so a row put in ahead of it would move it and this check
    // would run another item file.
    EXPECT_NE(run_stimora({"--simulate", "-run", "case.itm"}).err.find("ERROR BRANCHING TO ITEM 5, Item Not Found"),
              std::string::npos);
}

TEST_F(EndOfFile, HiddenLastItemRunsItsKeywordsAndTheResultsAreComplete) {
    shell_test::write_file("case.itm",
                           "<azk> <fd 5>\n+1 \"A\" / * \"B\" <set 1,0> <incic 1> ;\n+2 \"C\" / * \"D\" <incic 1> ;\n"
                           "~99 <savecounters final> ;\n");
    Result r = run_stimora({"--simulate", "-run", "case.itm"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Item 99 has no display, but its keyword still runs, after the last shown item: counter 1 was
    // set to 0 and counted up by both items, so the file holds the counter's number 1 and its
    // value 2.
    EXPECT_EQ(shell_test::read_file("final_.txt"), "1 2\n");
    const std::string results = shell_test::read_file("case.azk");
    EXPECT_NE(results.find("     1    600.00"), std::string::npos);
    EXPECT_NE(results.find("     2    600.00"), std::string::npos);
    EXPECT_EQ(results.find("ABORTED"), std::string::npos);
}

TEST_F(EndOfFile, SyntaxCheckReadsTheWholeFileForBranchDestinations) {
    struct Case {
        const char* name;
        const char* text;
        int status;
        const char* last_line;
    };
    // A check ends with JOB ABORTED even when nothing is wrong, so the status tells the result. A
    // destination may lie behind the item with <l>, and <crp> ahead of the number does not hide
    // item 501, but an item commented out with ! is not found. The message names the item that
    // holds the branch: item 2, though item 3 follows it.
    const Case cases[] = {
        {"subroutine after the last item",
         "<azk> <fd 5>\n+10 \"A\" / * \"B\" <call 500> ;\n+600 \"end\" / * \"E\" <l> ;\n"
         "! the subroutines ;\n+500 \"sub\" / * \"F\" <ret> ;\n<crp>501 \"sub\" / * \"G\" <ret> ;\n",
         0, "JOB ABORTED"},
        {"branch to an item written after the last item under a start keyword",
         "<azk> <fd 5>\n+10 \"A\" / * \"B\" <bu 501> ;\n+600 \"end\" / * \"E\" <l> ;\n<crp>501 \"sub\" / * \"G\" ;\n", 0,
         "JOB ABORTED"},
        {"a missing destination names the item holding the branch",
         "<azk> <fd 5>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" <bic 999> ;\n+3 \"E\" / * \"F\" ;\n", 1,
         "Branch destination item number 999 not found in itemfile (branch in item 2)"},
        {"the last item's branch is checked too",
         "<azk> <fd 5>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" <bu 999> ;\n", 1,
         "Branch destination item number 999 not found in itemfile (branch in item 2)"},
        {"items after the last item are not read as destinations when commented out",
         "<azk> <fd 5>\n+1 \"A\" / * \"B\" <bu 7> ;\n2 \"C\" <l> ;\n! 7 \"x\" ;\n", 1,
         "Branch destination item number 7 not found in itemfile (branch in item 1)"},
        {"comments after the last item", "<azk> <fd 5>\n+1 \"A\" / * \"B\" ;\n! end of file comment ;\n", 0,
         "JOB ABORTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_test::write_file("case.itm", c.text);
        Result r = run_stimora({"--check", "case.itm"});
        EXPECT_EQ(r.status, c.status) << r.err;
        // Errors in the item file go to the normal output, so the error output stays empty even in
        // rows with status 1.
        EXPECT_EQ(r.err, "");
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), c.last_line);
    }
}

// A check of a chain that comes back to a file checks each file once. (The scramble hook
// refuses after a few files, so that an endless chain ends as a failed preparation.)
int g_prepared = 0;
std::string count_preparation(const std::string& converted) {
    // The count goes up before it is compared, so six calls pass the text through and the seventh
    // refuses. The longest chain below prepares three files, well under that limit.
    return ++g_prepared > 6 ? std::string() : converted;
}

TEST_F(ShellTest, SyntaxCheckOfAChainChecksEachFileOnce) {
    start_machine();
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;  // name, chain target
        int checked;
    };
    // The last row writes the way back as ./b.itm, so files have to be recognised by where the
    // path leads and not by its spelling.
    const Case cases[] = {
        {"a file chaining to itself", {{"a.itm", "a.itm"}}, 1},
        {"A to B to A", {{"a.itm", "b.itm"}, {"b.itm", "a.itm"}}, 2},
        {"A to B to C, then B again", {{"a.itm", "b.itm"}, {"b.itm", "c.itm"}, {"c.itm", "./b.itm"}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, target] : c.files)
            shell_test::write_file(name, std::string("<azk> <fd 5> <chain ") + target + ">\n+1 \"A\" / * \"B\" ;\n");
        runner::diag_clear();
        g_prepared = 0;
        runner::job_preparation().scramble = count_preparation;
        runner::RunRequest request;
        request.file = "a.itm";
        request.syntax_check = true;
        request.from_command_line = true;
        runner::RunOutcome out;
        EXPECT_TRUE(runner::run_item_file(request, &out));
        // An endless chain would run into the hook's refusal and show here, instead of hanging the
        // test.
        EXPECT_FALSE(out.prepare_failed);
        EXPECT_EQ(out.files_started, c.checked);
        // The runner and the hook count separately. Equal numbers show that no file was prepared a
        // second time before it was recognised as already checked.
        EXPECT_EQ(g_prepared, c.checked);
        const std::vector<std::string> lines = runner::diag_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("already checked, the chain ends here"), std::string::npos) << lines.back();
        // The repeated target has to be cleared from the job settings as well, or it would still
        // be there after the run has ended.
        EXPECT_TRUE(runner::job_settings().chain_target.empty());
    }
}

}  // namespace
