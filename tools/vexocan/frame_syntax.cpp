/*
 * Converts CAN messages between their text forms and the plug-in's identifier layout, in which
 * flag bits tell 29-bit identifiers and events from 11-bit ones. parseFrame() splits at '#' and
 * hands the halves to parseFrameId() and parseData(); parseLogLine() takes a log line apart and
 * passes its frame field to parseFrame(). The formatters for frames and lines build on formatId(),
 * and formatLogLine() writes events in the form parseLogLine() reads back. Nothing is kept between
 * calls: parsers report failure through their return value and, when why is not null, put the
 * reason there.
 */
#include "vexocan/frame_syntax.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vexocan {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool allHex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (hexValue(c) < 0) return false;
    return true;
}

uint64_t hexNumber(std::string_view s) {  // caller checked allHex, <= 16 digits
    uint64_t v = 0;
    for (char c : s) v = v << 4 | uint64_t(hexValue(c));
    return v;
}

bool allDecimal(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= 0x20 && c < 0x7F) out += c;
        else {
            char buf[8];
            // The uint8_t cast stops sign extension where char is signed: byte E9 prints as \xE9,
            // not as \xFFFFFFE9 cut off by the buffer.
            std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(uint8_t(c)));
            out += buf;
        }
    }
    return out;
}

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// The identifier part of a frame: 3 digits 11-bit, 8 digits 29-bit.
bool parseFrameId(std::string_view s, uint32_t *id, std::string *why) {
    if (s.empty()) return fail(why, "missing identifier before '#'");
    if (!allHex(s)) return fail(why, "identifier '" + printable(s) + "' is not hexadecimal");
    // The digit count alone picks the class: "123" is 11-bit, "00000123" the 29-bit identifier
    // with the same value. Three digits reach FFF, so the range still needs a check.
    if (s.size() == 3) {
        const uint64_t v = hexNumber(s);
        if (v > kMaxStdId)
            return fail(why, "11-bit identifier " + std::string(s) +
                                 " is out of range (at most 7FF; write 8 digits for 29-bit)");
        *id = uint32_t(v);
        return true;
    }
    if (s.size() == 8) {
        const uint64_t v = hexNumber(s);
        // Eight digits can hold 32 bits; a larger value would run into the bits that carry the
        // flags.
        if (v > kMaxExtId)
            return fail(why, "29-bit identifier " + std::string(s) +
                                 " is out of range (at most 1FFFFFFF)");
        *id = VEXO_ID_EXT_FLAG | uint32_t(v);
        return true;
    }
    return fail(why, "identifier '" + std::string(s) +
                         "' must have 3 hex digits (11-bit) or 8 (29-bit)");
}

// Fills f->data and f->len as it goes, so after a failure f holds the bytes read so far and must
// be dropped, as parseFrame() does.
bool parseData(std::string_view s, Frame *f, std::string *why) {
    size_t i = 0;
    f->len = 0;
    while (i < s.size()) {
        if (s[i] == '.') {
            // As cansend: a dot may come before any byte and at the end,
            // never two in a row.
            if (i + 1 < s.size() && s[i + 1] == '.')
                return fail(why, "misplaced '.' in data '" + printable(s) + "'");
            ++i;
            continue;
        }
        // The length test comes first and keeps s[i + 1] inside the text. It also refuses a lone
        // last digit: "112" fails at the 2.
        if (i + 1 >= s.size() || hexValue(s[i]) < 0 || hexValue(s[i + 1]) < 0) {
            if (s[i] == 'R' || s[i] == 'r')
                return fail(why, "remote frames ('R') are not supported");
            return fail(why, "bad hex in data '" + printable(s) +
                                 "' (two hex digits per byte, optionally separated by '.')");
        }
        // Checked before the write, so a ninth byte is refused instead of stored past the eighth.
        if (f->len == kMaxDataBytes)
            return fail(why, "too many data bytes in '" + printable(s) + "' (at most 8)");
        f->data[f->len++] = uint8_t(hexValue(s[i]) << 4 | hexValue(s[i + 1]));
        i += 2;
    }
    return true;
}

}  // namespace

CanMsg Frame::toMsg() const {
    CanMsg m{};
    m.id = id;
    m.len = len;
    // Copies the whole array, whatever len says, so data must be at least as large as m.data.
    std::memcpy(m.data, data.data(), sizeof m.data);
    return m;
}

bool isExtended(uint32_t id) { return (id & 0x60000000u) == VEXO_ID_EXT_FLAG; }
bool isEvent(uint32_t id) { return (id & 0xFFFFFF00u) == VEXO_ID_EVENT_BASE; }

// "123#11.22" gives identifier 123 and two bytes; "123#" is a valid frame of length 0, which
// DumpFilter relies on to parse bare identifiers.
std::optional<Frame> parseFrame(std::string_view text, std::string *why) {
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) {
        fail(why, "'" + printable(text) + "' is not ID#DATA");
        return std::nullopt;
    }
    Frame f;
    if (!parseFrameId(text.substr(0, hash), &f.id, why)) return std::nullopt;
    const std::string_view data = text.substr(hash + 1);
    if (!data.empty() && data[0] == '#') {
        fail(why, "CAN FD frames ('##') are not supported");
        return std::nullopt;
    }
    if (!parseData(data, &f, why)) return std::nullopt;
    return f;
}

std::string formatId(uint32_t id) {
    char buf[16];
    // 11-bit values carry no flag and are recognised by size alone. A 29-bit one loses its flag
    // here but prints eight digits, so parseFrameId() reads the same class back.
    if (id <= kMaxStdId) std::snprintf(buf, sizeof buf, "%03" PRIX32, id);
    else if (isEvent(id)) std::snprintf(buf, sizeof buf, "ev:%" PRIu32, id & 0xFFu);
    else if (isExtended(id)) std::snprintf(buf, sizeof buf, "%08" PRIX32, id & kMaxExtId);
    else std::snprintf(buf, sizeof buf, "%08" PRIX32, id);
    return buf;
}

std::string formatFrame(uint32_t id, uint8_t len, const uint8_t *data) {
    std::string s = formatId(id);
    s += '#';
    // len carries flag bits beside the length, so it is masked, then capped to keep the loop
    // within eight bytes of data.
    const unsigned n = std::min<unsigned>(len & VEXO_LEN_DLC_MASK, kMaxDataBytes);
    char buf[4];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        s += buf;
    }
    return s;
}

std::string formatSeconds(uint64_t micros) {
    char buf[32];
    // The zero padding keeps the fraction's value: 1000005 gives 1.000005, not 1.5.
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, micros / 1000000, micros % 1000000);
    return buf;
}

std::string formatLogLine(uint64_t micros, std::string_view iface, const CanMsg &msg) {
    std::string s = "(";
    s += formatSeconds(micros);
    s += ") ";
    s += iface;
    s += ' ';
    if (isEvent(msg.id)) {
        // s already ends in the blank after the interface, so the suffix goes in one place before
        // the end. The event number then prints like an 11-bit identifier: event 5 becomes 005.
        s.insert(s.size() - 1, kEventIfaceSuffix);
        s += formatFrame(msg.id & 0xFFu, msg.len, msg.data);
    } else {
        s += formatFrame(msg.id, msg.len, msg.data);
    }
    return s;
}

namespace {

// The frames of the format that the gateway cannot send, named; empty for
// anything else (which parseFrame then judges).
std::string unsupportedKind(std::string_view frame) {
    const size_t hash = frame.find('#');
    if (hash == std::string_view::npos) return "";
    const std::string_view id = frame.substr(0, hash), data = frame.substr(hash + 1);
    if (!data.empty() && data[0] == '#') return "CAN FD frame";
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) return "remote frame";
    // Error frames carry the error flag (0x20000000) in an 8-digit identifier.
    if (id.size() == 8 && allHex(id) && (hexNumber(id) & 0xE0000000u) == 0x20000000u)
        return "error frame";
    // A0000001 also lands here, since another of the top three bits is set besides the error flag;
    // parseFrame() then refuses it as out of range.
    return "";
}

}  // namespace

LogParse parseLogLine(std::string_view line, LogRecord *out, std::string *why) {
    // As lenient as the players about what cannot change a frame: trailing
    // white space, runs of blanks between the fields, fewer than six
    // decimals in the time stamp.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    // Skip is for lines that are not records at all, such as blank ones; a line that starts with
    // '(' is held to the format from here on.
    if (line.empty() || line[0] != '(') return LogParse::Skip;
    const size_t close = line.find(')');
    if (close == std::string_view::npos) {
        fail(why, "missing ')' after the time stamp");
        return LogParse::Error;
    }
    const std::string_view stamp = line.substr(1, close - 1);
    const size_t dot = stamp.find('.');
    const size_t decimals = dot == std::string_view::npos ? 0 : stamp.size() - dot - 1;
    // At most 12 digits of seconds are let through, which keeps seconds * 1000000 below 10^18 and
    // so inside 64 bits.
    if (dot == std::string_view::npos || dot == 0 || !allDecimal(stamp.substr(0, dot)) || decimals < 1 ||
        decimals > 6 || !allDecimal(stamp.substr(dot + 1)) || dot > 12) {
        fail(why, "time stamp '" + printable(stamp) + "' is not SECONDS.MICROSECONDS (one to six decimals)");
        return LogParse::Error;
    }
    uint64_t seconds = 0, micros = 0;
    for (char c : stamp.substr(0, dot)) seconds = seconds * 10 + uint64_t(c - '0');
    for (char c : stamp.substr(dot + 1)) micros = micros * 10 + uint64_t(c - '0');
    // Scales short fractions to microseconds: the 5 of "1.5" is multiplied by ten five times and
    // becomes 500000.
    for (size_t i = decimals; i < 6; ++i) micros *= 10;

    std::string_view rest = line.substr(close + 1);
    auto skipBlanks = [&] {
        size_t n = 0;
        while (n < rest.size() && blank(rest[n])) ++n;
        rest.remove_prefix(n);
        return n;
    };
    // skipBlanks() and field() both consume rest, so the calls below have to stay in the order of
    // the fields.
    auto field = [&] {
        size_t n = 0;
        while (n < rest.size() && !blank(rest[n])) ++n;
        std::string_view f = rest.substr(0, n);
        rest.remove_prefix(n);
        return f;
    };
    if (skipBlanks() == 0) {
        fail(why, "expected ' IFACE ID#DATA' after the time stamp");
        return LogParse::Error;
    }
    const std::string_view iface = field();
    if (skipBlanks() == 0 || rest.empty()) {
        fail(why, "expected 'IFACE ID#DATA' after the time stamp");
        return LogParse::Error;
    }
    // Players accept trailing annotations after the frame (e.g. " R" or " T").
    std::string_view frame = field();
    LogRecord rec;
    rec.micros = seconds * 1000000 + micros;
    rec.iface = std::string(iface);
    // Asked before parseFrame(), which would refuse these frames too, but as Error; Unsupported
    // lets the caller tell them from malformed lines.
    if (std::string kind = unsupportedKind(frame); !kind.empty()) {
        fail(why, kind);
        return LogParse::Unsupported;
    }
    auto f = parseFrame(frame, why);
    if (!f) return LogParse::Error;
    rec.frame = *f;
    const std::string_view suffix = kEventIfaceSuffix;
    if (rec.iface.size() > suffix.size() &&
        std::string_view(rec.iface).substr(rec.iface.size() - suffix.size()) == suffix) {
        if (isExtended(rec.frame.id) || rec.frame.id > kMaxEvent) {
            fail(why, "event number " + formatId(rec.frame.id) + " on " + rec.iface +
                          " is out of range (at most 0FF)");
            return LogParse::Error;
        }
        rec.event = true;
        rec.iface.resize(rec.iface.size() - suffix.size());
        // Undoes formatLogLine(): 005 on the suffixed interface becomes the event base plus 5, the
        // identifier the plug-in uses.
        rec.frame.id += VEXO_ID_EVENT_BASE;
    }
    // *out changes only for a Record, so after other results it still holds its old content.
    if (out) *out = std::move(rec);
    return LogParse::Record;
}

std::string formatDumpLine(std::string_view timePrefix, std::string_view iface, const CanMsgT &msg) {
    std::string s(timePrefix);
    s += "  ";
    s += iface;
    s += "  ";
    s += formatId(msg.id);
    const unsigned dlc = msg.len & VEXO_LEN_DLC_MASK;
    char buf[16];
    // The length is shown as received, even above 8, while the bytes printed below stop at
    // kMaxDataBytes.
    std::snprintf(buf, sizeof buf, "   [%u]", dlc);
    s += buf;
    const unsigned n = std::min<unsigned>(dlc, kMaxDataBytes);
    if (n) s += ' ';
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, " %02X", msg.data[i]);
        s += buf;
    }
    std::string markers;
    auto mark = [&](const std::string &m) {
        markers += markers.empty() ? "   " : " ";
        markers += m;
    };
    if (isEvent(msg.id)) mark("event");
    if (!isEvent(msg.id) && (msg.len & VEXO_LEN_ECHO)) mark("echo");
    if (!isEvent(msg.id) && (msg.len & VEXO_LEN_FLAG)) mark("flag");
    if (msg.lost) mark("lost=" + std::to_string(msg.lost));
    return s + markers;
}

std::optional<IdRange> parseIdSelection(std::string_view text, std::string *why) {
    if (text == "all11") return IdRange{0, int32_t(kMaxStdId)};
    if (text == "all29") return IdRange{int32_t(VEXO_ID_EXT_FLAG), int32_t(VEXO_ID_EXT_FLAG)};
    // Checks an 8-digit identifier in full, then reduces it to the group's value, so "12345678"
    // and "10000000-1FFFFFFF" give the same range as "all29". DumpFilter needs the exact values
    // and therefore calls this function for events only.
    auto single = [&](std::string_view s, uint32_t *id) {
        if (s.size() == 8) {
            // The gateway filters 29-bit identifiers as one group.
            if (!parseFrameId(s, id, why)) return false;
            *id = VEXO_ID_EXT_FLAG;
            return true;
        }
        return parseFrameId(s, id, why);
    };
    if (text.rfind("ev:", 0) == 0) {
        const std::string_view nums = text.substr(3);
        const size_t dash = nums.find('-');
        uint64_t a = 0, b = 0;
        // The comma expression makes a single number its own end: "ev:5" gives a = b = 5, so one
        // range check serves both forms.
        const bool ok = dash == std::string_view::npos
                            ? parseNumber(nums, kMaxEvent, &a) && (b = a, true)
                            : parseNumber(nums.substr(0, dash), kMaxEvent, &a) &&
                                  parseNumber(nums.substr(dash + 1), kMaxEvent, &b);
        if (!ok || a > b) {
            fail(why, "event selection '" + printable(text) + "' must be ev:N or ev:N-M with 0 <= N <= M <= 255");
            return std::nullopt;
        }
        return IdRange{int32_t(VEXO_ID_EVENT_BASE + a), int32_t(VEXO_ID_EVENT_BASE + b)};
    }
    const size_t dash = text.find('-');
    uint32_t first = 0, last = 0;
    if (dash == std::string_view::npos) {
        if (!single(text, &first)) return std::nullopt;
        return IdRange{int32_t(first), int32_t(first)};
    }
    if (!single(text.substr(0, dash), &first) || !single(text.substr(dash + 1), &last))
        return std::nullopt;
    // Has to precede the order test: the flag makes a 29-bit value larger than an 11-bit one, so
    // "123-00000100" would pass as ascending.
    if (isExtended(first) != isExtended(last)) {
        fail(why, "range '" + printable(text) + "' mixes 11-bit and 29-bit identifiers");
        return std::nullopt;
    }
    if (first > last) {
        fail(why, "range '" + printable(text) + "' is given backwards");
        return std::nullopt;
    }
    return IdRange{int32_t(first), int32_t(last)};
}

}  // namespace vexocan
