#include "vexocan/log_formats.h"

#include <cctype>

namespace vexocan {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string logFormatName(LogFormat format) {
    switch (format) {
    case LogFormat::Compact: return "candump log";
    case LogFormat::Asc: return "ASC";
    case LogFormat::Csv: return "CSV";
    case LogFormat::Blf: return "BLF";
    }
    return "?";
}

std::optional<LogFormat> detectLogFormat(std::string_view head, std::string *why) {
    if (head.substr(0, 4) == "LOGG") return LogFormat::Blf;
    // The first line that is neither blank nor a '#' comment decides; a
    // candump log may begin with other lines, which its reader skips.
    bool sawLine = false, sawFrameLine = false;
    for (size_t pos = 0; pos < head.size();) {
        size_t end = head.find('\n', pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '(') sawFrameLine = true;
        if (sawLine) continue;
        sawLine = true;
        if (line.front() == '(') return LogFormat::Compact;
        if (startsWithNoCase(line, "timestamp,arbitration_id")) return LogFormat::Csv;
        for (std::string_view asc : {"date ", "base ", "// ", "begin triggerblock", "internal events logged",
                                     "no internal events logged"})
            if (startsWithNoCase(line, asc)) return LogFormat::Asc;
    }
    if (!sawLine || sawFrameLine) return LogFormat::Compact;
    if (why)
        *why = "not a log that replay reads (candump -L and vexocan dump -L logs, ASC, BLF, python-can's "
               "CSV); convert others with python-can (/usr/bin/python3 -m can.logconvert IN OUT.asc, for "
               "the formats python-can reads) or can-utils (asc2log)";
    return std::nullopt;
}

LogParse TextLogParser::parse(std::string_view line, LogRecord *out, std::string *why) {
    switch (format_) {
    case LogFormat::Asc: return parseAsc(line, out, why);
    case LogFormat::Csv: return parseCsv(line, out, why);
    case LogFormat::Compact:
    case LogFormat::Blf: break;
    }
    return parseLogLine(line, out, why);
}

}  // namespace vexocan
