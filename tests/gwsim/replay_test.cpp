// The replay: a captured connection, written byte for byte by the test,
// turned into a script (sides, replies by code and order, own echoes,
// anchors, the end) and played to a raw client (transaction ids, unanswered
// commands, confirmations, the order behind replies, timing, the three ends
// and a gap). Captures that cannot be played are refused with the reason.
#include "gwsim/raw_client.h"
#include "gwsim/replay.h"
#include "gwsim/replay_script.h"
#include "support/capture_builder.h"
#include "support/cmd_request.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace gwsim::replay;
using namespace std::chrono_literals;
using vexo::test::Bytes;
using vexo::test::CaptureBuilder;
using vexo::test::cmdRequest;
using vexo::test::reply;
using vexo::test::rxEcho;
using vexo::test::rxEvent;
using vexo::test::rxFrame;
using vexo::test::txFrame;

namespace {

// Capture times are in nanoseconds. The start and all offsets used here are whole microseconds, so
// the microsecond capture format of refusal() holds them without rounding.
constexpr uint64_t kT0 = 1766534400000000000ull;
constexpr uint64_t kMs = 1000000;
constexpr auto kWait = 5000ms;
// The tag sits above the low ten bits of a 16-bit handle word, and those ten bits tell the handles
// of one client apart. Tag 3 with handle 1 gives 0x0C01.
constexpr uint16_t kOwnTag = 3 << 10;    // the captured connection's tag
constexpr uint16_t kOtherTag = 5 << 10;  // another client's

// Does not check the length, so callers first make sure that the message reaches at + 4 bytes.
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Takes the full path of a real capture: file bytes, packets, reassembled streams, script. It
// returns a value and so cannot use fatal assertions; after a failure the script may be empty or
// incomplete.
Script scriptOf(const CaptureBuilder &b, ScriptOptions o = {}) {
    const Bytes file = b.file(CaptureBuilder::Format::Pcapng);
    gwsim::capture::CaptureFile cf;
    std::string error;
    EXPECT_TRUE(gwsim::capture::readCapture(file.data(), file.size(), cf, &error)) << error;
    Script s;
    EXPECT_TRUE(buildScript(gwsim::capture::reassemble(cf), o, s, &error)) << error;
    return s;
}

// Reading the file has to succeed even for a capture without packets; it is building the script
// that must fail. Using the other file format than scriptOf() runs both through the reader.
std::string refusal(const CaptureBuilder &b, ScriptOptions o = {}) {
    const Bytes file = b.file(CaptureBuilder::Format::PcapMicros);
    gwsim::capture::CaptureFile cf;
    std::string error;
    EXPECT_TRUE(gwsim::capture::readCapture(file.data(), file.size(), cf, &error)) << error;
    Script s;
    EXPECT_FALSE(buildScript(gwsim::capture::reassemble(cf), o, s, &error));
    return error;
}

// One request and its reply, `ms` after the start.
void exchange(CaptureBuilder &b, int c, uint32_t txn, uint32_t code, uint64_t ms, const Bytes &rp = {},
              uint32_t result = 0) {
    // The request carries four zero bytes whatever its code is. The reply follows 50 microseconds
    // later, so exchanges one millisecond apart do not overlap.
    b.send(c, false, cmdRequest(txn, code, Bytes(4, 0)), kT0 + ms * kMs);
    b.send(c, true, reply(txn, code, result, rp), kT0 + ms * kMs + 50000);
}

// The field conversation: handshake (tag 3), an enable, two queries with
// different answers, one unanswered command, a failing one, frames, an
// event, the client's frame with its confirmation, another client's echo,
// a keep-alive, and the gateway closing.
CaptureBuilder fieldConversation() {
    // The tests below rely on these numbers. Times are milliseconds after the start, while the
    // stamps inside the received messages count microseconds on the gateway's own clock.
    CaptureBuilder b;
    const int c = b.connect(40001, 19227, kT0);
    exchange(b, c, 0x80000001u, 4, 1, Bytes(38, 0x44));
    // This reply assigns tag 3, the one in kOwnTag. From it the script knows which of the later
    // echoes belong to the captured client.
    exchange(b, c, 0x80000002u, 5, 2, u32(3));
    exchange(b, c, 0x80000003u, 12, 3);
    exchange(b, c, 4, 7, 10);
    b.send(c, true, rxFrame(0x123, 2, {1, 2}, 5000000), kT0 + 20 * kMs);
    exchange(b, c, 5, 10, 30, u32(0xA));
    exchange(b, c, 6, 10, 31, u32(0xB));
    b.send(c, false, cmdRequest(7, 13, Bytes(8, 0)), kT0 + 32 * kMs);  // never answered
    exchange(b, c, 8, 2, 33, {}, 22);                                  // refused
    b.send(c, true, rxEvent(5, 5030000), kT0 + 40 * kMs);
    b.send(c, false, txFrame(0x321, 1, {9}, kOwnTag | 1), kT0 + 41 * kMs);
    // It repeats the client's handle word 0x0C01, so it counts as the client's own confirmation
    // and does not become an item to be played. The next echo carries tag 5 and does.
    b.send(c, true, rxEcho(0x321, 1, {9}, kOwnTag | 1, 5041000), kT0 + 41 * kMs + 30000);
    b.send(c, true, rxEcho(0x456, 0, {}, kOtherTag | 2, 5042000), kT0 + 42 * kMs);
    exchange(b, c, 9, 6, 43);
    b.send(c, true, rxFrame(0x20012345u, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 5050000), kT0 + 50 * kMs);
    b.fin(c, true, kT0 + 60 * kMs);
    return b;
}

TEST(ReplayScript, TheFieldConversation) {
    const Script s = scriptOf(fieldConversation());
    EXPECT_EQ(s.gateway, "10.77.0.1:19227");
    EXPECT_EQ(s.client, "10.77.0.2:40001");
    ASSERT_EQ(s.requests.at(10).size(), 2u);
    // Replies are kept per code in capture order, each entry holding an index into the list of
    // replies. The second query of code 10 leads to the answer 0xB, found at byte 24 behind the
    // header.
    EXPECT_EQ(be32(s.replies[size_t(s.requests.at(10)[1].reply)].bytes, 24), 0xBu) << "in capture order";
    ASSERT_EQ(s.requests.at(13).size(), 1u);
    // An index of -1 marks a command that the captured gateway left without an answer.
    EXPECT_EQ(s.requests.at(13)[0].reply, -1);
    EXPECT_EQ(s.unanswered, 1u);
    EXPECT_EQ(be32(s.replies[size_t(s.requests.at(2)[0].reply)].bytes, 20), 22u);
    EXPECT_EQ(s.ownEchoes, 1u) << "tag 3 from the handle tag reply";
    EXPECT_TRUE(s.confirms);
    // The frame, the event, the other client's echo, the 29-bit frame.
    ASSERT_EQ(s.items.size(), 4u);
    // Byte 8 tells the kinds of received messages apart: 0 for the frame with the short
    // identifier, 13 for the event, 5 for an echo and 15 for the frame with a 29-bit identifier.
    EXPECT_EQ(s.items[0].bytes[8], 0);
    EXPECT_EQ(s.items[1].bytes[8], 13);
    EXPECT_EQ(s.items[2].bytes[8], 5);
    EXPECT_EQ(s.items[3].bytes[8], 15);
    // Anchored to the enable; not to the queries, the refused command or the keep-alive.
    for (const auto &it : s.items) EXPECT_EQ(it.anchor, s.requests.at(7)[0].reply);
    // Item times count from the start of the connection and not from the enable they are anchored
    // to: 20 ms, although the enable came at 10 ms.
    EXPECT_EQ(s.items[0].atNs, 20 * kMs);
    EXPECT_EQ(s.end, End::Close);
    EXPECT_EQ(s.endAtNs, 60 * kMs);
}

TEST(ReplayScript, GatewaySide) {
    struct Case {
        const char *name;
        uint16_t clientPort, gatewayPort;  // as captured
        // Whether the capture includes the opening of the connection, and with it the proof of who
        // connected to whom.
        bool syn;
        bool gatewaySpeaksFirstWithAFrame;
        // The default port doubles as "no port given". If neither side uses it, other evidence has
        // to decide.
        uint16_t option;
        uint16_t expected;  // the gateway's port
    };
    // The evidence has a rank. A matching port comes first, then who opened the connection. In the
    // last row the gateway speaks first, so going by the first speaker would pick port 40001; the
    // expected 5555 shows that sending frames counts for more.
    const Case cases[] = {
        {"default port", 40001, 19227, false, false, kDefaultGatewayPort, 19227},
        {"port given", 40001, 5555, false, false, 5555, 5555},
        {"client on the default port's number elsewhere", 5555, 40001, true, false, 40001, 40001},
        {"no port: who connected", 40001, 5555, true, false, kDefaultGatewayPort, 5555},
        {"no port, no SYN: who spoke first", 40001, 5555, false, false, kDefaultGatewayPort, 5555},
        {"no port: who sends frames", 40001, 5555, false, true, kDefaultGatewayPort, 5555},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureBuilder b;
        const int conn = b.connect(c.clientPort, c.gatewayPort, kT0, c.syn);
        if (c.gatewaySpeaksFirstWithAFrame) b.send(conn, true, rxFrame(0x1, 0, {}, 1), kT0 + kMs);
        // At 2 ms and so behind the optional frame at 1 ms. In the rows without that frame the
        // client's request is the first thing said.
        exchange(b, conn, 1, 6, 2);
        ScriptOptions o;
        o.gatewayPort = c.option;
        const Script s = scriptOf(b, o);
        EXPECT_EQ(s.gateway.substr(s.gateway.rfind(':') + 1), std::to_string(c.expected));
    }
}

TEST(ReplayScript, CapturesThatCannotBePlayedAreRefusedWithTheReason) {
    struct Case {
        const char *name;
        std::function<void(CaptureBuilder &)> build;
        // -1 leaves the choice of the stream to the script builder; other values ask for one
        // stream by its number.
        int64_t stream;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"empty", [](CaptureBuilder &) {}, -1, "the capture holds no packets"},
        {"another protocol",
         [](CaptureBuilder &b) {
             const int c = b.connect(40001, 80, kT0);
             const std::string get = "GET / HTTP/1.1\r\n\r\n";
             b.send(c, false, Bytes(get.begin(), get.end()), kT0 + kMs);
             // The packet total in the expected text includes this datagram: three to open the
             // connection, one with the request and this one make 5.
             b.udp(kT0 + 2 * kMs, {1});
         },
         -1, "no connection in the capture speaks the gateway protocol (5 packets, 1 TCP connection)"},
        {"ends in a message",
         [](CaptureBuilder &b) {
             const int c = b.connect(40001, 19227, kT0);
             exchange(b, c, 1, 4, 1, Bytes(38, 0));
             const Bytes f = rxFrame(0x123, 8, {}, 1);
             // Half of a 36-byte frame. The reply before it took 24 + 38 = 62 bytes, so the broken
             // message begins at byte 62 of the gateway's stream.
             b.send(c, true, Bytes(f.begin(), f.begin() + 18), kT0 + 2 * kMs);
             b.fin(c, true, kT0 + 3 * kMs);
         },
         -1, "the gateway's bytes end in the middle of a message: 18 bytes of a CRXM message at byte 62 of 36"},
        {"client ends in a header",
         [](CaptureBuilder &b) {
             const int c = b.connect(40001, 19227, kT0);
             // The magic is complete, so the message can be named, but the rest of the header is
             // missing.
             b.send(c, false, Bytes{'C', 'E', 'C', 'M', 0, 0}, kT0 + kMs);
         },
         -1, "the client's bytes end in the middle of a message: 6 bytes of a CECM message at byte 0"},
        {"garbage behind messages",
         [](CaptureBuilder &b) {
             const int c = b.connect(40001, 19227, kT0);
             exchange(b, c, 1, 6, 1);
             // The reply before it has no payload and ends at byte 24, where the unknown bytes
             // begin. The text shows them in hexadecimal, 58 for each X.
             b.send(c, true, Bytes{'X', 'X', 'X', 'X', 0, 0, 0, 0}, kT0 + 2 * kMs);
         },
         -1, "the gateway's byte 24 starts no message of the protocol (58 58 58 58)"},
        {"oversized payload",
         [](CaptureBuilder &b) {
             const int c = b.connect(40001, 19227, kT0);
             Bytes r = reply(1, 6, 0);
             // The highest byte of the length word, so 1 here means 0x01000000 = 16777216. The
             // claim is refused for its size, before the missing payload could be taken for a
             // cut-off message.
             r[16] = 0x01;  // 0x01000000 bytes
             b.send(c, true, r, kT0 + kMs);
         },
         -1, "claims a payload of 16777216 bytes (at most 1024)"},
        {"no such stream",
         [](CaptureBuilder &b) {
             const int c = b.connect(40001, 19227, kT0);
             exchange(b, c, 1, 6, 1);
         },
         3, "the capture has no stream 3 (it holds 1 TCP connection, numbered from 0)"},
        {"chosen stream speaks another protocol",
         [](CaptureBuilder &b) {
             // Streams are numbered in the order they appear, so this one is 0. Asking for it by
             // number must fail, although stream 1 would be playable.
             const int web = b.connect(40001, 80, kT0);
             b.send(web, false, Bytes{'H', 'E', 'L', 'O'}, kT0 + kMs);
             const int c = b.connect(40002, 19227, kT0 + 2 * kMs);
             exchange(b, c, 1, 6, 3);
         },
         0, "stream 0 (10.77.0.2:40001 <-> 10.77.0.1:80) does not speak the gateway protocol"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureBuilder b;
        c.build(b);
        ScriptOptions o;
        o.stream = c.stream;
        const std::string error = refusal(b, o);
        // Looks for a part of the message, so a row can leave out the text around the reason it
        // checks.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(ReplayScript, TheFirstStreamThatSpeaksTheProtocolIsTheDefault) {
    CaptureBuilder b;
    const int web = b.connect(40001, 80, kT0);
    b.send(web, false, Bytes{'H', 'E', 'L', 'O'}, kT0 + kMs);
    const int c = b.connect(40002, 19227, kT0 + 2 * kMs);
    exchange(b, c, 1, 6, 3);
    const int d = b.connect(40003, 19227, kT0 + 4 * kMs);
    exchange(b, d, 1, 4, 5, Bytes(38, 0));
    // Stream 0 is passed over because it speaks something else, and stream 2 because stream 1
    // comes before it.
    EXPECT_EQ(scriptOf(b).stream, 1u);
    ScriptOptions o;
    o.stream = 2;
    const Script s = scriptOf(b, o);
    EXPECT_EQ(s.stream, 2u);
    EXPECT_EQ(s.client, "10.77.0.2:40003");
}

TEST(ReplayScript, AClientThatTransmittedUnconfirmedMeansNoConfirmations) {
    CaptureBuilder b;
    const int c = b.connect(40001, 19227, kT0);
    exchange(b, c, 0x80000002u, 5, 1, u32(3));
    b.send(c, false, txFrame(0x321, 1, {9}, kOwnTag), kT0 + 2 * kMs);
    // Identifier and data equal those of the client's frame; only the tag in the handle word
    // differs, 5 in place of 3. An echo must therefore be matched by its tag and not by its
    // contents.
    b.send(c, true, rxEcho(0x321, 1, {9}, kOtherTag, 1), kT0 + 3 * kMs);  // someone else's
    const Script s = scriptOf(b);
    EXPECT_FALSE(s.confirms);
    EXPECT_EQ(s.ownEchoes, 0u);
    // The capture stops without a FIN or a reset from either side.
    EXPECT_EQ(s.end, End::Silence);
}

TEST(ReplayScript, ReconnectionsOfTheClientFollowTheChosenConnection) {
    CaptureBuilder b;
    const int first = b.connect(40001, 19227, kT0);
    // The fill bytes 1 to 4 mark which captured connection a reply comes from. The played part
    // reads them back from byte 24.
    exchange(b, first, 1, 4, 1, Bytes(38, 1));
    const int other = b.connect(40002, 19227, kT0 + 2 * kMs);  // overlaps: another program
    exchange(b, other, 1, 4, 3, Bytes(38, 2));
    b.fin(first, true, kT0 + 5 * kMs);
    b.fin(first, false, kT0 + 6 * kMs);
    const int again = b.connect(40003, 19227, kT0 + 10 * kMs);  // after the first ended
    exchange(b, again, 1, 4, 11, Bytes(38, 3));
    const int elsewhere = b.connect(40004, 5555, kT0 + 20 * kMs);  // another gateway port
    exchange(b, elsewhere, 1, 4, 21, Bytes(38, 4));
    const Bytes file = b.file();
    gwsim::capture::CaptureFile cf;
    std::string error, note;
    ASSERT_TRUE(gwsim::capture::readCapture(file.data(), file.size(), cf, &error)) << error;
    std::vector<Script> scripts;
    ASSERT_TRUE(buildScripts(gwsim::capture::reassemble(cf), {}, scripts, &error, &note)) << error;
    // Streams 0 and 2 remain. Stream 1 opened at 2 ms, before the first had ended at 6 ms, and
    // stream 3 went to a different gateway port.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0].stream, 0u);
    EXPECT_EQ(scripts[1].stream, 2u);
    EXPECT_TRUE(note.empty()) << note;

    // Played: the first live connection gets the first, every later one the reconnection.
    Player player(scripts, PlayOptions{});
    ASSERT_TRUE(player.start(&error)) << error;
    // Three live connections meet two scripts. The third gets fill byte 3 again, so the last
    // script is repeated when there are no more.
    for (uint8_t want : {1, 3, 3}) {
        gwsim::RawClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", player.port()));
        ASSERT_TRUE(c.send(cmdRequest(7, 4, Bytes(38, 0))));
        const Bytes r = c.recvMessage(kWait);
        ASSERT_EQ(r.size(), 62u);
        EXPECT_EQ(r[24], want);
    }
}

// --- playing ------------------------------------------------------------------

class Played : public ::testing::Test {
  protected:
    void play(Script s, PlayOptions o = {}) {
        o.notice = [this](const std::string &line) {
            std::lock_guard<std::mutex> l(m_);
            notices_.push_back(line);
        };
        player_ = std::make_unique<Player>(std::move(s), o);
        std::string error;
        ASSERT_TRUE(player_->start(&error)) << error;
        ASSERT_TRUE(client_.connect("127.0.0.1", player_->port())) << std::strerror(errno);
    }
    Bytes ask(uint32_t txn, uint32_t code) {
        EXPECT_TRUE(client_.send(cmdRequest(txn, code, Bytes(4, 0))));
        return client_.recvMessage(kWait);
    }
    // How the stream ends, within 5 s: "FIN", "reset", or what came instead.
    std::string endOfStream() {
        const timeval limit{5, 0};
        ::setsockopt(client_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t byte;
        const ssize_t n = ::recv(client_.fd(), &byte, 1, 0);
        if (n == 0) return "FIN";
        if (n < 0 && errno == ECONNRESET) return "reset";
        return n > 0 ? "a byte" : std::string("error: ") + std::strerror(errno);
    }
    std::vector<std::string> notices() {
        std::lock_guard<std::mutex> l(m_);
        return notices_;
    }
    // The notices outlive the player: its connections' threads, joined when
    // it goes, report into them up to their end.
    std::mutex m_;
    std::vector<std::string> notices_;
    std::unique_ptr<Player> player_;
    gwsim::RawClient client_;
};

TEST_F(Played, RepliesByCodeAndOrderWithTheLiveTransactionIds) {
    PlayOptions o;
    // Without timing the replay does not wait for captured moments. Order and anchors still hold,
    // and as this test never sends the enable, no frame gets between the replies it reads.
    o.timing = false;
    play(scriptOf(fieldConversation()), o);
    const Bytes info = ask(0x80000100u, 4);
    ASSERT_EQ(info.size(), 24u + 38u);
    // The reply was captured with id 0x80000001 and must carry the live one. The rest of it is as
    // captured, such as the fill byte 0x44 checked next.
    EXPECT_EQ(be32(info, 4), 0x80000100u);
    EXPECT_EQ(info[30], 0x44);
    // 10 answered A, then B, then B again past the captured ones.
    for (uint32_t want : {0xAu, 0xBu, 0xBu}) {
        const Bytes r = ask(0x200 + want, 10);
        ASSERT_EQ(r.size(), 28u);
        EXPECT_EQ(be32(r, 4), 0x200 + want);
        EXPECT_EQ(be32(r, 24), want);
    }
    // 13 went unanswered in the capture, 99 never occurred: no answer to
    // either, so the next message is the reply to the command after them.
    ASSERT_TRUE(client_.send(cmdRequest(0x300, 13, Bytes(8, 0))));
    ASSERT_TRUE(client_.send(cmdRequest(0x301, 99)));
    // Sent behind the two commands that get no answer. If either had been answered, that reply
    // would come first and fail the id check below.
    const Bytes refused = ask(0x302, 2);
    ASSERT_EQ(refused.size(), 24u);
    EXPECT_EQ(be32(refused, 4), 0x302u);
    EXPECT_EQ(be32(refused, 20), 22u) << "the captured result";
    const auto c = player_->counters();
    // The two silent commands are counted apart: code 13 is known but has no captured reply, code
    // 99 does not occur in the capture.
    EXPECT_EQ(c.unanswered, 1u);
    EXPECT_EQ(c.unknownRequests, 1u);
}

TEST_F(Played, FramesFollowTheEnableTheyFollowedAndTheLiveFramesAreConfirmed) {
    PlayOptions o;
    o.timing = false;
    play(scriptOf(fieldConversation()), o);
    EXPECT_EQ(ask(0x80000001u, 4).size(), 62u);
    // The live client's frame is confirmed at once, with its own handle word.
    const Bytes tx = txFrame(0x7AB, 3, {4, 5, 6}, (7 << 10) | 9);
    ASSERT_TRUE(client_.send(tx));
    const Bytes echo = client_.recvMessage(kWait);
    ASSERT_EQ(echo.size(), 36u);
    // The confirmation has the echo's kind. Bytes 10 to 23 lie at the same offsets in the sent and
    // the received message and can be compared directly.
    EXPECT_EQ(echo[8], 5);
    EXPECT_EQ(Bytes(echo.begin() + 10, echo.begin() + 24), Bytes(tx.begin() + 10, tx.begin() + 24))
        << "identifier, length, data and the live handle word";
    // The first captured frame has stamp 5000000 at 20 ms. Counted back by 20000 microseconds, the
    // gateway's clock stood at 4980000 when the connection began, and a live stamp cannot lie
    // before that.
    EXPECT_GE(be32(echo, 32), 5000000u - 20000u) << "the captured clock, continued";
    // Before the enable nothing is sent, however fast the replay may go.
    EXPECT_TRUE(client_.recvMessage(300ms).empty());
    EXPECT_EQ(ask(1, 7).size(), 24u);
    EXPECT_EQ(client_.recvMessage(kWait), rxFrame(0x123, 2, {1, 2}, 5000000)) << "as captured, stamp included";
    EXPECT_EQ(client_.recvMessage(kWait), rxEvent(5, 5030000));
    EXPECT_EQ(client_.recvMessage(kWait), rxEcho(0x456, 0, {}, kOtherTag | 2, 5042000)) << "another client's echo";
    EXPECT_EQ(client_.recvMessage(kWait), rxFrame(0x20012345u, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 5050000));
    EXPECT_TRUE(client_.waitClosed(kWait)) << "the gateway closed as in the capture";
    client_.close();  // the replay reads on until the client closes too
    EXPECT_TRUE(player_->waitFinished(1, kWait));
    const auto c = player_->counters();
    // The two frames and the other client's echo. The confirmation of the live frame has a counter
    // of its own.
    EXPECT_EQ(c.frames, 3u);
    EXPECT_EQ(c.events, 1u);
    EXPECT_EQ(c.confirmations, 1u);
    EXPECT_EQ(c.ends, 1u);
    EXPECT_EQ(c.notReached, 0u);
}

TEST_F(Played, NoConfirmationWhereTheCapturedGatewayNeverConfirmed) {
    CaptureBuilder b;
    const int c = b.connect(40001, 19227, kT0);
    exchange(b, c, 0x80000002u, 5, 1, u32(3));
    b.send(c, false, txFrame(0x321, 1, {9}, kOwnTag), kT0 + 2 * kMs);
    // Gives the script a reply to the keep-alive that the test later sends as a probe.
    exchange(b, c, 1, 6, 3);
    PlayOptions o;
    o.timing = false;
    play(scriptOf(b), o);
    ASSERT_TRUE(client_.send(txFrame(0x321, 1, {9}, kOwnTag)));
    // Sent after the frame, so a confirmation would arrive ahead of this reply and have 36 bytes,
    // not 24.
    const Bytes next = ask(0x42, 6);
    ASSERT_EQ(next.size(), 24u) << "the keep-alive's reply, no echo before it";
    EXPECT_EQ(be32(next, 4), 0x42u);
    EXPECT_EQ(player_->counters().confirmations, 0u);
}

TEST_F(Played, ItemsKeepTheirCapturedDistanceUnlessTimingIsOff) {
    // One frame 4 s after the start.
    CaptureBuilder b;
    const int c = b.connect(40001, 19227, kT0);
    b.send(c, true, rxFrame(0x10, 0, {}, 1), kT0 + 4000 * kMs);
    const Script s = scriptOf(b);
    {
        play(s);
        // At captured speed the frame is due after 4 s, so a silent first second leaves ample room
        // for a slow machine.
        EXPECT_TRUE(client_.recvMessage(1000ms).empty()) << "not before its time";
        player_->stop();
        client_.close();
    }
    for (bool timing : {true, false}) {
        SCOPED_TRACE(timing ? "speed 100" : "no timing");
        PlayOptions o;
        // At a hundredfold speed the 4 s shrink to 40 ms.
        o.speed = 100;
        o.timing = timing;
        play(s, o);
        EXPECT_EQ(client_.recvMessage(kWait), rxFrame(0x10, 0, {}, 1));
        player_->stop();
        client_.close();
    }
}

TEST_F(Played, TheConnectionEndsAsTheCaptureEnded) {
    // The first two are endings by the gateway, which the replay has to repeat. In the next two
    // the captured client ended the connection, and in the last nobody did.
    enum class How { Fin, Reset, ClientReset, ClientFinAnswered, Silence };
    for (How how : {How::Fin, How::Reset, How::ClientReset, How::ClientFinAnswered, How::Silence}) {
        SCOPED_TRACE(int(how));
        CaptureBuilder b;
        const int c = b.connect(40001, 19227, kT0);
        b.send(c, true, rxFrame(0x10, 0, {}, 1), kT0 + kMs);
        if (how == How::Fin) b.fin(c, true, kT0 + 2 * kMs);
        if (how == How::Reset) b.reset(c, true, kT0 + 2 * kMs);
        const bool clientEnds = how == How::ClientReset || how == How::ClientFinAnswered;
        // Puts a reply to code 6 into the script, needed for the question that shows the live
        // connection to be open.
        if (how == How::Silence || clientEnds) exchange(b, c, 1, 6, 3);
        if (how == How::ClientReset) b.reset(c, false, kT0 + 4 * kMs);
        if (how == How::ClientFinAnswered) {
            // The order matters: the client's FIN comes first and the gateway's merely answers it,
            // so the end counts as the client's.
            b.fin(c, false, kT0 + 4 * kMs);
            b.fin(c, true, kT0 + 5 * kMs);
        }
        PlayOptions o;
        o.timing = false;
        play(scriptOf(b), o);
        EXPECT_EQ(client_.recvMessage(kWait), rxFrame(0x10, 0, {}, 1));
        if (how == How::Silence || clientEnds) {
            // Still open: it answers. (A client that ended the captured
            // connection is no reason to end the live one.)
            EXPECT_EQ(ask(7, 6).size(), 24u);
        } else {
            EXPECT_EQ(endOfStream(), how == How::Fin ? "FIN" : "reset");
        }
        // Both are needed before the next round, where play() sets up a new player and connects
        // the same client object again.
        player_->stop();
        client_.close();
    }
}

TEST_F(Played, AGapStopsTheReplayWhereTheCaptureMissesBytes) {
    CaptureBuilder b;
    const int c = b.connect(40001, 19227, kT0);
    // Lays four frames of 36 bytes into the gateway's stream, 144 bytes in all, without putting
    // them into packets. The slices below decide which of them the capture contains.
    for (int i = 0; i < 4; ++i) b.append(c, true, rxFrame(0x100 + i, 1, {uint8_t(i)}, 10 + i));
    b.slice(c, true, 0, 36, kT0 + kMs);
    // Starts at byte 72 and holds frames 2 and 3, so bytes 36 to 71 are absent.
    b.slice(c, true, 72, 72, kT0 + 2 * kMs);  // frame 1 is missing
    b.fin(c, true, kT0 + 3 * kMs);
    const Script s = scriptOf(b);
    // A gap does not make the capture unplayable, unlike a stream that ends within a message. It
    // takes the place of the FIN captured behind it, and the frames after it are not played.
    EXPECT_EQ(s.end, End::Gap);
    PlayOptions o;
    o.timing = false;
    play(s, o);
    EXPECT_EQ(client_.recvMessage(kWait), rxFrame(0x100, 1, {0}, 10));
    EXPECT_EQ(endOfStream(), "FIN") << "so that the client reads all before the gap";
    client_.close();
    // Wait for the replay to finish before the notices and counters are examined, as they are
    // filled while it runs.
    EXPECT_TRUE(player_->waitFinished(1, kWait));
    ASSERT_EQ(notices().size(), 1u);
    // The gateway's stream begins at sequence number 700000, so byte 36 is 700036. Packet 4 is the
    // first slice, after the three that open the connection, and its time is 1 ms = 0.001000 s.
    EXPECT_NE(notices()[0].find("stream 0 (10.77.0.2:40001 <-> 10.77.0.1:19227): the capture misses the "
                                "gateway's bytes from byte 36 (sequence number 700036) to 71, after packet 4, "
                                "0.001000 s into the connection: the replay stops there"),
              std::string::npos)
        << notices()[0];
    EXPECT_EQ(player_->counters().gapsReached, 1u);
}

} // namespace
