/*
 * Builds a run's block of 16-bit reaction times and stores it. The times become values, the values
 * become bytes, and the bytes are appended to the response file; the same bytes can go to a new
 * file of their own when that append fails. After a failed write, one writer truncates the file to
 * its old length and the other removes the file it created.
 */
#include "runner/output/dtp.h"

#include <cerrno>
#include <cmath>

#include "platform/platform.h"
#include "runner/output/results.h"
#include "runner/output/spool.h"
#include "runner/base/diag.h"

namespace runner {

std::string dtp_file_name(const std::string& item_path) {
    size_t slash = item_path.find_last_of('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = item_path.find_last_of('.');
    // A dot that opens the name (".hidden") is not an extension.
    if (dot != std::string::npos && dot > base) return item_path.substr(0, dot) + ".dtp";
    return item_path + ".dtp";
}

int16_t dtp_value(double rt) {
    if (std::isnan(rt)) return 0;
    double t = std::trunc(rt);
    if (t < -32768.0) t = -32768.0;
    if (t > 32767.0) t = 32767.0;
    return static_cast<int16_t>(t);
}

std::vector<int16_t> dtp_values(const double* rts, int slots_in_use, const std::string& subject_id) {
    // A count other than kResponseSlots selects the small block, and rts must hold at least as
    // many values as the block chosen.
    int n = slots_in_use == kResponseSlots ? kResponseSlots : kResponseSlotsSmall;
    std::vector<int16_t> values(n);
    for (int k = 0; k < n; ++k) values[k] = dtp_value(rts[k]);
    // Replaces the time of the second-last slot. The signed char cast makes a byte above 127
    // negative on every platform: 0xE9 is stored as -23.
    if (!subject_id.empty()) values[n - 2] = static_cast<signed char>(subject_id[0]);
    values[n - 1] = n == kResponseSlots ? 1 : 0;
    return values;
}

std::vector<uint8_t> dtp_bytes(const std::vector<int16_t>& values) {
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (int16_t v : values) {
        // Unsigned, so the shift brings in no sign bits: -2 is 0xFFFE and goes out as FE, then FF.
        uint16_t u = static_cast<uint16_t>(v);
        bytes.push_back(static_cast<uint8_t>(u & 0xff));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
}

DtpResult dtp_append(const std::string& path, const std::vector<uint8_t>& block) {
    platform::Files& files = platform::files();
    platform::File f;
    if (files.open(path, platform::FileMode::Append, &f) != 0) return kDtpOpenFailed;
    // The length to fall back to.
    uint64_t before = 0;
    const bool known = files.size(f, &before) == 0;
    if (files.write(f, block.data(), block.size()) != 0) {
        // Without a known length, truncating to the initial 0 could wipe the blocks of earlier
        // runs.
        if (known) files.truncate(f, before);
        files.close(&f);
        return kDtpShortWrite;
    }
    if (files.close(&f) == 0) return kDtpOk;
    // Whether the block reached the disk is not known: it is taken out again.
    if (known && files.open(path, platform::FileMode::Update, &f) == 0) {
        files.truncate(f, before);
        files.close(&f);
    }
    return kDtpShortWrite;
}

bool dtp_rescue(const std::vector<uint8_t>& block) {
    platform::Files& files = platform::files();
    // One stamp serves every attempt, so the names differ by the attempt number alone.
    const RunStamp when = results_now();
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string name = kept_spool_name(when, attempt, ".dtp");
        platform::File f;
        const int rc = files.open(name, platform::FileMode::CreateNew, &f);
        // Only a taken name leads to another try; a different open error ends the loop and falls
        // through to the message below.
        if (rc == EEXIST) continue;
        if (rc != 0) break;
        bool ok = files.write(f, block.data(), block.size()) == 0;
        if (files.close(&f) != 0) ok = false;
        if (!ok) {
            // Removed so that a partly written file cannot pass for a complete block.
            files.remove(name);
            break;
        }
        diag_print("Unsaved responses written to <%s>", platform::absolute_path(files, name).c_str());
        return true;
    }
    diag_print("Cannot write the unsaved responses to a file of their own: only the Item RT lines above hold them");
    return false;
}

}  // namespace runner
