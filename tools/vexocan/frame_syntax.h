// The one place where vexocan reads and writes CAN frames as text:
//   - the frame syntax ID#DATA ("123#DEADBEEF", "12345678#00.11.22", "123#"),
//   - the compact log line "(SECONDS.MICROSECONDS) IFACE ID#DATA" that the
//     usual dump, player and converter tools read and write,
//   - the one-line dump format ("  net1  123   [4]  DE AD BE EF"),
//   - the identifier selections of `vexocan dump` ("100-1FF", "all29", "ev:5").
//
// Identifiers are carried as the plug-in carries them: 0..0x7FF 11-bit,
// 0x20000000 | id 29-bit, 0x40000000 + n event n. In text an 11-bit
// identifier has exactly 3 hex digits and a 29-bit one exactly 8, without
// the flag bit; that digit count is what tells them apart.
#ifndef VEXOCAN_FRAME_SYNTAX_H
#define VEXOCAN_FRAME_SYNTAX_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/can_api.h"
#include "vexohost/number.h"

namespace vexocan {

constexpr uint32_t kMaxStdId = 0x7FF;
constexpr uint32_t kMaxExtId = 0x1FFFFFFF;
constexpr unsigned kMaxEvent = 0xFF;
constexpr unsigned kMaxDataBytes = 8;

struct Frame {
    uint32_t id = 0;  // with the class flags, as in CanMsg
    uint8_t len = 0;  // 0..8
    std::array<uint8_t, 8> data{};

    bool operator==(const Frame &) const = default;
    CanMsg toMsg() const;
};

bool isExtended(uint32_t id);  // 29-bit (flag bit 29, bit 30 clear)
bool isEvent(uint32_t id);     // 0x40000000..0x400000FF

// Parses ID#DATA. DATA is 0..8 bytes of two hex digits each, optionally
// separated by '.' between bytes. On failure *why says what is wrong.
std::optional<Frame> parseFrame(std::string_view text, std::string *why);

// "123", "12345678" (flag bit dropped), "ev:5"; other values as 8 digits.
std::string formatId(uint32_t id);
// "123#DEADBEEF"; at most 8 data bytes whatever the length nibble says.
std::string formatFrame(uint32_t id, uint8_t len, const uint8_t *data);

// "SECONDS.MICROSECONDS", six decimals.
std::string formatSeconds(uint64_t micros);

// --- the compact log format ---------------------------------------------
struct LogRecord {
    uint64_t micros = 0;
    std::string iface;
    Frame frame;
    bool event = false;  // an event line; frame.id is the event's identifier
};

// Events have no place in the format. When a log carries them, an event is
// a frame line of its own pseudo-interface, IFACE.ev, with the event number
// as its 11-bit identifier: "(12.000345) net1.ev 005#0102". Every reader of
// the format takes such a line (log2asc skips an interface it was not
// asked for), and parseLogLine gives it back as an event.
constexpr std::string_view kEventIfaceSuffix = ".ev";

// "(12.000345) net1 123#DEADBEEF", or the event line above.
std::string formatLogLine(uint64_t micros, std::string_view iface, const CanMsg &msg);

// Record: *out filled. Skip: a blank or comment line (not starting with '(').
// Unsupported: a well-formed line of a frame the gateway cannot send (remote,
// error or CAN FD frame); *why names it. Error: *why says what is wrong.
enum class LogParse { Record, Skip, Unsupported, Error };
LogParse parseLogLine(std::string_view line, LogRecord *out, std::string *why);

// --- the dump format -----------------------------------------------------
// "  net1  123   [4]  DE AD BE EF" followed by markers: "event", "echo"
// (local echo of a transmission, length flag 0x20), "flag" (length flag
// 0x10), "lost=N" (messages lost before this one). timePrefix, if not
// empty, goes first, e.g. "(0.001234)".
std::string formatDumpLine(std::string_view timePrefix, std::string_view iface,
                           const CanMsgT &msg);

// --- identifier selections of the dump ------------------------------------
// "123" (3 hex digits), "12345678" (8 digits, any 29-bit id enables all of
// them: the gateway filters 29-bit identifiers as one group), "100-1FF",
// "all11" (000-7FF), "all29", "ev:5", "ev:0-255". Yields a range for I/O
// control 0x8005.
struct IdRange {
    int32_t first = 0;
    int32_t last = 0;
    bool operator==(const IdRange &) const = default;
};
std::optional<IdRange> parseIdSelection(std::string_view text, std::string *why);

// Strict hex or decimal numbers for options ("0x1F", "31"), parsed as the
// configuration file parses them: false on junk or a value above max.
using vexohost::parseNumber;

}  // namespace vexocan

#endif
