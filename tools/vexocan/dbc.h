// Signals from a DBC file: the database record, its reader, and the
// decoding and encoding of a frame's signals.
//
// What is read: messages (BO_), their signals (SG_) with either byte order,
// signed or unsigned, factor and offset, range, unit and receivers; simple
// multiplexing (one multiplexor "M", signals "mN"); value descriptions of a
// signal (VAL_) and named value tables (VAL_TABLE_); comments (CM_) of
// messages and signals; 32- and 64-bit floating-point signals
// (SIG_VALTYPE_). Every other statement (attributes, environment variables,
// signal groups ...) is skipped whole. Anything malformed inside a statement
// that is read fails the file, with the line and what was wrong.
//
// Identifiers are carried as the plug-in carries them: an 11-bit identifier
// as itself, a 29-bit one with flag bit 29 (a DBC file marks it with bit 31).
#ifndef VEXOCAN_DBC_H
#define VEXOCAN_DBC_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexocan::dbc {

enum class ByteOrder { Intel, Motorola };  // @1 little-endian, @0 big-endian
enum class ValueType { Integer, Float32, Float64 };

using ValueNames = std::map<int64_t, std::string>;

struct Signal {
    std::string name;
    unsigned start = 0;   // as the file gives it: the LSB (Intel) or MSB (Motorola)
    unsigned length = 1;  // bits, 1..64
    ByteOrder order = ByteOrder::Intel;
    bool isSigned = false;
    ValueType type = ValueType::Integer;
    double factor = 1;
    double offset = 0;
    double minimum = 0;
    double maximum = 0;
    std::string unit;
    bool isMultiplexor = false;
    std::optional<uint64_t> muxValue;  // present only when the multiplexor has this value
    ValueNames values;
    std::string comment;
};

struct Message {
    uint32_t id = 0;  // with the 29-bit flag
    std::string name;
    unsigned length = 0;  // bytes
    std::string sender;
    std::string comment;
    std::vector<Signal> signals;

    const Signal *signal(std::string_view name) const;
};

struct Database {
    std::vector<Message> messages;
    std::map<std::string, ValueNames, std::less<>> valueTables;

    const Message *byId(uint32_t id) const;
    const Message *byName(std::string_view name) const;
};

// Reads a whole file's text. On failure *why is "NAME:LINE: what is wrong".
std::optional<Database> parse(std::string_view text, std::string_view name, std::string *why);
// Reads the file at path; *why as above, or why it could not be read.
std::optional<Database> load(const std::string &path, std::string *why);

// --- frames ------------------------------------------------------------

struct Decoded {
    const Signal *signal = nullptr;
    uint64_t raw = 0;      // the bits as they stand in the frame
    double physical = 0;   // raw (sign-extended or as a float) * factor + offset
    const std::string *valueName = nullptr;  // the raw value's description, if any
};

// The signals a frame of len bytes carries: every signal that lies wholly in
// the data, and of the multiplexed ones only those of the multiplexor's
// present value. In the order of the file.
std::vector<Decoded> decode(const Message &m, const uint8_t *data, unsigned len);

// "Speed=88.5 km/h Gear=3 (Drive)": each signal with its unit or its value's name.
std::string formatSignals(const std::vector<Decoded> &signals);

// A physical value, or a name of the signal's value descriptions, as raw
// bits; false (and *why) when it is out of the signal's bit range.
bool rawOf(const Signal &s, std::string_view value, uint64_t *raw, std::string *why);

// Writes raw into data (m.length bytes) at the signal's place.
void put(const Signal &s, uint64_t raw, uint8_t *data);
// Reads the signal's raw bits; false when it does not lie wholly in len bytes.
bool get(const Signal &s, const uint8_t *data, unsigned len, uint64_t *raw);

}  // namespace vexocan::dbc

#endif
