// A gateway record and handles set up the way the open does it, without
// threads or a connection, for the data-path and control unit tests; and a
// minimal peer that answers command messages on a socket pair.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/control.h"
#include "datapath/datapath.h"
#include "link/link.h"
#include "plugin/plugin.h"

namespace vexo::test {

constexpr int kTestGw = 3;

// Polls pred until it holds or the deadline passes.
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// One "CRXM" as recvMessage leaves it: word 0 in host order, the rest as on
// the wire.
struct Rx {
    uint8_t kind = VEXO_RX_STD;
    uint16_t idField = 0;
    uint8_t len = 8;
    std::array<uint8_t, 8> data{};
    uint8_t b22 = 0, b23 = 0;
    uint16_t idLow = 0;
    uint64_t timestamp = 0;

    Rx &handleWord(uint16_t w) { b22 = uint8_t(w >> 8); b23 = uint8_t(w); return *this; }
    Rx &lost(uint16_t n) { b22 = uint8_t(n); b23 = uint8_t(n >> 8); return *this; }

    MsgBuffer msg() const {
        MsgBuffer m;
        std::memset(&m, 0, sizeof m);
        m.words[0] = VEXO_MAGIC_RX;
        m.bytes[rxf::kKind] = kind;
        putBe16(m.bytes + rxf::kId, idField);
        putBe16(m.bytes + rxf::kLen, len);
        std::memcpy(m.bytes + rxf::kData, data.data(), 8);
        m.bytes[22] = b22;
        m.bytes[23] = b23;
        putBe16(m.bytes + rxf::kIdLow, idLow);
        putBe64(m.bytes + rxf::kTime, timestamp);
        return m;
    }
};

inline CanMsg canMsg(uint32_t id, uint8_t len = 8, std::array<uint8_t, 8> data = {}) {
    CanMsg m{};
    m.id = id;
    m.len = len;
    std::memcpy(m.data, data.data(), 8);
    return m;
}

struct TestHandle {
    HostHandle host{};
    EthHandle *eth = nullptr;
};

class DatapathFixture : public ::testing::Test {
  protected:
    GwServer *gw = &canEthGwSvr[kTestGw];
    std::vector<std::unique_ptr<TestHandle>> handles_;

    // The record as load and a first open make it, then what a connected
    // gateway has: a tag, a configured time-out, a running receive thread
    // (the command channel gives up without one) that has completed its
    // handshake.
    void SetUp() override {
        initGatewayRecord(gw);
        gw->config.net = 7;
        gw->config.cmdTimeout = 1000;
        ASSERT_EQ(startGatewayRecord(gw), VEXO_OK);
        gw->peer.handleTag = 0x0C00;
        resetReadAhead(gw);
        atomicStore(gw->life.rx.run, ThreadRun::Run);
        markConnected(gw);
    }

    void TearDown() override {
        for (auto &t : handles_)
            deleteHandleTimers(t->eth);
        deleteGatewayTimers(gw);
        waitTimerCallbacks();
        for (auto &t : handles_) {
            releaseHandleQueues(t->eth);
            std::free(t->eth);
        }
        handles_.clear();
        releaseGatewayRecord(gw);
    }

    // A handle built by the open's own steps; the queues hold rxSize and
    // txSize messages (0: no queue, as after a failed allocation).
    HostHandle *open(int slot, uint32_t mode = 0, int rxSize = 16, int txSize = 64,
                     uint64_t rxTimeoutMs = 0, uint64_t txTimeoutMs = 0) {
        auto t = std::make_unique<TestHandle>();
        auto *eth = static_cast<EthHandle *>(std::calloc(1, sizeof(EthHandle)));
        eth->gw = kTestGw;
        eth->slot = slot;
        eth->mode = mode;
        initHandleWaits(eth);
        if (rxSize > 0) {
            EXPECT_EQ(rxqAlloc(&eth->rxq, rxSize), VEXO_OK);
        }
        if (txSize > 0) {
            EXPECT_EQ(allocHandleQueue(txSize, &eth->txq.msgs, &eth->txq.size), VEXO_OK);
        }
        eth->rxTimeout = rxTimeoutMs * kMs;
        eth->txTimeout = txTimeoutMs * kMs;
        t->host.magic = VEXO_HANDLE_MAGIC;
        t->host.fd = -1;
        t->host.priv = eth;
        t->eth = eth;
        EXPECT_EQ(createHandleTimers(&t->host, eth), VEXO_OK);
        gw->handles[slot] = &t->host;
        handles_.push_back(std::move(t));
        return &handles_.back()->host;
    }

    // The close's part that the data path sees: invalid, its waiters
    // signalled, out of the table.
    void closeLike(HostHandle *h) {
        Hold hold(gw->lock);
        EthHandle *eth = ethOf(h);
        atomicStore(h->magic, VEXO_HANDLE_CLOSED);
        signalReader(gw, eth);
        signalWriter(gw, eth);
        gw->handles[eth->slot] = nullptr;
        atomicStore(eth->idCount, 0);
        removeSlotFromFilter(gw, eth->slot);
    }

    // closeLike, then the records are freed at once, so that a later touch
    // of them shows under the address sanitizer.
    void destroy(HostHandle *h) {
        closeLike(h);
        EthHandle *e = ethOf(h);
        deleteHandleTimers(e);
        waitTimerCallbacks();
        releaseHandleQueues(e);
        std::free(e);
        for (auto it = handles_.begin(); it != handles_.end(); ++it)
            if (&(*it)->host == h) {
                handles_.erase(it);
                break;
            }
    }

    // Enables an identifier entry for the handle as VEXO_IOCTL_CHANGE_IDS
    // does, without the command to the gateway.
    void listen(HostHandle *h, int entry) {
        Hold hold(gw->lock);
        ASSERT_TRUE(filterEnable(gw, ethOf(h), entry)) << "list full";
    }

    void dispatch(const Rx &rx) {
        MsgBuffer m = rx.msg();
        Hold hold(gw->lock);
        dispatchRxFrame(gw, &m);
    }

    // The handle's receive queue, oldest first, without taking anything.
    std::vector<CanMsgT> queued(HostHandle *h) {
        Hold hold(gw->lock);
        const RxQueue *q = &ethOf(h)->rxq;
        std::vector<CanMsgT> out;
        for (int32_t k = 0; k < rxqCount(q); ++k)
            out.push_back(rxqPeek(q, k));
        return out;
    }

    // Frames waiting in the gateway's ring.
    int ringCount() {
        Hold hold(gw->lock);
        return vexo::ringCount(&gw->ring);
    }

    // A frame of no handle that takes a place in the ring; as a frame of
    // kind 0 with identifier `mark`, it carries the mark in bytes 4..7.
    void pushFiller(uint32_t mark) {
        CanMsgT filler{};
        filler.id = mark;
        ASSERT_EQ(ringPush(&gw->ring, &filler, 0, 0), VEXO_OK);
    }
    // Frames of no handle fill the ring until room places are left.
    void fillRing(int room) {
        Hold hold(gw->lock);
        while (ringRoom(&gw->ring) > room)
            pushFiller(0x7FF);
    }
    // As a sender that got every waiting frame out whole.
    void drainRing() {
        Hold hold(gw->lock);
        RingRun run;
        while (ringTakeRun(&gw->ring, &run))
            ringEndRun(&gw->ring, run, run.frames);
    }
    // The ring as a new connection leaves it, then frames sent up to slot
    // tail and frames waiting from tail to head; each waiting frame carries
    // its slot number as its mark (pushFiller).
    void placeRing(int tail, int head) {
        Hold hold(gw->lock);
        ringReset(&gw->ring);
        for (int i = 0; i < tail; ++i)
            pushFiller(0x7FF);
        RingRun run;
        if (tail > 0 && ringTakeRun(&gw->ring, &run))
            ringEndRun(&gw->ring, run, run.frames);
        for (int i = tail; i != head; i = (i + 1) % kRingSize)
            pushFiller(uint32_t(i));
    }

    // The gateway's confirmation of the frame in ring slot i.
    Rx echoOf(int slotInRing) {
        const uint8_t *b = ringSlot(&gw->ring, slotInRing).bytes;
        Rx rx;
        uint8_t kind = b[txf::kKind];
        rx.kind = kind == VEXO_TX_EXT ? VEXO_RX_EXT_ECHO : VEXO_RX_STD_ECHO;
        rx.idField = getBe16(b + txf::kId);
        rx.len = b[txf::kLen + 1];
        std::memcpy(rx.data.data(), b + txf::kData, 8);
        rx.handleWord(getBe16(b + txf::kHandle));
        rx.idLow = getBe16(b + txf::kIdLow);
        return rx;
    }

    Rx ownEcho(HostHandle *h, uint16_t idField, uint8_t len = 8) {
        Rx rx;
        rx.kind = VEXO_RX_STD_ECHO;
        rx.idField = idField;
        rx.len = len;
        rx.handleWord(uint16_t(gw->peer.handleTag | ethOf(h)->slot));
        return rx;
    }
};

// Answers every command request sent on the gateway's socket and hands the
// reply over the way the receive thread does. reply() decides the result
// word and payload per request.
class CommandPeer {
  public:
    struct Request {
        uint32_t command;
        std::vector<uint8_t> payload;
    };
    struct Reply {
        uint32_t result = 0;
        std::vector<uint8_t> payload;
        bool silent = false; // send nothing
    };

    using ReplyFn = std::function<Reply(const Request &)>;

    // By default every command succeeds and its payload comes back.
    explicit CommandPeer(GwServer *gw, ReplyFn fn = nullptr) : gw_(gw) {
        reply_ = fn ? std::move(fn) : [](const Request &r) { return Reply{0, r.payload, false}; };
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            std::abort();
        adoptSocket(gw_, sv[0]);
        peer_ = sv[1];
        thread_ = std::thread([this] { run(); });
        // The real transmit thread sends the commands.
        atomicStore(gw_->life.tx.run, ThreadRun::Run);
        sender_ = std::thread([this] { txThread(gw_); });
    }
    ~CommandPeer() {
        stop_ = true;
        thread_.join();
        atomicStore(gw_->life.tx.run, ThreadRun::StopAsked);
        wakeTxThread(gw_);
        sender_.join();
        closeLinkSocket(gw_);
        ::close(peer_);
        gw_->link.sock = -1;
    }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }

  private:
    bool readAll(uint8_t *p, size_t n) {
        while (n) {
            ssize_t r = ::read(peer_, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    void run() {
        while (!stop_) {
            pollfd p = {peer_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t head[VEXO_CMD_HEADER_SIZE];
            if (!readAll(head, sizeof head))
                return;
            Request req;
            req.command = getBe32(head + 8);
            uint32_t len = getBe32(head + 16);
            req.payload.resize(len);
            if (len && !readAll(req.payload.data(), len))
                return;
            {
                std::lock_guard<std::mutex> g(m_);
                requests_.push_back(req);
            }
            Reply rep = reply_(req);
            if (rep.silent)
                continue;
            std::vector<uint8_t> out(VEXO_CMD_HEADER_SIZE + rep.payload.size());
            std::memcpy(out.data(), head, VEXO_CMD_HEADER_SIZE);
            putBe32(out.data() + 16, uint32_t(rep.payload.size()));
            putBe32(out.data() + 20, rep.result);
            if (!rep.payload.empty())
                std::memcpy(out.data() + VEXO_CMD_HEADER_SIZE, rep.payload.data(), rep.payload.size());
            if (::write(peer_, out.data(), out.size()) != ssize_t(out.size()))
                return;
            MsgBuffer msg;
            if (recvMessage(gw_, &msg, 1000) > 0 && msg.words[0] == VEXO_MAGIC_CMD)
                handOverReply(gw_, &msg);
        }
    }

    GwServer *gw_;
    ReplyFn reply_;
    int peer_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Request> requests_;
    std::thread thread_;
    std::thread sender_;
};

} // namespace vexo::test
