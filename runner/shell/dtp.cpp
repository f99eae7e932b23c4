/*
 * Turns a job's response times into a block of 16-bit values and appends it to a binary file named
 * after the item file. dtp_values fills the slots, dtp_bytes serialises them, and dtp_append adds
 * the block, trying to cut the file back after a failed write so that a retry starts from the old
 * end. dtp_rescue puts the block in a new file when an unattended save fails. Both writers go
 * through the replaceable g_write.
 */
#include "runner/shell/dtp.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "runner/output/results.h"
#include "runner/output/spool.h"
#include "runner/shell/diag.h"

namespace runner {

namespace {

size_t default_write(const void* data, size_t size, FILE* file) { return fwrite(data, 1, size, file); }

DtpWriteFn g_write = default_write;

}  // namespace

void dtp_set_write_fn(DtpWriteFn fn) { g_write = fn ? fn : default_write; }

std::string dtp_file_name(const std::string& item_path) {
    // The dot is sought in the whole path, so one in a folder name lies before base and does not
    // count: "a.b/test" gives "a.b/test.dtp".
    size_t slash = item_path.find_last_of('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = item_path.find_last_of('.');
    // A dot that opens the name (".hidden") is not an extension.
    if (dot != std::string::npos && dot > base) return item_path.substr(0, dot) + ".dtp";
    return item_path + ".dtp";
}

// Drops the fraction and clamps before the cast, which is undefined out of range: 523.9 gives 523,
// 40000 gives 32767.
int16_t dtp_value(double rt) {
    if (std::isnan(rt)) return 0;
    double t = std::trunc(rt);
    if (t < -32768.0) t = -32768.0;
    if (t > 32767.0) t = 32767.0;
    return static_cast<int16_t>(t);
}

std::vector<int16_t> dtp_values(const double* rts, int slots_in_use, const std::string& subject_id) {
    // Any count but kResponseSlots selects the small block; rts must hold n values.
    int n = slots_in_use == kResponseSlots ? kResponseSlots : kResponseSlotsSmall;
    std::vector<int16_t> values(n);
    for (int k = 0; k < n; ++k) values[k] = dtp_value(rts[k]);
    // The last two slots give up their response times: the subject ID's first character (if there
    // is one), then the block size mark.
    if (!subject_id.empty()) values[n - 2] = static_cast<signed char>(subject_id[0]);
    values[n - 1] = n == kResponseSlots ? 1 : 0;
    return values;
}

// Low byte first on any machine: -2 (0xFFFE) becomes FE FF.
std::vector<uint8_t> dtp_bytes(const std::vector<int16_t>& values) {
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (int16_t v : values) {
        uint16_t u = static_cast<uint16_t>(v);
        bytes.push_back(static_cast<uint8_t>(u & 0xff));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
}

DtpResult dtp_append(const std::string& path, const std::vector<uint8_t>& block) {
    FILE* f = fopen(path.c_str(), "ab");
    if (!f) return kDtpOpenFailed;
    // Append mode writes at the end whatever the position; learn the length to fall back to.
    long before = -1;
    if (fseek(f, 0, SEEK_END) == 0) before = ftell(f);
    size_t written = g_write(block.data(), block.size(), f);
    bool ok = written == block.size();
    // Buffered data may fail only at the flush or the close, so a full count from g_write is not
    // enough.
    if (fflush(f) != 0) ok = false;
    if (fclose(f) != 0) ok = false;
    if (ok) return kDtpOk;
    if (before >= 0) {
        std::error_code ec;
        std::filesystem::resize_file(path, static_cast<uintmax_t>(before), ec);
    }
    return kDtpShortWrite;
}

bool dtp_rescue(const std::vector<uint8_t>& block) {
    const RunStamp when = results_now();
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string name = kept_spool_name(when, attempt, ".dtp");
        // The x mode refuses an existing file, so earlier rescues survive and the next attempt's
        // name is tried.
        FILE* f = fopen(name.c_str(), "wbx");
        if (!f && errno == EEXIST) continue;
        if (!f) break;
        bool ok = g_write(block.data(), block.size(), f) == block.size();
        if (fflush(f) != 0) ok = false;
        if (fclose(f) != 0) ok = false;
        std::error_code ec;
        if (!ok) {
            std::filesystem::remove(name, ec);
            break;
        }
        std::filesystem::path full = std::filesystem::absolute(name, ec);
        diag_print("Unsaved responses written to <%s>", ec ? name.c_str() : full.string().c_str());
        return true;
    }
    diag_print("Cannot write the unsaved responses to a file of their own: only the Item RT lines above hold them");
    return false;
}

}  // namespace runner
