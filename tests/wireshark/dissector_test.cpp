// The Lua dissector (tools/wireshark/vexocan.lua) run by tshark over captures
// that the simulator wrote of conversations whose every byte the test chose
// or knows: the decoded fields are checked against what was sent, message by
// message and per direction.
#include "support/cmd_request.h"
#include "gwsim/gwsim.h"
#include "gwsim/raw_client.h"
#include "tools/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vexo::tooltest::Child;
using vexo::tooltest::RunResult;
using vexo::tooltest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

// The limit for each single wait on the gateway or the client; it is reached only when something
// fails.
constexpr auto kWait = 5000ms;
const std::string kTshark = "/usr/bin/tshark";

std::string luaPath() { return std::string(VEXO_SOURCE_DIR) + "/tools/wireshark/vexocan.lua"; }

// Writes the high byte first, over bytes that must already exist: 0x0C05 becomes 0C 05.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v >> 16));
    put16(b, at + 2, uint16_t(v));
}
Bytes be32(uint32_t v) {
    Bytes b(4);
    put32(b, 0, v);
    return b;
}

// The arguments are the transaction number, the command code and the payload; the header around
// them comes from the helper shared with other tests.
Bytes request(uint32_t txn, uint32_t code, const Bytes& payload = {}) {
    return vexo::test::cmdRequest(txn, code, payload);
}

// The part that the three transmit layouts share: 36 bytes, zero where nothing is written, with
// the magic at 0, the identifier word at 4 and the kind at 8.
Bytes ctxm(uint32_t word, uint8_t kind) {
    Bytes b(36, 0);
    std::memcpy(b.data(), "CTXM", 4);
    put32(b, 4, word);
    b[8] = kind;
    return b;
}

// Kinds 0 and 15: id is 0..0x7FF or 0x20000000 | 29-bit identifier.
Bytes txData(uint32_t id, uint8_t len, const Bytes& data, uint16_t handle) {
    const bool ext = (id & 0x20000000u) != 0;
    Bytes b = ctxm(id, ext ? 15 : 0);
    // A 29-bit identifier is split over two places: 0x3ABCDEF0 puts 0x3ABC here and 0xDEF0 at
    // offset 24. An 11-bit one fits here whole.
    put16(b, 10, uint16_t(ext ? id >> 16 : id));
    b[13] = len;
    // The data field runs from 14 to 21, so data may hold at most 8 bytes; the handle follows at
    // 22.
    std::copy(data.begin(), data.end(), b.begin() + 14);
    put16(b, 22, handle);
    if (ext) put16(b, 24, uint16_t(id));
    return b;
}

// Kinds 13 and 10: the data as a little-endian sender writes it, pairs swapped.
Bytes txEvent(unsigned n, uint8_t len, const Bytes& data, uint16_t handle) {
    // Event numbers below 128 are sent as kind 13, the others as kind 10: event 5 becomes word
    // 0x40000005 and kind 13, event 133 becomes 0x40000085 and kind 10.
    Bytes b = ctxm(0x40000000u + n, n < 128 ? 13 : 10);
    put16(b, 10, uint16_t(n));
    b[13] = len;
    // i ^ 1 exchanges the two bytes of each pair, so 01 02 03 04 goes out as 02 01 04 03. The
    // dissector has to undo this to show the data in order.
    for (size_t i = 0; i < data.size(); ++i) b[14 + (i ^ 1)] = data[i];
    put16(b, 22, handle);
    return b;
}

// Kind 64 (0x41000000..0x41FFFFFF).
Bytes txUnconfirmed(uint32_t id, uint8_t len, const Bytes& data, uint16_t handle) {
    Bytes b = ctxm(id, 64);
    // 0x41000010 is stored as 0x4100 here and 0x0010 at offset 12, which takes the place where the
    // other layouts have the length. The length therefore moves to 22 and the handle to 26.
    put16(b, 10, uint16_t(id >> 16));
    put16(b, 12, uint16_t(id));
    std::copy(data.begin(), data.end(), b.begin() + 14);
    put16(b, 22, len);
    put16(b, 26, handle);
    return b;
}

// Joins messages into one buffer, so that a single send can carry them in one segment.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One expected message: its direction and the fields that must hold these values.
struct Expected {
    // Shown with a failure, to tell which message of the conversation went wrong.
    std::string what;
    bool fromGateway;
    Fields fields;
};

// One message as tshark decoded it.
struct Decoded {
    bool fromGateway;
    Fields fields;
};

// Turns the nested JSON of a layer into one flat map. Emplace keeps the first value when a name
// occurs again, and values that are neither strings, objects nor arrays are dropped.
void flatten(const nlohmann::json& j, Fields& out) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it->is_object()) flatten(*it, out);
        else if (it->is_array())
            for (const auto& e : *it) {
                if (e.is_object()) flatten(e, out);
                else if (e.is_string()) out.emplace(it.key(), e.get<std::string>());
            }
        else if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
    }
}

// A layer that is one object, or an array of objects when a packet holds it more than once.
std::vector<nlohmann::json> occurrences(const nlohmann::json& layers, const std::string& name) {
    std::vector<nlohmann::json> out;
    // A packet without the layer gives an empty list, so callers can loop without asking first.
    if (!layers.contains(name)) return out;
    const auto& l = layers[name];
    if (l.is_array())
        for (const auto& e : l) out.push_back(e);
    else
        out.push_back(l);
    return out;
}

class Tshark {
public:
    // The test's temporary directory serves as home directory, so the settings of the user who
    // runs the tests don't change what tshark decodes.
    explicit Tshark(const TempDir& dir) : home_(dir.path()) {}

    // tshark over a capture with the dissector; `prefs` are -o settings.
    RunResult read(const std::string& pcap, const std::vector<std::string>& prefs,
                   const std::vector<std::string>& extra) const {
        // -n turns name resolution off, so addresses and ports stay numbers.
        std::vector<std::string> argv = {kTshark, "-n", "-X", "lua_script:" + luaPath(), "-r", pcap};
        for (const auto& p : prefs) {
            argv.push_back("-o");
            argv.push_back(p);
        }
        // The caller's options come last, after the script, the capture and the preferences.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return vexo::tooltest::run(argv, env(), 60s);
    }
    // Every vexocan message of the capture, in order, with its direction.
    std::vector<Decoded> messages(const std::string& pcap, uint16_t gatewayPort,
                                  const std::vector<std::string>& prefs,
                                  nlohmann::json* packets = nullptr) const {
        // Several messages in one segment repeat the layer's name in the packet. The option
        // gathers them into one array under that name; without it the parser would keep only one
        // of them.
        RunResult r = read(pcap, prefs, {"-T", "json", "--no-duplicate-keys"});
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<Decoded> out;
        // Parsing without exceptions gives a discarded value for bad input, which is then reported
        // along with the start of tshark's output.
        nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        if (j.is_discarded()) {
            ADD_FAILURE() << "tshark output is not JSON: " << r.out.substr(0, 400) << r.err;
            return out;
        }
        for (const auto& pkt : j) {
            const auto& layers = pkt["_source"]["layers"];
            if (!layers.contains("tcp")) continue;
            // The source port tells the direction: a packet that leaves the gateway's port comes
            // from the gateway.
            const bool fromGw = layers["tcp"].value("tcp.srcport", "") == std::to_string(gatewayPort);
            for (const auto& m : occurrences(layers, "vexocan")) {
                Decoded d{fromGw, {}};
                flatten(m, d.fields);
                out.push_back(std::move(d));
            }
        }
        // The packets are handed out only after the loop, since the loop refers into them.
        if (packets) *packets = std::move(j);
        return out;
    }
    std::vector<std::string> env() const { return {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/config"}; }

private:
    std::string home_;
};

// Formats a number the way tshark prints hexadecimal fields, in lower case and zero-padded:
// hex(10, 8) gives 0x0000000a.
std::string hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*x", digits, v);
    return b;
}

// Every expected message must be decoded with its fields, in order, per direction.
void expectDecoded(const std::vector<Decoded>& got, const std::vector<Expected>& want) {
    // The directions are compared apart, because a capture fixes the order within each direction
    // but not how the two interleave.
    for (bool fromGw : {false, true}) {
        std::vector<const Decoded*> g;
        std::vector<const Expected*> w;
        for (const auto& d : got)
            if (d.fromGateway == fromGw) g.push_back(&d);
        for (const auto& e : want)
            if (e.fromGateway == fromGw) w.push_back(&e);
        EXPECT_EQ(g.size(), w.size()) << (fromGw ? "from the gateway" : "to the gateway");
        // With unequal counts the common part is still compared, so the first message that differs
        // shows up beside the wrong count.
        for (size_t i = 0; i < std::min(g.size(), w.size()); ++i) {
            SCOPED_TRACE(w[i]->what);
            for (const auto& [name, value] : w[i]->fields) {
                // Only the listed fields are checked; further fields that the dissector adds to a
                // message don't fail the test.
                auto it = g[i]->fields.find(name);
                if (it == g[i]->fields.end())
                    ADD_FAILURE() << name << " missing; expected " << value;
                else
                    EXPECT_EQ(it->second, value) << name;
            }
        }
    }
}

bool haveTshark() { return ::access(kTshark.c_str(), X_OK) == 0; }

// The conversation whose capture the tests decode: the handshake, the
// identifier commands, a keep-alive, every kind of received frame and the
// three transmit layouts; some messages many to a segment, some split over
// several. Answers the messages it expects the dissector to find.
std::vector<Expected> converse(gwsim::Gateway& gw) {
    std::vector<Expected> want;
    gwsim::RawClient c;
    if (!c.connect("127.0.0.1", gw.port())) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        return want;
    }
    // Waits for one whole message. Taking each reply before the next send keeps the steps in order
    // and stops later requests from sharing a segment with earlier ones.
    auto reply = [&](const std::string& what) {
        Bytes r = c.recvMessage(kWait);
        EXPECT_FALSE(r.empty()) << "no reply to " << what;
        return r;
    };
    // The top bit of the transaction number marks the handshake and the rest is a counter:
    // 0x80000001 gives handshake 1 and counter 1, 0x0000000A gives 0 and 10.
    auto req = [&](const std::string& what, uint32_t txn, uint32_t code, size_t len, Fields extra) {
        Fields f = {{"vexocan.magic", "CECM"}, {"vexocan.cmd.direction", "request"},
                    {"vexocan.cmd.trans_id", hex(txn, 8)}, {"vexocan.cmd.handshake", txn >> 31 ? "1" : "0"},
                    {"vexocan.cmd.counter", std::to_string(txn & 0x7FFFFFFF)},
                    {"vexocan.cmd.code", std::to_string(code)}, {"vexocan.cmd.length", std::to_string(len)},
                    {"vexocan.cmd.result", "0x00000000"}};
        // Insert doesn't replace names that are already there, so extra can add fields but not
        // change the common ones.
        f.insert(extra.begin(), extra.end());
        want.push_back({what + " request", false, f});
    };
    // The reply has to repeat the request's transaction number and code; its length and result are
    // its own.
    auto rep = [&](const std::string& what, uint32_t txn, uint32_t code, size_t len, uint32_t result, Fields extra) {
        Fields f = {{"vexocan.magic", "CECM"}, {"vexocan.cmd.direction", "reply"},
                    {"vexocan.cmd.trans_id", hex(txn, 8)}, {"vexocan.cmd.code", std::to_string(code)},
                    {"vexocan.cmd.length", std::to_string(len)}, {"vexocan.cmd.result", hex(result, 8)}};
        f.insert(extra.begin(), extra.end());
        want.push_back({what + " reply", true, f});
    };

    // Handshake.
    Bytes infoReq(38, 0);
    infoReq[7] = 4;
    c.send(request(0x80000001, 4, infoReq));
    reply("information");
    req("information", 0x80000001, 4, 38, {});
    rep("information", 0x80000001, 4, 38, 0,
        {{"vexocan.info.value10", "0x0a0b"}, {"vexocan.info.value12", "0x0c0d"}, {"vexocan.info.value14", "0x0e0f"},
         {"vexocan.info.ident_text", "GWSIM-SN-00001"}, {"vexocan.info.features", "0x0863"},
         {"vexocan.info.features.extended", "1"}, {"vexocan.info.byte32", "32"}});

    c.send(request(0x80000002, 5, {0x00, 0x0C, 0x00, 0x00}));  // the previous tag word, low byte first
    reply("handle tag");
    req("handle tag", 0x80000002, 5, 4, {{"vexocan.tag.previous", "0x00000c00"}});
    // The tag sits above the low ten bits of the word: 3 << 10 is 0x0C00. It is 3 because the
    // caller configured firstTag that way, and the handles further down depend on it.
    rep("handle tag", 0x80000002, 5, 4, 0, {{"vexocan.tag", "3"}, {"vexocan.tag.word", "0x0c00"}});

    c.send(request(0x80000003, 12, be32(0x12345678)));
    reply("link parameter");
    req("link parameter", 0x80000003, 12, 4, {{"vexocan.link_param", "0x12345678"}});
    rep("link parameter", 0x80000003, 12, 0, 0, {});

    c.send(request(0x80000004, 2, be32(0x14)));
    reply("set baud rate");
    req("set baud rate", 0x80000004, 2, 4, {{"vexocan.baud", "0x00000014"}});
    rep("set baud rate", 0x80000004, 2, 0, 0, {});

    // The reply to this one leaves one byte per send: 28 segments.
    gwsim::Faults split;
    split.splitWrites = true;
    gw.setFaults(split);
    // The request carries a value other than the baud rate, so the 0x14 in the reply can only be
    // the one set before.
    c.send(request(0x80000005, 3, be32(0x12345678)));
    reply("get baud rate");
    // The fault is lifted only once the whole reply has arrived; from here on replies leave in one
    // piece again.
    gw.setFaults({});
    req("get baud rate", 0x80000005, 3, 4, {});
    rep("get baud rate", 0x80000005, 3, 4, 0, {{"vexocan.baud", "0x00000014"}});

    // Five requests in one segment, five replies in one send.
    c.send(cat({request(0x80000006, 7, be32(0x123)), request(0x80000007, 7, be32(0x20000000)),
                request(0x80000008, 7, be32(0x40000005)), request(0x80000009, 7, be32(0x40000085)),
                request(0x0000000A, 7, cat({be32(0x7FF), be32(0)}))}));
    // The five replies may arrive together, but each has to be taken from the stream on its own.
    for (int i = 0; i < 5; ++i) reply("enable identifier");
    req("enable 0x123", 0x80000006, 7, 4, {{"vexocan.id_code", "0x00000123"}, {"vexocan.id", "0x00000123"}});
    req("enable all 29-bit", 0x80000007, 7, 4, {{"vexocan.id_code", "0x20000000"}, {"vexocan.id_code.all29", "1"}});
    req("enable event 5", 0x80000008, 7, 4, {{"vexocan.id_code", "0x40000005"}, {"vexocan.event", "5"}});
    req("enable event 133", 0x80000009, 7, 4, {{"vexocan.id_code", "0x40000085"}, {"vexocan.event", "133"}});
    // This is the first request without the handshake bit, and it carries 8 bytes instead of 4.
    req("enable 0x7FF", 0x0000000A, 7, 8, {{"vexocan.id_code", "0x000007ff"}, {"vexocan.id", "0x000007ff"}});
    // Numbers 6 to 9 belong to the handshake and keep the top bit, number 10 does not: t = 9 gives
    // 0x80000009, t = 10 gives 0x0000000A.
    for (uint32_t t = 6; t <= 10; ++t)
        rep("enable identifier", (t < 10 ? 0x80000000u : 0) | t, 7, 0, 0, {});

    // One request in two segments: the gateway has read the first part
    // before the second is sent.
    const Bytes disable = request(0x0000000B, 8, cat({be32(0x7FF), be32(0)}));
    // The count is taken before the send; taken later, it could already include the first 10 bytes
    // and the wait would fail.
    const uint64_t before = gw.counters().bytesIn;
    c.send(disable.data(), 10);
    // Sent back to back, the two parts could be merged into one segment by the kernel. The first
    // 10 bytes end inside the header, so the dissector has to wait before it even knows the
    // length.
    EXPECT_TRUE(gw.waitCounters([&](const gwsim::Counters& k) { return k.bytesIn >= before + 10; }, kWait));
    c.send(disable.data() + 10, disable.size() - 10);
    reply("disable identifier");
    req("disable 0x7FF", 0x0000000B, 8, 8, {{"vexocan.id_code", "0x000007ff"}});
    rep("disable identifier", 0x0000000B, 8, 0, 0, {});

    c.send(request(0x0000000C, 6, {0xAF, 0xFE, 0xBA, 0xFF}));
    reply("keep-alive");
    req("keep-alive", 0x0000000C, 6, 4, {{"vexocan.keepalive", "af:fe:ba:ff"}});
    rep("keep-alive", 0x0000000C, 6, 0, 0, {});

    c.send(request(0x0000000D, 99));
    reply("unknown command");
    req("unknown command", 0x0000000D, 99, 0, {});
    // A command the gateway doesn't know is still answered, with result 38, which appears as
    // 0x00000026.
    rep("unknown command", 0x0000000D, 99, 0, 38, {});

    // Frames from the bus: every received kind.
    const uint64_t conn = gw.connections().at(0);
    // The length byte 0x18 holds length 8 and flag 0x10, and the last value, 0x0203, has to appear
    // as 515 lost frames.
    gwsim::Frame std11{0x123, 0x18, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0203};
    gw.inject(std11);
    reply("kind 0");
    want.push_back({"kind 0", true,
                    {{"vexocan.magic", "CRXM"}, {"vexocan.rx.kind", "0"}, {"vexocan.id", "0x00000123"},
                     {"vexocan.id_format", "11-bit"}, {"vexocan.len_byte", "0x18"}, {"vexocan.len", "8"},
                     {"vexocan.len.flag10", "1"}, {"vexocan.len.flag20", "0"},
                     {"vexocan.data", "01:02:03:04:05:06:07:08"}, {"vexocan.lost", "515"}}});
    // Here the length byte 0x23 means length 3 with flag 0x20, so each flag is seen once set and
    // once clear.
    gwsim::Frame ext29{0x20000000u | 0x1ABCDEF0u, 0x23, {0xAA, 0xBB, 0xCC}, 0};
    gw.inject(ext29);
    reply("kind 15");
    want.push_back({"kind 15", true,
                    {{"vexocan.rx.kind", "15"}, {"vexocan.id", "0x1abcdef0"}, {"vexocan.id_format", "29-bit"},
                     {"vexocan.len", "3"}, {"vexocan.len.flag10", "0"}, {"vexocan.len.flag20", "1"},
                     {"vexocan.data", "aa:bb:cc"}, {"vexocan.lost", "0"}}});
    gw.injectEvent(5, 2, {0x11, 0x22});
    reply("kind 13");
    want.push_back({"kind 13", true,
                    {{"vexocan.rx.kind", "13"}, {"vexocan.event", "5"}, {"vexocan.id", "0x40000005"},
                     {"vexocan.id_format", "event"}, {"vexocan.data", "11:22"}}});
    gw.injectEvent(133);
    reply("kind 10");
    want.push_back({"kind 10", true, {{"vexocan.rx.kind", "10"}, {"vexocan.event", "133"}, {"vexocan.id", "0x40000085"}}});
    // Handle 0x0C05 splits into tag 3 and slot 5.
    gw.sendTxAbort(0x0C05, 12, conn);
    reply("kind 12");
    want.push_back({"kind 12", true,
                    {{"vexocan.rx.kind", "12"}, {"vexocan.handle", "0x0c05"}, {"vexocan.handle.tag", "3"},
                     {"vexocan.handle.slot", "5"}}});
    gw.sendTxAbort(0x0C07, 17, conn);
    reply("kind 17");
    want.push_back({"kind 17", true, {{"vexocan.rx.kind", "17"}, {"vexocan.handle.slot", "7"}}});

    // The three transmit layouts; data frames come back as echoes.
    c.send(txData(0x123, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0C05));
    reply("echo kind 5");
    want.push_back({"tx kind 0", false,
                    {{"vexocan.magic", "CTXM"}, {"vexocan.tx.kind", "0"}, {"vexocan.id", "0x00000123"},
                     {"vexocan.len", "8"}, {"vexocan.data", "01:02:03:04:05:06:07:08"}, {"vexocan.handle", "0x0c05"},
                     {"vexocan.handle.tag", "3"}, {"vexocan.handle.slot", "5"}}});
    // The echo carries the sender's handle, which tells it from a frame that was received from the
    // bus.
    want.push_back({"kind 5", true,
                    {{"vexocan.rx.kind", "5"}, {"vexocan.id", "0x00000123"}, {"vexocan.handle", "0x0c05"},
                     {"vexocan.data", "01:02:03:04:05:06:07:08"}}});
    c.send(txData(0x20000000u | 0x1ABCDEF0u, 4, {0xDE, 0xAD, 0xBE, 0xEF}, 0x0C06));
    reply("echo kind 16");
    // The word keeps the 29-bit mark, 0x3abcdef0, while the identifier is shown without it,
    // 0x1abcdef0.
    want.push_back({"tx kind 15", false,
                    {{"vexocan.tx.kind", "15"}, {"vexocan.word", "0x3abcdef0"}, {"vexocan.id", "0x1abcdef0"},
                     {"vexocan.id_format", "29-bit"}, {"vexocan.data", "de:ad:be:ef"}, {"vexocan.handle.slot", "6"}}});
    want.push_back({"kind 16", true,
                    {{"vexocan.rx.kind", "16"}, {"vexocan.id", "0x1abcdef0"}, {"vexocan.handle", "0x0c06"},
                     {"vexocan.data", "de:ad:be:ef"}}});
    // No reply is awaited for the next three messages, so the gateway's frame count shows when
    // they have arrived; it is read before the send.
    const uint64_t framesBefore = gw.counters().frames;
    c.send(cat({txEvent(5, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0C05), txEvent(133, 2, {0xA0, 0xA1}, 0x0C05),
                txUnconfirmed(0x41000010, 3, {9, 8, 7}, 0x0C05)}));
    EXPECT_TRUE(gw.waitFramesReceived(framesBefore + 3, kWait));
    // Both views are checked: data in the order the test chose, data_words as the bytes lie on the
    // wire.
    want.push_back({"tx kind 13", false,
                    {{"vexocan.tx.kind", "13"}, {"vexocan.event", "5"}, {"vexocan.id", "0x40000005"},
                     {"vexocan.data", "01:02:03:04:05:06:07:08"}, {"vexocan.data_words", "02:01:04:03:06:05:08:07"},
                     {"vexocan.handle", "0x0c05"}}});
    want.push_back({"tx kind 10", false,
                    {{"vexocan.tx.kind", "10"}, {"vexocan.event", "133"}, {"vexocan.data", "a0:a1"}}});
    want.push_back({"tx kind 64", false,
                    {{"vexocan.tx.kind", "64"}, {"vexocan.id", "0x41000010"}, {"vexocan.id_format", "unconfirmed"},
                     {"vexocan.len", "3"}, {"vexocan.data", "09:08:07"}, {"vexocan.handle", "0x0c05"}}});
    c.close();
    // Waiting for the connection to end lets the capture take in the closing of both sides before
    // the caller stops the gateway.
    EXPECT_TRUE(gw.waitConnectionCount(0, kWait));
    return want;
}

// One capture of the conversation, decoded once, for the tests of the suite.
class DissectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!haveTshark()) return;
        dir_ = new TempDir();
        pcap_ = dir_->file("conversation.pcap");
        gwsim::Config cfg;
        // The conversation uses handles with tag 3, so the gateway has to hand out that tag first.
        cfg.firstTag = 3;
        cfg.pcapPath = pcap_;
        gwsim::Gateway gw(cfg);
        std::string error;
        // A failure here leaves want_ null, which SetUp then reports for each test.
        ASSERT_TRUE(gw.start(&error)) << error;
        // The gateway lives only in this function, but the tests need its port to tell the
        // directions and to set the dissector's port.
        port_ = gw.port();
        want_ = new std::vector<Expected>(converse(gw));
        gw.stop();
    }
    // Without tshark nothing was created; deleting the null pointers is harmless.
    static void TearDownTestSuite() {
        delete want_;
        delete dir_;
        want_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!haveTshark()) GTEST_SKIP() << kTshark << " not installed (scripts/setup.sh installs it)";
        ASSERT_NE(want_, nullptr);
    }
    std::string portPref() const { return "vexocan.tcp_port:" + std::to_string(port_); }

    // Static, since the test framework makes a new object for each test while the capture is made
    // once.
    static TempDir* dir_;
    static std::string pcap_;
    static uint16_t port_;
    static std::vector<Expected>* want_;
};
TempDir* DissectorTest::dir_ = nullptr;
std::string DissectorTest::pcap_;
uint16_t DissectorTest::port_ = 0;
std::vector<Expected>* DissectorTest::want_ = nullptr;

TEST_F(DissectorTest, DecodesEveryMessageOfTheConversationAsSent) {
    Tshark t(*dir_);
    nlohmann::json packets;
    auto got = t.messages(pcap_, port_, {portPref()}, &packets);
    expectDecoded(got, *want_);

    // The capture holds what the table claims: a segment with five
    // messages, and messages reassembled from 2 and from 28 segments.
    size_t most = 0;
    std::vector<std::string> reassembled;
    std::vector<std::string> canIds;
    for (const auto& pkt : packets) {
        const auto& layers = pkt["_source"]["layers"];
        most = std::max(most, occurrences(layers, "vexocan").size());
        // This layer appears only in the packet that completes a message spread over several
        // segments.
        if (layers.contains("tcp.segments")) reassembled.push_back(layers["tcp.segments"].value("tcp.segment.count", ""));
        // The CAN dissector prints identifiers in decimal: 0x123 is 291 and 0x1ABCDEF0 is
        // 448585456.
        for (const auto& can : occurrences(layers, "can")) canIds.push_back(can.value("can.id", ""));
    }
    EXPECT_EQ(most, 5u);
    // 28 is the split baud rate reply, a 24-byte header and 4 bytes of payload at one byte per
    // segment; 2 is the disable request.
    EXPECT_EQ(reassembled, (std::vector<std::string>{"28", "2"}));
    // Data frames went on to the CAN dissector: received 0x123 and
    // 0x1ABCDEF0, then each transmitted frame and its echo.
    EXPECT_EQ(canIds, (std::vector<std::string>{"291", "448585456", "291", "291", "448585456", "448585456"}));
}

TEST_F(DissectorTest, HeuristicFindsTheStreamWithoutThePort) {
    Tshark t(*dir_);
    // Port 0: no port registration; heuristics first, so that no other
    // dissector registered on the ephemeral ports takes the stream.
    auto got = t.messages(pcap_, port_, {"vexocan.tcp_port:0", "tcp.try_heuristic_first:TRUE"});
    // The same list as with the port set, so the heuristic has to recognise the stream from its
    // first message on.
    expectDecoded(got, *want_);
}

TEST_F(DissectorTest, CaptureReadsWithoutTcpAnalysisComplaints) {
    Tshark t(*dir_);
    RunResult r = t.read(pcap_, {portPref()},
                         {"-Y",
                          "tcp.analysis.flags || _ws.malformed || _ws.lua.error || vexocan.broken.magic || vexocan.broken.length || "
                          "vexocan.unknown_kind || vexocan.short_payload",
                          "-T", "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The filter picks packets with any complaint, from TCP analysis to the dissector's own expert
    // fields, so an empty output means there was none.
    EXPECT_EQ(r.out, "") << "packets with complaints (frame, message)";
    // The connection opens with the handshake and closes with a FIN each way.
    r = t.read(pcap_, {}, {"-Y", "tcp.flags.syn==1 || tcp.flags.fin==1", "-T", "fields", "-e", "tcp.flags"});
    // In order these are SYN, SYN with ACK, and one FIN with ACK from each side.
    EXPECT_EQ(vexo::tooltest::splitLines(r.out),
              (std::vector<std::string>{"0x0002", "0x0012", "0x0011", "0x0011"}));
}

// A stream that the plug-in would drop: the dissector says so as expert
// information, after decoding what came before.
struct BrokenCase {
    const char* name;
    gwsim::Faults faults;      // for the gateway's side
    Bytes clientSends;         // the client's bytes in one send
    const char* expert;        // the expert field
    bool fromGateway;          // which side broke the stream (the gateway: its reply)
};

class BrokenStreamTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenStreamTest, ShowsExpertInformationAfterTheValidMessages) {
    if (!haveTshark()) GTEST_SKIP() << kTshark << " not installed (scripts/setup.sh installs it)";
    const BrokenCase& bc = GetParam();
    TempDir dir;
    gwsim::Config cfg;
    cfg.pcapPath = dir.file("broken.pcap");
    gwsim::Gateway gw(cfg);
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    // The faults are set before the client connects, so they already apply to the first reply.
    gw.setFaults(bc.faults);
    const std::string port = std::to_string(gw.port());
    gwsim::RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", gw.port()));
    ASSERT_TRUE(c.send(bc.clientSends));
    if (bc.fromGateway) {
        // The client takes the damaged reply's header and hangs up.
        Bytes head;
        // 24 bytes are the header alone. The client doesn't wait for a payload, because a damaged
        // length may promise bytes that never come.
        EXPECT_TRUE(c.recvExact(head, 24, kWait));
    } else {
        EXPECT_TRUE(c.waitClosed(kWait)) << "the gateway did not drop the link";
    }
    c.close();
    // The gateway is stopped only when the connection has ended, so the capture file holds the
    // whole exchange before tshark reads it.
    ASSERT_TRUE(gw.waitConnectionCount(0, kWait));
    gw.stop();

    Tshark t(dir);
    RunResult r = t.read(cfg.pcapPath, {"vexocan.tcp_port:" + port},
                         {"-Y", bc.expert, "-T", "fields", "-e", "tcp.srcport", "-e", "vexocan.magic"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = vexo::tooltest::splitLines(r.out);
    // Exactly one packet may carry the expert field: the complaint must not be repeated for later
    // packets of the stream.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\t')) == port, bc.fromGateway) << lines[0];
    // The valid keep-alive before the garbage is decoded.
    if (!bc.fromGateway) {
        // Request and garbage went out in one send, so the packet with the complaint also has to
        // show the magic of the valid message before it.
        EXPECT_NE(lines[0].find("CECM"), std::string::npos) << lines[0];
    }
}

// Damages the reply to every command code in the given way.
gwsim::Faults corrupt(gwsim::Corruption how) {
    gwsim::Faults f;
    f.corruptReply = gwsim::CodeSel::all();
    f.corruption = how;
    return f;
}

// The garbage is 12 bytes, less than a 24-byte header, so gateway and dissector have to judge by
// the magic without waiting for a full header. The other two cases damage the reply to a valid
// keep-alive. The names become test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenStreamTest,
    ::testing::Values(
        BrokenCase{"GarbageAfterARequest", {},
                   cat({request(1, 6, {0xAF, 0xFE, 0xBA, 0xFF}), Bytes{'J', 'U', 'N', 'K', 1, 2, 3, 4, 5, 6, 7, 8}}),
                   "vexocan.broken.magic", false},
        BrokenCase{"ReplyWithAnUnknownMagic", corrupt(gwsim::Corruption::BadMagic), request(1, 6, {0xAF, 0xFE, 0xBA, 0xFF}),
                   "vexocan.broken.magic", true},
        BrokenCase{"ReplyWithAnOversizedLength", corrupt(gwsim::Corruption::OversizedLength),
                   request(1, 6, {0xAF, 0xFE, 0xBA, 0xFF}), "vexocan.broken.length", true}),
    [](const ::testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.name); });

// A capture taken by tshark on the loopback interface of the same
// conversation decodes to the same messages as the simulator's own.
TEST(LiveCaptureTest, DecodesLikeTheSimulatorsCapture) {
    if (!haveTshark()) GTEST_SKIP() << kTshark << " not installed (scripts/setup.sh installs it)";
    TempDir dir;
    gwsim::Config cfg;
    // As for the suite above, the conversation's handles need tag 3.
    cfg.firstTag = 3;
    cfg.pcapPath = dir.file("simulator.pcap");
    gwsim::Gateway gw(cfg);
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    const std::string port = std::to_string(gw.port());
    const std::string live = dir.file("live.pcapng");
    Tshark t(dir);
    // -P -l: a summary line per packet on standard output while it writes the file.
    Child cap({kTshark, "-n", "-l", "-i", "lo", "-f", "tcp port " + port, "-w", live, "-P"}, t.env());
    // tshark logs this once its capture child runs.
    if (!cap.waitForErr("Capture started", 10s)) {
        // Missing capture rights depend on the machine and not on the dissector, so the test ends
        // the child and is skipped instead of failing.
        cap.signal(SIGTERM);
        cap.wait(5s);
        GTEST_SKIP() << "no packet capture on lo here (needs root or capture rights): " << cap.err();
    }
    // The list of expected messages isn't needed here: the two captures are compared with each
    // other.
    converse(gw);
    gw.stop();
    // Both FINs seen by the capture, then it may stop.
    const bool seen = cap.waitFor(
        [&] {
            const std::string& o = cap.out();
            size_t n = 0;
            // Counts the summary lines' mentions of FIN; stopping tshark before both have been
            // seen could cut the end off the live file.
            for (size_t at = o.find("FIN"); at != std::string::npos; at = o.find("FIN", at + 1)) ++n;
            return n >= 2;
        },
        10s);
    // SIGINT makes tshark finish its file and exit normally, hence the expected code 0.
    cap.signal(SIGINT);
    EXPECT_EQ(cap.wait(10s), 0) << cap.err();
    ASSERT_TRUE(seen) << "capture printed: " << cap.out() << cap.err();

    const std::vector<std::string> prefs = {"vexocan.tcp_port:" + port};
    const auto ours = t.messages(cfg.pcapPath, gw.port(), prefs);
    const auto theirs = t.messages(live, gw.port(), prefs);
    // Two empty lists would compare as equal, so there must be something to compare.
    ASSERT_FALSE(ours.empty());
    for (bool fromGw : {false, true}) {
        std::vector<Fields> a, b;
        for (const auto& d : ours)
            if (d.fromGateway == fromGw) a.push_back(d.fields);
        for (const auto& d : theirs)
            if (d.fromGateway == fromGw) b.push_back(d.fields);
        // The whole field maps are compared, not just chosen fields, again for each direction by
        // itself.
        EXPECT_EQ(a, b) << (fromGw ? "from the gateway" : "to the gateway");
    }
}

}  // namespace
