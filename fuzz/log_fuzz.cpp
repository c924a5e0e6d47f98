// Arbitrary bytes as a log given to `vexocan replay`, one target per reader
// (VEXO_LOG_READER: 0 candump log, 1 ASC, 2 CSV, 3 BLF). A reader either
// gives records or says in one line what is wrong; every record is a frame
// the gateway carries (an 11-bit or 29-bit identifier in range, at most 8
// bytes), and a candump log line of it reads back to the same frame.
#include "vexocan/log_formats.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace vexocan;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkRecord(const LogRecord &rec) {
    check(rec.frame.len <= 8);
    if (rec.event) {
        check(isEvent(rec.frame.id));
    } else if (isExtended(rec.frame.id)) {
        check((rec.frame.id & ~0x20000000u) <= kMaxExtId);
    } else {
        check(rec.frame.id <= kMaxStdId);
    }
    // What replay -v prints of it reads back to the same frame.
    if (!rec.event) {
        LogRecord back;
        std::string why;
        check(parseLogLine(formatLogLine(rec.micros, "net1", rec.frame.toMsg()), &back, &why) == LogParse::Record);
        check(back.frame == rec.frame && back.micros == rec.micros);
    }
}

void checkWhy(LogParse kind, const std::string &why) {
    if (kind == LogParse::Error || kind == LogParse::Unsupported) {
        check(!why.empty());
        check(why.find('\n') == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::string why;
    detectLogFormat(bytes, &why);
#if VEXO_LOG_READER == 3
    std::vector<BlfRecord> records;
    if (!readBlf(bytes, &records, &why)) {
        check(!why.empty() && why.find('\n') == std::string::npos);
        return 0;
    }
    for (const auto &r : records) {
        checkWhy(r.kind, r.why);
        if (r.kind == LogParse::Record) checkRecord(r.record);
    }
#else
    constexpr LogFormat kFormats[] = {LogFormat::Compact, LogFormat::Asc, LogFormat::Csv};
    TextLogParser parser(kFormats[VEXO_LOG_READER]);
    for (size_t pos = 0; pos < bytes.size();) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        LogRecord rec;
        std::string lineWhy;
        const LogParse kind = parser.parse(bytes.substr(pos, end - pos), &rec, &lineWhy);
        checkWhy(kind, lineWhy);
        if (kind == LogParse::Record) checkRecord(rec);
        pos = end + 1;
    }
#endif
    return 0;
}
