// python-can's CSV log (can.CSVWriter):
//
//   timestamp,arbitration_id,extended,remote,error,dlc,data
//   1798980018.826587,0x123,0,0,0,2,AQI=
//
// the identifier in hex, the flags 0 or 1, the data in base64. The file
// names no channel: its records have an empty interface.
#include "vexocan/log_formats.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace vexocan {

namespace {

constexpr std::string_view kHeader = "timestamp,arbitration_id,extended,remote,error,dlc,data";

std::vector<std::string_view> splitCommas(std::string_view line) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        const size_t comma = line.find(',', start);
        out.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with padding; false on anything else.
bool decodeBase64(std::string_view text, std::vector<uint8_t> *out) {
    if (text.size() % 4) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + size_t(k)];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad || (v[k] = base64Value(c)) < 0) {
                return false;
            }
        }
        const uint32_t word = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out->push_back(uint8_t(word >> 16));
        if (pad < 2) out->push_back(uint8_t(word >> 8));
        if (pad < 1) out->push_back(uint8_t(word));
    }
    return true;
}

bool flagOf(std::string_view s, bool *flag) {
    if (s != "0" && s != "1") return false;
    *flag = s == "1";
    return true;
}

}  // namespace

LogParse TextLogParser::parseCsv(std::string_view line, LogRecord *out, std::string *why) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) return LogParse::Skip;
    if (!sawHeader_) {
        if (line != kHeader) {
            *why = "expected python-can's CSV header '" + std::string(kHeader) + "'";
            return LogParse::Error;
        }
        sawHeader_ = true;
        return LogParse::Skip;
    }
    const auto f = splitCommas(line);
    if (f.size() != 7) {
        *why = "expected 7 comma-separated fields (" + std::string(kHeader) + "), not " + std::to_string(f.size());
        return LogParse::Error;
    }
    const std::string stamp(f[0]);
    char *end = nullptr;
    const double seconds = stamp.empty() ? -1 : std::strtod(stamp.c_str(), &end);
    if (stamp.empty() || *end || !std::isfinite(seconds) || seconds < 0 || seconds > 1e12) {
        *why = "time stamp '" + stamp + "' is not a number of seconds";
        return LogParse::Error;
    }
    bool extended = false, remote = false, error = false;
    if (!flagOf(f[2], &extended) || !flagOf(f[3], &remote) || !flagOf(f[4], &error)) {
        *why = "extended, remote and error must each be 0 or 1";
        return LogParse::Error;
    }
    if (error) {
        *why = "error frame";
        return LogParse::Unsupported;
    }
    if (remote) {
        *why = "remote frame";
        return LogParse::Unsupported;
    }
    const std::string_view idText = f[1];
    uint64_t id = 0;
    bool idOk = idText.size() > 2 && idText.size() <= 10 && idText.substr(0, 2) == "0x";
    for (size_t i = 2; idOk && i < idText.size(); ++i) {
        const char c = idText[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        idOk = d >= 0;
        id = id * 16 + uint64_t(d < 0 ? 0 : d);
    }
    if (!idOk || id > (extended ? kMaxExtId : kMaxStdId)) {
        *why = "arbitration_id '" + std::string(idText) + "' is not a " + (extended ? "29" : "11") +
               "-bit identifier in hex (0x123)";
        return LogParse::Error;
    }
    const std::string_view dlcText = f[5];
    if (dlcText.empty() || dlcText.size() > 2 || dlcText.find_first_not_of("0123456789") != std::string_view::npos) {
        *why = "dlc '" + std::string(dlcText) + "' is not a length";
        return LogParse::Error;
    }
    const unsigned dlc = unsigned(std::stoul(std::string(dlcText)));
    std::vector<uint8_t> data;
    if (!decodeBase64(f[6], &data)) {
        *why = "data '" + std::string(f[6]) + "' is not base64";
        return LogParse::Error;
    }
    if (dlc > kMaxDataBytes || data.size() > kMaxDataBytes) {
        *why = "CAN FD frame";
        return LogParse::Unsupported;
    }
    if (data.size() != dlc) {
        *why = "dlc " + std::to_string(dlc) + " but " + std::to_string(data.size()) + " data bytes";
        return LogParse::Error;
    }
    LogRecord rec;
    rec.micros = uint64_t(std::llround(seconds * 1e6));
    rec.frame.id = uint32_t(id) | (extended ? 0x20000000u : 0u);
    rec.frame.len = uint8_t(dlc);
    for (size_t i = 0; i < data.size(); ++i) rec.frame.data[i] = data[i];
    *out = rec;
    return LogParse::Record;
}

}  // namespace vexocan
