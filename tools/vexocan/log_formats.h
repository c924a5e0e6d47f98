// The logs `vexocan replay` reads besides the compact log of frame_syntax.h:
// the ASC text log and the BLF binary log that python-can writes (can.Logger
// with a .asc or .blf name), and python-can's CSV. Each yields the records of
// the compact log (LogRecord), so that everything behind the reading is the
// same whatever the format.
//
// Interfaces: ASC and BLF number their channels from 1, and python-can
// writes its channel N (net1: 1) as N + 1; a record names its interface by
// python-can's number, the file's less one, so that a log of net1 replays to
// net1. CSV has no channel: its records have an empty interface.
#ifndef VEXOCAN_LOG_FORMATS_H
#define VEXOCAN_LOG_FORMATS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexocan/frame_syntax.h"

namespace vexocan {

enum class LogFormat { Compact, Asc, Csv, Blf };

// "candump log", "ASC", "CSV", "BLF".
std::string logFormatName(LogFormat format);

// The format of a log from its first bytes (the start of the file, at least
// its first line). nullopt when it is none that is read; *why then says
// which are and how to convert others.
std::optional<LogFormat> detectLogFormat(std::string_view head, std::string *why);

// Whether text begins with prefix, ignoring ASCII case (the formats'
// keywords: "Begin Triggerblock", "base hex").
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// Text logs, one line at a time: what earlier lines said (ASC's number base,
// CSV's header) is kept. Results as parseLogLine's.
class TextLogParser {
public:
    explicit TextLogParser(LogFormat format) : format_(format) {}
    LogParse parse(std::string_view line, LogRecord *out, std::string *why);

private:
    LogParse parseAsc(std::string_view line, LogRecord *out, std::string *why);
    LogParse parseCsv(std::string_view line, LogRecord *out, std::string *why);

    LogFormat format_;
    bool decimal_ = false;     // ASC "base dec"
    bool sawHeader_ = false;   // CSV's first line
};

// One object of a BLF file that carries a frame, in file order.
struct BlfRecord {
    LogParse kind = LogParse::Record;  // Record or Unsupported (why says what)
    LogRecord record;
    std::string why;
    uint64_t object = 0;  // 1-based, counting every object in the file
};

// Reads a whole BLF file. false with *why (naming the object or byte where
// it is malformed) when it cannot be read; objects of other kinds are
// passed over.
bool readBlf(std::string_view bytes, std::vector<BlfRecord> *out, std::string *why);

}  // namespace vexocan

#endif
