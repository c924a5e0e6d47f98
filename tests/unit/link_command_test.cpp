// The command channel against a scripted peer on a socket pair, with a
// stand-in receive thread handing replies over.
#include "link_fixture.h"

using namespace vexo;
using namespace vexo::test;
using Clock = std::chrono::steady_clock;

namespace {

// Sends commands through canEthSendCmd and setBaudrate to a thread that plays the gateway: it
// reads a 24-byte header and its payload from the peer socket, records the request in seen, then
// writes back what the test's script returns. In asynchronous tests the fixture's receiver and
// transmit threads run too, so a reply goes from the peer through handOverReply to the waiting
// caller. Synchronous tests leave those two threads off, because the caller reads the socket
// itself. Set script before the peer starts, since its thread reads it without a lock; seen is
// shared under seenMutex.
struct Request {
    uint32_t id, command, length;
    std::vector<uint8_t> payload;
};

class Command : public LinkFixture {
  protected:
    // Answers each request with what script returns (bytes to write).
    std::function<std::vector<uint8_t>(const Request &)> script;
    std::vector<Request> seen;
    std::mutex seenMutex;
    std::thread peerThread;
    std::atomic<bool> peerRun{false};

    void startPeer() {
        peerRun = true;
        peerThread = std::thread([this] {
            while (peerRun) {
                uint8_t h[24];
                // The 100 ms limit brings the loop back to peerRun, so an idle peer can still be
                // stopped and joined.
                if (!readExactly(peer, h, 24, 100))
                    continue;
                // Header fields are big-endian: id at byte 4, command at 8, payload length at 16,
                // the layout cmdBytes writes.
                Request q{getBe32(h + 4), getBe32(h + 8), getBe32(h + 16), {}};
                q.payload.resize(q.length);
                if (q.length)
                    readExactly(peer, q.payload.data(), q.length);
                {
                    std::lock_guard<std::mutex> g(seenMutex);
                    // Recorded before the reply is written, so once a command has returned with
                    // its answer, its request is already in seen.
                    seen.push_back(q);
                }
                auto out = script ? script(q) : std::vector<uint8_t>{};
                // An empty vector means silence, which is how a script, or a test without one,
                // plays a gateway that does not answer.
                if (!out.empty())
                    send(peer, out.data(), out.size(), MSG_NOSIGNAL);
            }
        });
    }
    // The peer thread has to be joined before the fixture's TearDown, which closes the socket that
    // thread reads.
    void TearDown() override {
        peerRun = false;
        if (peerThread.joinable())
            peerThread.join();
        LinkFixture::TearDown();
    }
    void start() {
        startPeer();
        startReceiver();
    }
    int async(uint32_t command, void *buf, uint32_t len, uint32_t *io = nullptr,
              HostHandle *h = nullptr) {
        return canEthSendCmd(h, command, buf, len, gw, kCmdAsync, io);
    }
};

// Echoes the request's id and command, so the reply matches the waiting command; result goes into
// the header's last word, at byte 20.
std::vector<uint8_t> answer(const Request &q, uint32_t result, std::vector<uint8_t> payload = {}) {
    return cmdBytes(q.id, q.command, result, payload);
}

// Pairs the result word a gateway sends with the value the caller gets: 5 comes through as 5,
// while 0xFFFFFFFE becomes VEXO_NOT_CONNECTED.
struct ResultCase {
    const char *name;
    uint32_t result;
    int expect;
};
class CommandResult : public Command, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(CommandResult, GatewayResultWord) {
    script = [&](const Request &q) { return answer(q, GetParam().result, {9, 9, 9, 9}); };
    start();
    uint8_t buf[4] = {};
    EXPECT_EQ(async(3, buf, 4), GetParam().expect);
    EXPECT_EQ(atomicLoad(gw->link.connected), 1) << "a gateway's own error keeps the link";
}

INSTANTIATE_TEST_SUITE_P(Results, CommandResult,
                         ::testing::Values(
                             ResultCase{"success", 0, 0},
                             ResultCase{"not_connected_word", 0xFFFFFFFE, VEXO_NOT_CONNECTED},
                             ResultCase{"gateway_error", 5, 5}),
                         [](const auto &i) { return std::string(i.param.name); });

// Uses the same result word 5 as the gateway_error case, which expects 5 back; here the cleared
// link flag turns the answer into VEXO_NOT_CONNECTED.
TEST_F(Command, ErrorAfterLinkLossAnswers275) {
    script = [&](const Request &q) {
        atomicStore(gw->link.connected, 0); // the link goes down before the reply is examined
        return answer(q, 5);
    };
    start();
    uint8_t buf[4] = {};
    EXPECT_EQ(async(3, buf, 4), VEXO_NOT_CONNECTED);
}

TEST_F(Command, NotConnectedSendsNothingAndKeepsTransId) {
    start();
    atomicStore(gw->link.connected, 0);
    // Taken after the link is marked down, to show that a refused command uses up no transaction
    // id.
    int32_t before = gw->cmd.transId;
    uint8_t buf[4] = {};
    EXPECT_EQ(async(3, buf, 4), VEXO_NOT_CONNECTED);
    EXPECT_EQ(gw->cmd.transId, before);
    // Gives a request sent by mistake time to reach the peer thread; without the pause an empty
    // seen would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(seenMutex);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Command, PayloadLimit) {
    script = [&](const Request &q) { return answer(q, 0); };
    start();
    std::vector<uint8_t> big(1025, 1);
    // The refused size goes first. Had it been sent, it would come ahead of the 1024-byte request
    // in the stream, so a single entry in seen shows it stayed back without any waiting.
    EXPECT_EQ(async(11, big.data(), 1025), VEXO_BAD_RANGE);
    EXPECT_EQ(async(11, big.data(), 1024), 0);
    std::lock_guard<std::mutex> g(seenMutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].length, 1024u);
}

TEST_F(Command, NoGatewayNoHandleIs77) {
    EXPECT_EQ(canEthSendCmd(nullptr, 3, nullptr, 0, nullptr, kCmdAsync, nullptr), VEXO_EBADFD);
}

// No script is set, so the peer reads the request and stays silent. The fixture's cmdTimeout is
// 200 ms; the bounds of 150 and 1500 ms leave room for timer slack and a slow machine. Unlike an
// error result from the gateway, silence costs the link.
TEST_F(Command, SilentGatewayTimesOutAndDropsLink) {
    start();
    uint8_t buf[4] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(async(6, buf, 4), VEXO_CMD_FAILED);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(atomicLoad(gw->link.connected), 0);
}

TEST_F(Command, HandleClosedDuringWaitIs276) {
    HostHandle h = {};
    h.magic = VEXO_HANDLE_MAGIC;
    script = [&](const Request &) {
        // Runs on the peer thread after the request has arrived, so the handle was still open when
        // the command was sent. With no reply following, the wait must end by noticing the changed
        // magic.
        atomicStore(h.magic, VEXO_HANDLE_CLOSED);
        return std::vector<uint8_t>{};
    };
    start();
    uint8_t buf[4] = {};
    EXPECT_EQ(async(6, buf, 4, nullptr, &h), VEXO_CLOSED);
}

TEST_F(Command, StrayReplyDoesNotEndTheWait) {
    script = [&](const Request &q) {
        // The stray reply carries a foreign id and goes out in the same write, ahead of the real
        // one. Its 0xEE bytes would show in buf if matching by id failed.
        auto stray = cmdBytes(q.id + 1000, q.command, 0, {0xEE, 0xEE, 0xEE, 0xEE});
        auto own = answer(q, 0, {1, 2, 3, 4});
        stray.insert(stray.end(), own.begin(), own.end());
        return stray;
    };
    start();
    uint8_t buf[4] = {};
    EXPECT_EQ(async(3, buf, 4), 0);
    EXPECT_EQ(buf[0], 1) << "the stray payload never reaches the caller";
    EXPECT_EQ(buf[3], 4);
}

// Commands run side by side, each matched to its reply by transaction id:
// one whose reply is late holds back no other, and each gets its own
// payload, whichever reply comes first.
TEST_F(Command, ConcurrentCommandsEachGetTheirOwnReply) {
    std::mutex m;
    std::vector<Request> held;
    script = [&](const Request &q) {
        if (q.command == 10) { // kept back until the other one is answered
            std::lock_guard<std::mutex> g(m);
            held.push_back(q);
            return std::vector<uint8_t>{};
        }
        auto out = answer(q, 0, {2, 2, 2, 2});
        std::lock_guard<std::mutex> g(m);
        // The held replies are appended behind this command's own, so the replies arrive in the
        // opposite order to the requests.
        for (const Request &h : held) {
            auto late = answer(h, 0, {1, 1, 1, 1});
            out.insert(out.end(), late.begin(), late.end());
        }
        return out;
    };
    start();
    uint8_t slow[4] = {}, fast[4] = {};
    // Starts at a value other than the expected 0, so a result that was not stored cannot pass for
    // success.
    std::atomic<int> slowResult{-100};
    std::thread first([&] { slowResult = async(10, slow, 4); });
    auto heldOne = [&] {
        std::lock_guard<std::mutex> g(m);
        return !held.empty();
    };
    // Command 10 must be held before command 3 is sent. If 3 arrived first, the script would find
    // held empty and nothing would later answer 10.
    for (auto end = Clock::now() + std::chrono::seconds(5); !heldOne() && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(heldOne()) << "the first command's request never came";
    EXPECT_EQ(async(3, fast, 4), 0);
    first.join();
    EXPECT_EQ(slowResult.load(), 0);
    EXPECT_EQ(fast[0], 2);
    EXPECT_EQ(slow[0], 1);
    EXPECT_EQ(atomicLoad(gw->link.connected), 1);
}

TEST_F(Command, StrayReplyThenSilenceStillTimesOut) {
    // Every reply has an id one too high. The upper time bound shows that a stray reply does not
    // keep the wait going without end.
    script = [&](const Request &q) { return cmdBytes(q.id + 1, q.command, 0, {}); };
    start();
    uint8_t buf[4] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(async(3, buf, 4), VEXO_CMD_FAILED);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_LT(ms, 1500);
}

TEST_F(Command, AsyncIdsHaveBit31ClearAndWrap) {
    script = [&](const Request &q) { return answer(q, 0); };
    start();
    // The id is advanced before use and bit 31 is masked off: from 0x7FFFFFFE the three requests
    // carry 0x7FFFFFFF, 0 and 1. Synchronous requests have that bit set instead.
    gw->cmd.transId = 0x7FFFFFFE;
    uint8_t buf[4] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(async(3, buf, 4), 0);
    std::lock_guard<std::mutex> g(seenMutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].id, 0x7FFFFFFFu);
    EXPECT_EQ(seen[1].id, 0u);
    EXPECT_EQ(seen[2].id, 1u);
}

struct DeliveryCase {
    const char *name;
    uint32_t command;
    uint32_t requestLength;
    uint32_t replyLength;
    // The room the caller states through the in/out length, which comes back as the number of
    // bytes copied. With -1 a null pointer is passed, and expectInOut is not checked.
    int inOut; // -1: none
    uint32_t expectCopied;
    int expectInOut;
};
class CommandDelivery : public Command, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(CommandDelivery, LengthRules) {
    const auto &c = GetParam();
    std::vector<uint8_t> reply(c.replyLength);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = uint8_t(i + 1);
    script = [&](const Request &q) { return answer(q, 0, reply); };
    start();
    // Larger than the biggest reply and zeroed, so that the end of the copied bytes can be found
    // below.
    std::vector<uint8_t> buf(1100, 0);
    uint32_t io = c.inOut < 0 ? 0 : uint32_t(c.inOut);
    ASSERT_EQ(async(c.command, buf.data(), c.requestLength, c.inOut < 0 ? nullptr : &io), 0);
    uint32_t copied = 0;
    // Counts bytes that follow the pattern 1, 2, 3 and so on. After a 4-byte copy, buf[4] is 0
    // where 5 is expected, so the count stops at 4; after 1024 bytes the next expected value is 1,
    // which also differs from 0.
    while (copied < buf.size() && buf[copied] == uint8_t(copied + 1))
        ++copied;
    EXPECT_EQ(copied, c.expectCopied);
    if (c.inOut >= 0) {
        EXPECT_EQ(int(io), c.expectInOut);
    }
}

// With an in/out length the copy is cut to that room: room 2 and reply 4 give 2. Without one the
// request length is the limit: request 8 and reply 38 give 8. Command 11 ignores both and delivers
// all 1024 bytes, so its caller needs a buffer for a full payload.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandDelivery,
    ::testing::Values(DeliveryCase{"room_10_reply_4", 10, 4, 4, 10, 4, 4},
                      DeliveryCase{"room_2_reply_4", 10, 4, 4, 2, 2, 2},
                      DeliveryCase{"no_room_given", 4, 38, 38, -1, 38, 0},
                      DeliveryCase{"no_room_shorter_request", 4, 8, 38, -1, 8, 0},
                      DeliveryCase{"passthrough_1024", 11, 4, 1024, 4, 1024, 1024}),
    [](const auto &i) { return std::string(i.param.name); });

// Synchronous mode: the calling thread reads the socket itself.
class SyncCommand : public Command {
  protected:
    // Marks the calling thread as the gateway's receive thread for the length of the call. Do not
    // combine it with startReceiver, or two threads would take bytes from one socket.
    int sync(uint32_t command, void *buf, uint32_t len) {
        markReceiveThread(gw);
        int r = canEthSendCmd(nullptr, command, buf, len, gw, kCmdSync, nullptr);
        markReceiveThread(gw, false);
        return r;
    }
};

TEST_F(SyncCommand, FrameBeforeReplyIsDroppedAndIdHasBit31) {
    script = [&](const Request &q) {
        // A 36-byte frame, zero but for its magic, lies ahead of the reply; the command must read
        // past it whole to find its answer.
        std::vector<uint8_t> f(36, 0);
        putBe32(&f[0], VEXO_MAGIC_RX);
        auto own = answer(q, 0, {7, 7, 7, 7});
        f.insert(f.end(), own.begin(), own.end());
        return f;
    };
    atomicStore(gw->link.connected, 0); // the handshake runs before the link counts as connected
    startPeer();
    uint8_t buf[4] = {};
    EXPECT_EQ(sync(4, buf, 4), 0);
    EXPECT_EQ(buf[0], 7);
    std::lock_guard<std::mutex> g(seenMutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].id & 0x80000000u);
}

TEST_F(SyncCommand, SuccessWithOtherIdFails) {
    // Flipping the lowest bit leaves bit 31 as it was, so the reply fails on the id alone although
    // its result word says success.
    script = [&](const Request &q) { return cmdBytes(q.id ^ 1, q.command, 0, {}); };
    atomicStore(gw->link.connected, 0);
    startPeer();
    uint8_t buf[4] = {};
    EXPECT_EQ(sync(4, buf, 4), VEXO_CMD_FAILED);
}

TEST_F(SyncCommand, SilentGatewayEndsAfterFourTimeouts) {
    atomicStore(gw->link.connected, 0);
    // Four waits of 50 ms make 200 ms; the lower bound of 190 allows a little timer slack.
    gw->config.cmdTimeout = 50;
    startPeer();
    uint8_t buf[4] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(sync(4, buf, 4), VEXO_CMD_FAILED);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 1000);
}

TEST_F(SyncCommand, PeerCloseEndsAtOnce) {
    atomicStore(gw->link.connected, 0);
    // With a 2000 ms time-out, a return within 500 ms can come only from noticing the closed
    // socket.
    gw->config.cmdTimeout = 2000;
    close(peer);
    // Keeps TearDown from closing the same descriptor again.
    peer = -1;
    uint8_t buf[4] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(sync(4, buf, 4), VEXO_CMD_FAILED);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(Command, SetBaudrateSkipsUnchangedCode) {
    script = [&](const Request &q) { return answer(q, 0); };
    start();
    // An unknown rate makes the first call send. The second finds code 5 already set and returns 0
    // without a request, so three calls leave two entries in seen.
    gw->peer.baudrate = VEXO_BAUD_UNKNOWN;
    EXPECT_EQ(setBaudrate(gw, 5, kCmdAsync), 0);
    EXPECT_EQ(setBaudrate(gw, 5, kCmdAsync), 0);
    EXPECT_EQ(setBaudrate(gw, 6, kCmdAsync), 0);
    std::lock_guard<std::mutex> g(seenMutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].command, 2u);
    EXPECT_EQ(getBe32(seen[0].payload.data()), 5u);
    EXPECT_EQ(getBe32(seen[1].payload.data()), 6u);
    EXPECT_EQ(gw->peer.baudrate, 6);
}

} // namespace
