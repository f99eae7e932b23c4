// Error-name tables of the platform services (display, sound, input, media, network) and the
// display codes the rest of the code compares with. The codes, names and service names are
// the ones reports and result files print.
#pragma once
#include <cstddef>
#include <cstdint>

namespace core {

// One published error code: its low 16 bits, the constant name and a one-line description.
struct ErrorEntry {
    uint16_t code;
    const char* name;
    const char* description;
};

// A table in the order of the service's published header.
struct ErrorTable {
    const char* service;  // as in the unknown-code text: "DirectDraw", ..., "WinSock"
    const ErrorEntry* entries;
    size_t count;
};

extern const ErrorTable kDisplayErrors;
extern const ErrorTable kSoundErrors;
extern const ErrorTable kInputErrors;
extern const ErrorTable kMediaErrors;
extern const ErrorTable kNetworkErrors;

// The first entry whose code equals the low 16 bits of code; nullptr when there is none.
const ErrorEntry* error_find(const ErrorTable& table, long code);
// The entry of a constant name; nullptr when the table has none.
const ErrorEntry* error_find_name(const ErrorTable& table, const char* name);

// Display return codes (full 32-bit values).
inline constexpr long DDERR_GENERIC = 0x80004005L;           // the general failure code
inline constexpr long DDERR_INVALIDPARAMS = 0x80070057L;     // the general invalid-argument code
inline constexpr long DDERR_UNSUPPORTED = 0x80004001L;       // the general not-implemented code
inline constexpr long DDERR_NOTFOUND = 0x887600ffL;
inline constexpr long DDERR_OUTOFVIDEOMEMORY = 0x8876017cL;
inline constexpr long DDERR_SURFACELOST = 0x887601c2L;
inline constexpr long DDERR_WASSTILLDRAWING = 0x8876021cL;

}  // namespace core
