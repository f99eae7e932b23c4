/*
 * Follows one run's reaction times into a binary block on disk. dtp_values turns them into 16-bit
 * values, dtp_bytes lays these out low byte first, and dtp_append adds the bytes to the end of a
 * file. The conversions are tested on plain values, the appends on the simulated file service.
 * Blocks have no separator here, so a fragment left by a failed append would shift whatever
 * follows it.
 */
#include "runner/output/dtp.h"

#include <cmath>
#include <limits>

#include "tests/runner/shell/shell_fixture.h"

namespace {

using runner::dtp_values;

TEST(DtpName, ExtensionOfTheLastComponentIsReplaced) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Just the part after the last dot goes, so words.list.rtf keeps .list; the leading dot of
    // .hidden starts no extension.
    const Case cases[] = {
        {"/lab/exp/words.rtf", "/lab/exp/words.dtp"},
        {"/lab/exp/words.list.rtf", "/lab/exp/words.list.dtp"},
        {"/lab/exp.v2/words", "/lab/exp.v2/words.dtp"},  // the folder's dot is not an extension
        {"words", "words.dtp"},
        {"/lab/.hidden", "/lab/.hidden.dtp"},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::dtp_file_name(c.path), c.name) << c.path;
}

TEST(DtpValues, ClampsInTheDoubleDomain) {
    struct Case {
        double rt;
        int16_t value;
    };
    // Fractions are cut toward zero: -523.9 gives -523. Limiting comes before the cast because
    // converting an out-of-range double such as 1e9 to int16_t is undefined; NaN has no nearest
    // limit and becomes 0.
    const Case cases[] = {
        {523.9, 523},       {-523.9, -523},    {32767.9, 32767}, {-32768.9, -32768},
        {1e9, 32767},       {-1e9, -32768},    {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 32767},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::dtp_value(c.rt), c.value) << c.rt;
}

TEST(DtpValues, BlockLayout) {
    double rts[runner::kResponseSlots] = {};
    rts[0] = 412.6;    // item 1
    rts[299] = -1200;  // item 300
    struct Case {
        int slots;
        const char* subject;
        size_t size;
        int16_t next_to_last;
        int16_t last;
    };
    // The last two values are the subject ID's first character (0 if empty), then 1 for 512 slots
    // or 0 for 256.
    const Case cases[] = {
        {512, "S01", 512, 'S', 1},
        {512, "", 512, 0, 1},
        {256, "K7", 256, 'K', 0},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> v = dtp_values(rts, c.slots, c.subject);
        ASSERT_EQ(v.size(), c.size);
        EXPECT_EQ(v[0], 412);
        // A block of 256 values has no index 299.
        if (c.slots == 512) {
            EXPECT_EQ(v[299], -1200);
        }
        EXPECT_EQ(v[c.size - 2], c.next_to_last);
        EXPECT_EQ(v[c.size - 1], c.last);
    }
    // A subject ID beginning with a byte above 127 is written as a signed character.
    std::vector<int16_t> v = dtp_values(rts, 256, "\xe9t");
    // 0xe9 is 233 unsigned but -23 as a signed char.
    EXPECT_EQ(v[254], int16_t(static_cast<signed char>('\xe9')));
}

TEST(DtpBytes, LittleEndian) {
    std::vector<uint8_t> b = runner::dtp_bytes({0x0102, -2});
    EXPECT_EQ(b, (std::vector<uint8_t>{0x02, 0x01, 0xfe, 0xff}));
}

// The files through the simulated file service, which fails the writes a test names.
class DtpFile : public SimTest {
protected:
    void SetUp() override { start(); }
    shell_test::ScratchFolder folder_;
};

TEST_F(DtpFile, EachRunAppendsOneBlock) {
    double rts[runner::kResponseSlots] = {};
    rts[1] = 300;
    std::vector<uint8_t> block = runner::dtp_bytes(dtp_values(rts, 256, "A"));
    ASSERT_EQ(runner::dtp_append("run.dtp", block), runner::kDtpOk);
    ASSERT_EQ(runner::dtp_append("run.dtp", block), runner::kDtpOk);
    std::string data = shell_test::read_file("run.dtp");
    ASSERT_EQ(data.size(), 2 * 512u);
    EXPECT_EQ(data.substr(0, 512), data.substr(512));
    // Slot 1 fills bytes 2 and 3: 300 is 0x012c, so 0x2c, then 0x01.
    EXPECT_EQ(uint8_t(data[2]), 300 & 0xff);
    EXPECT_EQ(uint8_t(data[3]), 300 >> 8);
}

TEST_F(DtpFile, ShortWriteLeavesNoPartialBlock) {
    double rts[runner::kResponseSlots] = {};
    std::vector<uint8_t> block = runner::dtp_bytes(dtp_values(rts, 512, ""));
    // Half of the block goes in; or all of it, and the close reports a write-back failure.
    const sim::FileFault faults[] = {
        {sim::FileOp::Write, "*.dtp", ENOSPC, 0, block.size() / 2, -1},
        {sim::FileOp::Close, "*.dtp", EIO, 0, 0, 1},
    };
    for (const sim::FileFault& fault : faults) {
        SCOPED_TRACE(sim::file_op_name(fault.op));
        std::filesystem::remove("run.dtp");
        // This good block of 512 two-byte values gives the failed append 1024 bytes to preserve; a
        // leftover half block would show as 1536.
        ASSERT_EQ(runner::dtp_append("run.dtp", block), runner::kDtpOk);
        sim::fail_files(fault);
        EXPECT_EQ(runner::dtp_append("run.dtp", block), runner::kDtpShortWrite);
        EXPECT_EQ(std::filesystem::file_size("run.dtp"), 1024u);
        sim::clear_file_faults();
        ASSERT_EQ(runner::dtp_append("run.dtp", block), runner::kDtpOk);
        EXPECT_EQ(std::filesystem::file_size("run.dtp"), 2048u);
    }
}

TEST_F(DtpFile, UnopenableFileIsReported) {
    // A folder holding the name makes the open itself fail.
    std::filesystem::create_directory("run.dtp");
    EXPECT_EQ(runner::dtp_append("run.dtp", {1, 2}), runner::kDtpOpenFailed);
}

}  // namespace
