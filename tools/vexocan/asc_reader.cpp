// ASC text logs, as python-can's ASCWriter writes them and its ASCReader
// reads them:
//
//   date Sun Jan 03 12:00:00.000 pm 2027
//   base hex  timestamps absolute
//   internal events logged
//   Begin Triggerblock Sun Jan 03 12:00:00.000 pm 2027
//      0.000000 Start of measurement
//      0.001000 2  123             Rx   d 2 01 02
//      0.002000 2  12345678x       Tx   d 3 00 11 22
//      0.003000 2  7FF             Rx   r 0
//      0.004000 2  ErrorFrame
//      0.005000 CANFD   2 Rx 123  0 0 8 8 01 02 03 04 05 06 07 08 ...
//   End TriggerBlock
//
// Time stamps are seconds from the start of the measurement. Lines of other
// events (statistics, markers, "Start of measurement") carry no frame and
// are passed over; a frame line that is not well formed is an error.
#include "vexocan/log_formats.h"

#include <cctype>
#include <vector>

namespace vexocan {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool allDigits(std::string_view s, bool hex) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    return true;
}

// "12.345678": seconds with up to nine decimals, kept to the microsecond.
bool secondsToMicros(std::string_view s, uint64_t *micros) {
    const size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (!allDigits(whole, false) || whole.size() > 12 || (dot != std::string_view::npos && !allDigits(frac, false)) ||
        frac.size() > 9)
        return false;
    uint64_t sec = 0, us = 0;
    for (char c : whole) sec = sec * 10 + uint64_t(c - '0');
    for (size_t i = 0; i < 6; ++i) us = us * 10 + (i < frac.size() ? uint64_t(frac[i] - '0') : 0);
    *micros = sec * 1'000'000 + us;
    return true;
}

uint64_t numberOf(std::string_view s, bool hex) {
    uint64_t v = 0;
    for (char c : s) {
        const unsigned d = std::isdigit(static_cast<unsigned char>(c)) ? unsigned(c - '0')
                                                                      : unsigned(std::tolower(c) - 'a' + 10);
        v = v * (hex ? 16 : 10) + d;
        if (v > 0xFFFFFFFFull) return v;  // out of range whatever follows
    }
    return v;
}

}  // namespace

LogParse TextLogParser::parseAsc(std::string_view line, LogRecord *out, std::string *why) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) return LogParse::Skip;
    if (startsWithNoCase(line, "base ")) {
        const auto f = fields(line);
        if (f.size() < 2 || (f[1] != "hex" && f[1] != "dec")) {
            *why = "'base' must be followed by hex or dec";
            return LogParse::Error;
        }
        decimal_ = f[1] == "dec";
        return LogParse::Skip;
    }
    // Header, comments and the block's bounds; any line that does not begin
    // with a time stamp is one of them.
    if (!std::isdigit(static_cast<unsigned char>(line.front()))) return LogParse::Skip;
    const auto f = fields(line);
    uint64_t micros = 0;
    if (!secondsToMicros(f[0], &micros)) {
        *why = "time stamp '" + std::string(f[0]) + "' is not SECONDS.FRACTION";
        return LogParse::Error;
    }
    if (f.size() < 2) return LogParse::Skip;
    if (f[1] == "CANFD") {
        *why = "CAN FD frame";
        return LogParse::Unsupported;
    }
    if (!allDigits(f[1], false) || f.size() < 3) return LogParse::Skip;  // an event of another kind
    const uint64_t channel = numberOf(f[1], false);
    if (f[2] == "ErrorFrame") {
        *why = "error frame";
        return LogParse::Unsupported;
    }
    std::string_view id = f[2];
    const bool extended = !id.empty() && (id.back() == 'x' || id.back() == 'X');
    if (extended) id.remove_suffix(1);
    if (!allDigits(id, !decimal_)) return LogParse::Skip;  // "Statistic:" and other channel events
    if (channel == 0 || channel > 1000) {
        *why = "channel " + std::string(f[1]) + " is not a channel number from 1";
        return LogParse::Error;
    }
    if (f.size() < 5 || (f[3] != "Rx" && f[3] != "Tx") || (f[4] != "d" && f[4] != "r")) {
        *why = "expected 'CHANNEL ID Rx|Tx d|r DLC DATA...' after the time stamp";
        return LogParse::Error;
    }
    if (f[4] == "r") {
        *why = "remote frame";
        return LogParse::Unsupported;
    }
    const uint64_t value = numberOf(id, !decimal_);
    if (value > (extended ? kMaxExtId : kMaxStdId)) {
        *why = "identifier " + std::string(f[2]) + " out of range for " + (extended ? "29" : "11") +
               "-bit identifiers";
        return LogParse::Error;
    }
    if (f.size() < 6 || !allDigits(f[5], true) || f[5].size() > 2) {
        *why = "expected the length code after 'd'";
        return LogParse::Error;
    }
    const uint64_t dlc = numberOf(f[5], true);
    if (dlc > kMaxDataBytes) {
        *why = "length code " + std::string(f[5]) + " is above 8";
        return LogParse::Error;
    }
    if (f.size() < 6 + dlc) {
        *why = "length code " + std::to_string(dlc) + " but " + std::to_string(f.size() - 6) + " data bytes";
        return LogParse::Error;
    }
    LogRecord rec;
    rec.micros = micros;
    rec.iface = std::to_string(channel - 1);
    rec.frame.id = uint32_t(value) | (extended ? 0x20000000u : 0u);
    rec.frame.len = uint8_t(dlc);
    for (size_t i = 0; i < dlc; ++i) {
        const std::string_view b = f[6 + i];
        if (!allDigits(b, !decimal_) || numberOf(b, !decimal_) > 0xFF) {
            *why = "data byte '" + std::string(b) + "' is not a byte in " + (decimal_ ? "decimal" : "hex");
            return LogParse::Error;
        }
        rec.frame.data[i] = uint8_t(numberOf(b, !decimal_));
    }
    *out = rec;
    return LogParse::Record;
}

}  // namespace vexocan
