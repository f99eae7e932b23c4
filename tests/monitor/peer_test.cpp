// stimora-monitor's logic: the runner's stream cut into messages as it comes, and the script.
#include "monitor/peer.h"

#include <gtest/gtest.h>

namespace {

using monitor::Kind;

// A message cut down to the two fields the tests compare. The defaulted operator== lets whole
// vectors be compared, so a wrong kind, text, count or order fails in one check.
struct Shown {
    Kind kind;
    std::string text;
    bool operator==(const Shown&) const = default;
};

std::vector<Shown> shown(const std::vector<monitor::Message>& ms) {
    std::vector<Shown> out;
    for (const monitor::Message& m : ms) out.push_back({m.kind, m.text});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shown.
void PrintTo(const Shown& s, std::ostream* os) { *os << int(s.kind) << ":" << s.text; }

// The stream as it arrives in reads, each read followed by an idle gap or not.
TEST(MonitorPeer, MessagesAreCompleteByTheNextEscapeTheirTagOrAnIdleGap) {
    // idle goes to take_messages as its second argument; messages holds what this read alone must
    // complete, not what earlier reads gave.
    struct Read {
        std::string bytes;
        bool idle;
        std::vector<Shown> messages;  // complete after this read
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::string left;
    };
    // The escape byte and <ntn> take 6 bytes, so q.substr(6) is the text without its tag. The cut
    // at 20 used below falls inside the number, after "RT 52", so the first read must give
    // nothing.
    const std::string q = "\033<ntn>ITEM 12, RT 523.75, CORRECT OR INCORRECT (Y/N)?";
    const Case cases[] = {
        {"a line waits for the next escape",
         {{"\033<op>Item   12 RT", false, {}}, {"   523.75\033<op>", false, {{Kind::Line, "Item   12 RT   523.75"}}}},
         "\033<op>"},
        {"a last line is complete after an idle gap", {{"\033<op>EXPERIMENT READY", true, {{Kind::Line, "EXPERIMENT READY"}}}}, ""},
        {"the clear: an empty line, then its tag at once",
         {{"\033<op>\033<clear>", false, {{Kind::Line, ""}, {Kind::Clear, ""}}}},
         ""},
        {"fixed tags are complete at their >",
         {{"\033<flash>\033<endflash>\033<bell>", false, {{Kind::Flash, ""}, {Kind::EndFlash, ""}, {Kind::Bell, ""}}}},
         ""},
        {"a tag cut between reads", {{"\033<fla", false, {}}, {"sh>", false, {{Kind::Flash, ""}}}}, ""},
        {"a question is complete at (Y/N)?",
         {{q.substr(0, 20), false, {}}, {q.substr(20), false, {{Kind::Question, q.substr(6)}}}},
         ""},
        {"lines keep their line breaks and code-page bytes",
         {{"\033<op>Multiple PIO devices not allowed.\n\033<op>\xe4", true,
           {{Kind::Line, "Multiple PIO devices not allowed.\n"}, {Kind::Line, "\xe4"}}}},
         ""},
        {"unframed text (the utility's test packet)",
         {{"Packet from a to b:27100, sequence number 0", false, {}},
          {"", true, {{Kind::Unframed, "Packet from a to b:27100, sequence number 0"}}}},
         ""},
        {"test packets run together, then a line",
         {{"Packet from a to b:27100, sequence number 0Packet from a to b:27100, sequence number 1\033<op>x", true,
           {{Kind::Unframed, "Packet from a to b:27100, sequence number 0"},
            {Kind::Unframed, "Packet from a to b:27100, sequence number 1"},
            {Kind::Line, "x"}}}},
         ""},
        {"an unknown tag", {{"\033<what>x\033<bell>", false, {{Kind::Unknown, "<what>x"}, {Kind::Bell, ""}}}}, ""},
    };
    for (const Case& c : cases) {
        // One buffer serves all reads of a case: take_messages removes what it returns and leaves
        // the unfinished rest for the next read. In the first case the closing <op> stays, since
        // its line may still be coming.
        std::string buffer;
        for (const Read& r : c.reads) {
            buffer += r.bytes;
            EXPECT_EQ(shown(monitor::take_messages(&buffer, r.idle)), r.messages) << c.name;
        }
        EXPECT_EQ(buffer, c.left) << c.name;
    }
}

TEST(MonitorPeer, AnOverlongPieceIsShownWithoutWaiting) {
    // No escape follows and idle is false, so only the length can complete this piece. The size
    // checked below leaves out the tag and shows that nothing is cut off at the limit.
    std::string buffer = "\033<op>" + std::string(monitor::kPendingMax + 1, 'x');
    auto ms = monitor::take_messages(&buffer, false);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].text.size(), monitor::kPendingMax + 1);
    EXPECT_TRUE(buffer.empty());
}

TEST(MonitorPeer, DisplayTextShowsControlBytesAsHex) {
    EXPECT_EQ(monitor::display_text({Kind::Line, "a\tb\nc\x01\x7f"}), "a\tb\nc\\x01\\x7F");
    EXPECT_EQ(monitor::display_text({Kind::Question, "ITEM 1, RT 2.00, CORRECT OR INCORRECT (Y/N)?"}),
              "? ITEM 1, RT 2.00, CORRECT OR INCORRECT (Y/N)?");
}

TEST(MonitorPeer, Script) {
    std::vector<monitor::ScriptEntry> s;
    std::string error;
    // Eight lines give six entries, as the # line and the empty one give none. Blanks round an
    // answer and the carriage return after close are dropped, and ny is one entry that sends two
    // answers.
    ASSERT_TRUE(monitor::parse_script("# answers\ny\n\n  n  \nny\n+\nraw \\e<foo>hello\\x41\\\\\nclose\r\n", &s, &error))
        << error;
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0].bytes, "\033<ntnaff>");
    EXPECT_EQ(s[1].bytes, "\033<ntnneg>");
    EXPECT_EQ(s[2].bytes, "\033<ntnneg>\033<ntnaff>");
    EXPECT_EQ(s[3].bytes, "\033<ntnaff>");
    EXPECT_EQ(s[4].bytes, "\033<foo>helloA\\");
    EXPECT_EQ(s[5].action, monitor::ScriptEntry::Close);
    // An unknown word, an unknown escape on the second line, and a \x with a single digit.
    for (const char* bad : {"maybe\n", "y\nraw \\q\n", "raw \\x4\n"}) {
        EXPECT_FALSE(monitor::parse_script(bad, &s, &error)) << bad;
        EXPECT_NE(error.find("line "), std::string::npos) << error;
    }
    // 1 means yes, -1 no and 0 no answer; blanks and case do not matter, but a whole word is not
    // taken.
    EXPECT_EQ(monitor::keyboard_answer(" Y \n"), 1);
    EXPECT_EQ(monitor::keyboard_answer("-"), -1);
    EXPECT_EQ(monitor::keyboard_answer("yes"), 0);
    EXPECT_EQ(monitor::keyboard_answer(""), 0);
}

}  // namespace
