// The DBC reader: a tokenizer that knows strings and line numbers, and one
// function per statement that is read. Statements that are not read are
// skipped to their closing ';' (strings may hold one).
#include "vexocan/dbc.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexocan::dbc {

namespace {

constexpr uint32_t kDbcExtendedBit = 0x80000000u;
constexpr uint32_t kExtendedFlag = 0x20000000u;
constexpr uint32_t kMaxExtended = 0x1FFFFFFFu;

struct Token {
    enum Kind { Word, String, Punct, End } kind = End;
    std::string text;
    unsigned line = 0;
};

class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    // Throws ParseFailure on an unterminated string.
    Token next() {
        skipSpace();
        Token t;
        t.line = line_;
        if (i_ >= s_.size()) return t;
        const char c = s_[i_];
        if (c == '"') {
            ++i_;
            t.kind = Token::String;
            while (i_ < s_.size() && s_[i_] != '"') {
                if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                if (s_[i_] == '\n') ++line_;
                t.text += s_[i_++];
            }
            if (i_ >= s_.size()) fail(t.line, "a string is not closed");
            ++i_;
            return t;
        }
        if (isPunct(c)) {
            t.kind = Token::Punct;
            t.text = c;
            ++i_;
            return t;
        }
        t.kind = Token::Word;
        while (i_ < s_.size() && !isSpace(s_[i_]) && !isPunct(s_[i_]) && s_[i_] != '"') t.text += s_[i_++];
        return t;
    }

    [[noreturn]] static void fail(unsigned line, std::string what);

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
    static bool isPunct(char c) {
        return c == ':' || c == '|' || c == '@' || c == '(' || c == ')' || c == ',' || c == '[' || c == ']' ||
               c == ';';
    }
    void skipSpace() {
        for (;;) {
            while (i_ < s_.size() && isSpace(s_[i_])) {
                if (s_[i_] == '\n') ++line_;
                ++i_;
            }
            // "//" comments are not part of the format, but editors and
            // generators leave them; they run to the end of the line.
            if (i_ + 1 < s_.size() && s_[i_] == '/' && s_[i_ + 1] == '/') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
                continue;
            }
            return;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
    unsigned line_ = 1;
};

struct ParseFailure {
    unsigned line;
    std::string what;
};

void Lexer::fail(unsigned line, std::string what) { throw ParseFailure{line, std::move(what)}; }

// A one-token look-ahead over the lexer.
class Reader {
public:
    explicit Reader(std::string_view text) : lex_(text) { cur_ = lex_.next(); }

    const Token &peek() const { return cur_; }
    Token take() {
        Token t = std::move(cur_);
        cur_ = lex_.next();
        return t;
    }
    bool atEnd() const { return cur_.kind == Token::End; }
    bool peekPunct(char c) const { return cur_.kind == Token::Punct && cur_.text.size() == 1 && cur_.text[0] == c; }

    void expect(char c, const char *where) {
        if (!peekPunct(c)) fail(std::string("expected '") + c + "' " + where + ", found " + describe(cur_));
        take();
    }
    std::string word(const char *what) {
        if (cur_.kind != Token::Word) fail(std::string("expected ") + what + ", found " + describe(cur_));
        return take().text;
    }
    std::string string(const char *what) {
        if (cur_.kind != Token::String) fail(std::string("expected ") + what + " in quotes, found " + describe(cur_));
        return take().text;
    }
    double number(const char *what) {
        const unsigned line = cur_.line;
        const std::string w = word(what);
        errno = 0;
        char *end = nullptr;
        const double v = std::strtod(w.c_str(), &end);
        if (end == w.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
            fail(line, std::string(what) + " '" + w + "' is not a number");
        return v;
    }
    uint64_t unsignedNumber(const char *what, uint64_t max) {
        const unsigned line = cur_.line;
        const std::string w = word(what);
        errno = 0;
        char *end = nullptr;
        const unsigned long long v = std::strtoull(w.c_str(), &end, 10);
        if (w[0] == '-' || w[0] == '+' || end == w.c_str() || *end != '\0' || errno == ERANGE || v > max)
            fail(line, std::string(what) + " '" + w + "' is not a whole number up to " + std::to_string(max));
        return v;
    }
    int64_t signedNumber(const char *what) {
        const unsigned line = cur_.line;
        const std::string w = word(what);
        errno = 0;
        char *end = nullptr;
        const long long v = std::strtoll(w.c_str(), &end, 10);
        if (end == w.c_str() || *end != '\0' || errno == ERANGE)
            fail(line, std::string(what) + " '" + w + "' is not a whole number");
        return v;
    }
    // Skips to the ';' that closes the statement, and past it.
    void skipStatement() {
        while (!atEnd() && !peekPunct(';')) take();
        if (!atEnd()) take();
    }

    [[noreturn]] void fail(std::string what) const { Lexer::fail(cur_.line, std::move(what)); }
    [[noreturn]] static void fail(unsigned line, std::string what) { Lexer::fail(line, std::move(what)); }

    static std::string describe(const Token &t) {
        switch (t.kind) {
        case Token::End: return "the end of the file";
        case Token::String: return "a string";
        default: return "'" + t.text + "'";
        }
    }

private:
    Lexer lex_;
    Token cur_;
};

uint32_t messageId(Reader &r) {
    const unsigned line = r.peek().line;
    const uint64_t raw = r.unsignedNumber("message identifier", 0xFFFFFFFFu);
    if (raw & kDbcExtendedBit) {
        const uint64_t id = raw & ~uint64_t(kDbcExtendedBit);
        if (id > kMaxExtended) Reader::fail(line, "29-bit identifier " + std::to_string(id) + " is too large");
        return kExtendedFlag | uint32_t(id);
    }
    if (raw > 0x7FF) Reader::fail(line, "11-bit identifier " + std::to_string(raw) + " is above 0x7FF");
    return uint32_t(raw);
}

// "M", "m3" (or "m3M", which names a multiplexed multiplexor: taken as "m3").
void readMuxIndicator(const std::string &w, unsigned line, Signal *s) {
    if (w == "M") {
        s->isMultiplexor = true;
        return;
    }
    size_t n = 1;
    while (n < w.size() && w[n] >= '0' && w[n] <= '9') ++n;
    if (w.size() < 2 || w[0] != 'm' || n == 1 || (n != w.size() && !(n + 1 == w.size() && w[n] == 'M')))
        Reader::fail(line, "'" + w + "' is not a multiplexer indicator (M or mN)");
    s->muxValue = std::strtoull(w.substr(1, n - 1).c_str(), nullptr, 10);
}

// SG_ name [M|mN] : start|length@order sign (factor,offset) [min|max] "unit" receivers
Signal readSignal(Reader &r) {
    Signal s;
    s.name = r.word("a signal name");
    if (!r.peekPunct(':')) {
        const unsigned line = r.peek().line;
        readMuxIndicator(r.word("a multiplexer indicator"), line, &s);
    }
    r.expect(':', "after the signal's name");
    const unsigned line = r.peek().line;
    s.start = unsigned(r.unsignedNumber("start bit", 511));
    r.expect('|', "between start bit and length");
    s.length = unsigned(r.unsignedNumber("signal length", 64));
    if (s.length == 0) Reader::fail(line, "signal " + s.name + " has length 0");
    r.expect('@', "before the byte order");
    const std::string os = r.word("byte order and sign (1+, 0-, ...)");
    if (os.size() != 2 || (os[0] != '0' && os[0] != '1') || (os[1] != '+' && os[1] != '-'))
        Reader::fail(line, "'" + os + "' is not a byte order and sign (0+, 0-, 1+ or 1-)");
    s.order = os[0] == '1' ? ByteOrder::Intel : ByteOrder::Motorola;
    s.isSigned = os[1] == '-';
    r.expect('(', "before the factor");
    s.factor = r.number("factor");
    r.expect(',', "between factor and offset");
    s.offset = r.number("offset");
    r.expect(')', "after the offset");
    r.expect('[', "before the range");
    s.minimum = r.number("minimum");
    r.expect('|', "between minimum and maximum");
    s.maximum = r.number("maximum");
    r.expect(']', "after the range");
    s.unit = r.string("the unit");
    // Receivers: names separated by commas, on the signal's line.
    const unsigned unitLine = line;
    while (r.peek().kind == Token::Word && r.peek().line >= unitLine && r.peek().text != "SG_" &&
           r.peek().text != "BO_") {
        r.take();
        if (!r.peekPunct(',')) break;
        r.take();
    }
    // Its bits must lie in the largest frame a file may describe.
    static const uint8_t none[64] = {};
    uint64_t raw = 0;
    if (!get(s, none, 64, &raw)) Reader::fail(line, "signal " + s.name + " does not fit in 64 bytes");
    return s;
}

// BO_ id name : length sender, then its SG_ lines.
void readMessage(Reader &r, Database *db) {
    const unsigned line = r.peek().line;
    Message m;
    m.id = messageId(r);
    m.name = r.word("a message name");
    r.expect(':', "after the message's name");
    m.length = unsigned(r.unsignedNumber("message length", 64));
    m.sender = r.word("the sending node");
    while (r.peek().kind == Token::Word && r.peek().text == "SG_") {
        r.take();
        Signal s = readSignal(r);
        if (m.signal(s.name)) Reader::fail(line, "message " + m.name + " has two signals named " + s.name);
        m.signals.push_back(std::move(s));
    }
    bool muxed = false, muxor = false;
    for (const auto &s : m.signals) {
        muxed |= s.muxValue.has_value();
        if (s.isMultiplexor) {
            if (muxor) Reader::fail(line, "message " + m.name + " has more than one multiplexor");
            muxor = true;
        }
    }
    if (muxed && !muxor) Reader::fail(line, "message " + m.name + " has multiplexed signals but no multiplexor");
    // A file that defines a message twice keeps the first, as other readers do;
    // the "VECTOR__INDEPENDENT_SIG_MSG" pseudo-message holds unplaced signals.
    if (!db->byId(m.id) && m.name != "VECTOR__INDEPENDENT_SIG_MSG") db->messages.push_back(std::move(m));
}

ValueNames readValuePairs(Reader &r) {
    ValueNames names;
    while (!r.atEnd() && !r.peekPunct(';')) {
        const int64_t v = r.signedNumber("a value");
        names[v] = r.string("the value's description");
    }
    r.expect(';', "at the end of the value descriptions");
    return names;
}

Message *messageById(Database *db, uint32_t id) {
    for (auto &m : db->messages)
        if (m.id == id) return &m;
    return nullptr;
}

Signal *signalOf(Database *db, uint32_t id, const std::string &name) {
    Message *m = messageById(db, id);
    if (!m) return nullptr;
    for (auto &s : m->signals)
        if (s.name == name) return &s;
    return nullptr;
}

// VAL_ id signal pairs ; (or VAL_ of an environment variable: skipped).
void readSignalValues(Reader &r, Database *db) {
    if (r.peek().kind != Token::Word || r.peek().text.empty() ||
        !(r.peek().text[0] >= '0' && r.peek().text[0] <= '9')) {
        r.skipStatement();
        return;
    }
    const uint32_t id = messageId(r);
    const std::string name = r.word("a signal name");
    ValueNames names = readValuePairs(r);
    if (Signal *s = signalOf(db, id, name)) s->values = std::move(names);
}

// CM_ [BU_ node | BO_ id | SG_ id signal | EV_ name] "text" ;
void readComment(Reader &r, Database *db) {
    if (r.peek().kind == Token::String) {
        r.take();
        r.expect(';', "after the comment");
        return;
    }
    const std::string what = r.word("what the comment is of");
    if (what == "BO_") {
        const uint32_t id = messageId(r);
        const std::string text = r.string("the comment");
        if (Message *m = messageById(db, id)) m->comment = text;
    } else if (what == "SG_") {
        const uint32_t id = messageId(r);
        const std::string name = r.word("a signal name");
        const std::string text = r.string("the comment");
        if (Signal *s = signalOf(db, id, name)) s->comment = text;
    } else {
        r.skipStatement();
        return;
    }
    r.expect(';', "after the comment");
}

// SIG_VALTYPE_ id signal : 1|2 ;
void readValueType(Reader &r, Database *db) {
    const unsigned line = r.peek().line;
    const uint32_t id = messageId(r);
    const std::string name = r.word("a signal name");
    if (r.peekPunct(':')) r.take();
    const uint64_t t = r.unsignedNumber("the value type", 3);
    r.expect(';', "after the value type");
    Signal *s = signalOf(db, id, name);
    if (!s) return;
    if (t == 1 && s->length != 32) Reader::fail(line, "signal " + name + " is a 32-bit float but has " +
                                                          std::to_string(s->length) + " bits");
    if (t == 2 && s->length != 64) Reader::fail(line, "signal " + name + " is a 64-bit float but has " +
                                                          std::to_string(s->length) + " bits");
    s->type = t == 1 ? ValueType::Float32 : t == 2 ? ValueType::Float64 : ValueType::Integer;
}

void readStatements(Reader &r, Database *db) {
    while (!r.atEnd()) {
        const Token t = r.peek();
        if (t.kind != Token::Word) r.fail("expected a keyword, found " + Reader::describe(t));
        r.take();
        if (t.text == "VERSION") {
            r.string("the version");
        } else if (t.text == "NS_") {
            // The list of new symbols runs to BS_, and holds keywords.
            while (!r.atEnd() && !(r.peek().kind == Token::Word && r.peek().text == "BS_")) r.take();
        } else if (t.text == "BS_") {
            r.expect(':', "after BS_");
            while (!r.atEnd() && r.peek().line == t.line) r.take();
        } else if (t.text == "BU_") {
            r.expect(':', "after BU_");
            while (r.peek().kind == Token::Word && r.peek().line == t.line) r.take();
        } else if (t.text == "BO_") {
            readMessage(r, db);
        } else if (t.text == "VAL_TABLE_") {
            const std::string name = r.word("a value table's name");
            db->valueTables[name] = readValuePairs(r);
        } else if (t.text == "VAL_") {
            readSignalValues(r, db);
        } else if (t.text == "CM_") {
            readComment(r, db);
        } else if (t.text == "SIG_VALTYPE_") {
            readValueType(r, db);
        } else if (t.text == "SG_") {
            Reader::fail(t.line, "signal outside a message (SG_ must follow its BO_)");
        } else {
            r.skipStatement();
        }
    }
}

}  // namespace

const Signal *Message::signal(std::string_view n) const {
    for (const auto &s : signals)
        if (s.name == n) return &s;
    return nullptr;
}

const Message *Database::byId(uint32_t id) const {
    for (const auto &m : messages)
        if (m.id == id) return &m;
    return nullptr;
}

const Message *Database::byName(std::string_view n) const {
    for (const auto &m : messages)
        if (m.name == n) return &m;
    return nullptr;
}

std::optional<Database> parse(std::string_view text, std::string_view name, std::string *why) {
    Database db;
    try {
        Reader r(text);
        readStatements(r, &db);
    } catch (const ParseFailure &f) {
        if (why) *why = std::string(name) + ":" + std::to_string(f.line) + ": " + f.what;
        return std::nullopt;
    }
    return db;
}

std::optional<Database> load(const std::string &path, std::string *why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (why) *why = path + ": cannot be read";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path, why);
}

}  // namespace vexocan::dbc
