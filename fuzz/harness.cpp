#include "harness.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vexo::fuzz {

void fail(const char *what, long a, long b) {
    std::fprintf(stderr, "invariant broken: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

Rig::Rig() : gw(&canEthGwSvr[kFuzzGw]) {
    std::memset(static_cast<void *>(gw), 0, sizeof *gw);
    gw->link.sock = -1;
    reset();
}

void Rig::reset() {
    closeAll();
    detachSocket();
    // The whole record back to what load makes of it, so that no field of a
    // previous run carries over, with fresh locks. Every command deleted its
    // own timer when it ended; a callback of one may still be on its way.
    if (initialised_) {
        waitTimerCallbacks();
        releaseGatewayRecord(gw);
    }
    initGatewayRecord(gw);
    initialised_ = true;
    // Every list empty (-1 in every word), in one pass.
    std::memset(gw->filter.idFilter, 0xFF, sizeof gw->filter.idFilter);
    resetTxRing(gw);
    resetReadAhead(gw);
    gw->link.sock = -1;
    gw->config.net = 9;
    gw->link.connectSock = -1;
    gw->config.cmdTimeout = 5000;
    gw->peer.baudrate = 5;
    gw->peer.features = 0x0863;
    gw->peer.handleTag = kFuzzTag << 10;
    atomicStore(gw->life.rx.run, ThreadRun::Run);
    atomicStore(gw->link.linkUp, 1);
    atomicStore(gw->link.connected, 1);
}

HostHandle *Rig::open(int slot, uint32_t mode, int rxSize, int txSize) {
    auto *host = static_cast<HostHandle *>(std::calloc(1, sizeof(HostHandle)));
    auto *eth = static_cast<EthHandle *>(std::calloc(1, sizeof(EthHandle)));
    eth->gw = kFuzzGw;
    eth->slot = slot;
    eth->mode = mode;
    // The open's own steps; the queues are allocated at their exact sizes,
    // so that a write past one shows under the sanitizer.
    // A size of 0 stands for a handle without that queue.
    initHandleWaits(eth);
    if ((rxSize > 0 && rxqAlloc(&eth->rxq, rxSize) != VEXO_OK) ||
        (txSize > 0 && allocHandleQueue(txSize, &eth->txq.msgs, &eth->txq.size) != VEXO_OK))
        std::abort();
    eth->rxTimer = -1; // no timers: nothing here waits
    eth->txTimer = -1;
    host->magic = VEXO_HANDLE_MAGIC;
    host->fd = -1;
    host->priv = eth;
    Hold hold(gw->lock);
    gw->handles[slot] = host;
    handles_.push_back(host);
    return host;
}

void Rig::listen(HostHandle *h, int entry) {
    Hold hold(gw->lock);
    filterEnable(gw, ethOf(h), entry); // a full list takes nothing more
}

void Rig::closeAll() {
    for (HostHandle *h : handles_) {
        EthHandle *eth = ethOf(h);
        {
            Hold hold(gw->lock);
            atomicStore(h->magic, uint32_t(VEXO_HANDLE_CLOSED));
            gw->handles[eth->slot] = nullptr;
        }
        releaseHandleQueues(eth);
        std::free(eth);
        std::free(h);
    }
    handles_.clear();
}

void Rig::checkInvariants() const {
    Hold hold(gw->lock);
    if (!ringIntact(&gw->ring))
        fail("ring index", gw->ring.head, gw->ring.tail);
    for (HostHandle *h : handles_) {
        const EthHandle *e = ethOf(h);
        if (!rxqIntact(&e->rxq))
            fail("receive queue index", e->rxq.head, e->rxq.tail);
        if (!e->txq.msgs)
            continue;
        for (int32_t i : {e->txq.head, e->txq.next, e->txq.ack})
            if (i < 0 || i >= e->txq.size)
                fail("transmit queue index", i, e->txq.size);
        if (e->txq.inFlight < 0 || e->txq.inFlight > kWindow)
            fail("frames in flight", e->txq.inFlight, e->slot);
        // The oldest pushed entry awaits its confirmation.
        if (e->txq.ack != e->txq.next && e->txq.msgs[e->txq.ack].timestamp != kTxEntryAwaited)
            fail("ack rests on an entry that awaits nothing", e->txq.ack, e->slot);
        // What is counted in flight is exactly what awaits a confirmation
        // between ack and next.
        int awaited = 0;
        for (int i = e->txq.ack; i != e->txq.next; i = i + 1 >= e->txq.size ? 0 : i + 1)
            awaited += e->txq.msgs[i].timestamp == kTxEntryAwaited;
        if (awaited != e->txq.inFlight)
            fail("awaited entries differ from the in-flight count", awaited, e->txq.inFlight);
        // The window lies within the queue: ack <= next <= head.
        int flight = (e->txq.next - e->txq.ack + e->txq.size) % e->txq.size;
        int queued = (e->txq.head - e->txq.next + e->txq.size) % e->txq.size;
        if (flight + queued >= e->txq.size)
            fail("window outside the queue", flight, queued);
    }
}

int Rig::attachSocketPair() {
    detachSocket();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        fail("socketpair", errno);
    int big = 1 << 20;
    for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    {
        Hold send(gw->stream.sendLock);
        gw->link.sock = sv[0];
        atomicStore(gw->link.sockOpen, 1);
    }
    resetReadAhead(gw);
    peer_ = sv[1];
    return peer_;
}

void Rig::detachSocket() {
    {
        Hold send(gw->stream.sendLock);
        if (atomicLoad(gw->link.sockOpen))
            ::close(gw->link.sock);
        atomicStore(gw->link.sockOpen, 0);
        gw->link.sock = -1;
    }
    if (peer_ >= 0)
        ::close(peer_);
    peer_ = -1;
}

size_t feedAndShut(int fd, const uint8_t *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    return done;
}

// --- receive path --------------------------------------------------------------

namespace {

CanMsg msgOf(uint32_t id, uint8_t len, uint8_t seed) {
    CanMsg m{};
    m.id = id;
    m.len = len;
    for (int i = 0; i < 8; ++i)
        m.data[i] = uint8_t(seed + i);
    return m;
}

int send(HostHandle *h, std::vector<CanMsg> msgs) {
    int32_t n = int32_t(msgs.size());
    return canSendVxEth(h, msgs.data(), &n);
}

} // namespace

void setUpReceiveSession(Rig &rig) {
    // Modes, queue sizes and slots chosen so that every delivery rule, a
    // full queue, a missing queue and the slot bounds meet the stream.
    HostHandle *a = rig.open(0, 0, 16, 64);
    HostHandle *b = rig.open(1, 0x10, 3, 5);
    HostHandle *c = rig.open(7, 0x20, 2, 21);
    HostHandle *d = rig.open(300, 0x300, 64, 3);
    HostHandle *e = rig.open(511, 0x200, 0, 64);
    HostHandle *f = rig.open(42, 0x210, 5, 0);
    for (HostHandle *h : {a, b, c, d, e})
        rig.listen(h, 0x100);
    rig.listen(b, 0x000);
    rig.listen(a, 0x7FF);
    rig.listen(f, 0x7FF);
    rig.listen(f, 0x123);
    for (HostHandle *h : {a, c, e})
        rig.listen(h, VEXO_ID_ENTRY_EXT);
    rig.listen(a, VEXO_ID_ENTRY_EVENT0 + 5);
    rig.listen(d, VEXO_ID_ENTRY_EVENT0 + 200);
    rig.listen(f, VEXO_ID_ENTRY_EVENT0 + 5);

    std::vector<CanMsg> many;
    for (int i = 0; i < 20; ++i) {
        static const uint32_t ids[] = {0x100, 0x7FF, 0x20001234, 0x41000001, 0x40000005};
        many.push_back(msgOf(ids[i % 5], uint8_t(i % 9), uint8_t(i)));
    }
    send(a, many); // 16 in flight, the rest queued
    send(b, {msgOf(0x100, 8, 1), msgOf(0x000, 2, 2), msgOf(0x100, 8, 3), msgOf(0x100, 1, 4),
             msgOf(0x100, 0, 5), msgOf(0x100, 3, 6)}); // 4 fit
    send(c, {msgOf(0x3FFFFFFF, 8, 7), msgOf(0x20000000, 4, 8), msgOf(0x100, 8, 9)});
    send(d, {msgOf(0x100, 8, 10), msgOf(0x41FFFFFF, 8, 11)});
    send(e, {msgOf(0x100, 8, 12)});

    // A reader and a writer that wait, as far as the record shows it.
    Hold hold(rig.gw->lock);
    ethOf(a)->state |= kReaderWaits | kReadBusy;
    ethOf(d)->state |= kReaderWaits | kReadBusy;
    ethOf(c)->state |= kWriteBusy | kWriterWaits;
}

std::vector<uint8_t> takeRing(Rig &rig) {
    Hold hold(rig.gw->lock);
    GwServer *gw = rig.gw;
    std::vector<uint8_t> out;
    // As a sender that got every run out whole.
    RingRun run;
    while (ringTakeRun(&gw->ring, &run)) {
        const uint8_t *b = ringRunFrames(&gw->ring, run)->bytes;
        out.insert(out.end(), b, b + size_t(run.frames) * VEXO_FRAME_SIZE);
        ringEndRun(&gw->ring, run, run.frames);
    }
    return out;
}

size_t runReceiveSession(Rig &rig) {
    GwServer *gw = rig.gw;
    static MsgBuffer msg;
    size_t handled = 0;
    int idle = 0;
    for (;;) {
        int r = recvMessage(gw, &msg, 0);
        if (r == 0) {
            if (++idle > 3)
                break;
            continue;
        }
        idle = 0;
        if (r < 0)
            break;
        if (msg.words[0] == VEXO_MAGIC_CMD) {
            if (r != int(VEXO_CMD_HEADER_SIZE + msg.cmd.length) || msg.cmd.length > VEXO_CMD_MAX_PAYLOAD)
                fail("reply length", r, long(msg.cmd.length));
            handOverReply(gw, &msg);
        } else {
            if (msg.words[0] != VEXO_MAGIC_RX || r != VEXO_FRAME_SIZE)
                fail("frame", long(msg.words[0]), r);
            // As the receive thread does: frames already buffered are
            // dispatched under the same hold of lock.
            Hold hold(gw->lock);
            dispatchRxFrame(gw, &msg);
            while (handled % 3 != 0 && messageBuffered(gw) &&
                   getBe32(gw->stream.rxAhead + gw->stream.rxAheadStart) == VEXO_MAGIC_RX) {
                if (recvMessage(gw, &msg, 0) != VEXO_FRAME_SIZE)
                    fail("buffered frame");
                dispatchRxFrame(gw, &msg);
                ++handled;
            }
        }
        ++handled;
        rig.checkInvariants();

        // The application and the transmit thread move meanwhile.
        const auto &hs = rig.handles();
        HostHandle *h = hs[handled % hs.size()];
        if (handled % 5 == 0) {
            CanMsg got[4];
            int32_t n = 4;
            canTakeVxEth(h, got, &n);
            if (n < 0 || n > 4)
                fail("take count", n);
        }
        if (handled % 7 == 0) {
            CanMsgT got[2];
            int32_t n = 2;
            canTakeTEth(h, got, &n);
            if (n < 0 || n > 2)
                fail("take count", n);
        }
        if (handled % 6 == 0)
            send(h, {msgOf(handled % 2 ? 0x100 : 0x20000100, 8, uint8_t(handled)),
                     msgOf(0x41000000, 1, 0)});
        if (handled % 16 == 0)
            takeRing(rig);
        rig.checkInvariants();
    }
    return handled;
}

void runStreamTurns(Rig &rig, int peer, const uint8_t *data, size_t size) {
    GwServer *gw = rig.gw;
    // This thread plays the receive thread, the stream's only reader.
    markReceiveThread(gw);
    struct Unmark {
        GwServer *gw;
        ~Unmark() { markReceiveThread(gw, false); }
    } unmark{gw};
    static const size_t slices[] = {1, 7, 35, 36, 37, 24, 1048, 4096, 3};
    size_t done = 0;
    if (size == 0)
        shutdown(peer, SHUT_WR);
    for (size_t turn = 0;; ++turn) {
        if (done < size) {
            size_t n = slices[turn % (sizeof slices / sizeof slices[0])];
            n = n < size - done ? n : size - done;
            ssize_t w = ::send(peer, data + done, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0)
                done += size_t(w);
            if (done >= size || w <= 0)
                shutdown(peer, SHUT_WR);
        }
        int r = streamReadTurn(gw, 0);
        rig.checkInvariants();
        if (r < 0)
            return; // a broken stream or the end of it
        const auto &hs = rig.handles();
        HostHandle *h = hs[turn % hs.size()];
        CanMsg got[4];
        int32_t n = 4;
        canTakeVxEth(h, got, &n);
        if (n < 0 || n > 4)
            fail("take count", n);
        if (turn % 3 == 0)
            send(h, std::vector<CanMsg>{msgOf(turn % 2 ? 0x100 : 0x20000100, 8, uint8_t(turn))});
        if (turn % 8 == 0)
            takeRing(rig);
        rig.checkInvariants();
        if (turn > size + 64)
            fail("the stream never ended", long(turn), long(size));
    }
}

// --- command session -------------------------------------------------------------

HostHandle *setUpCommandSession(Rig &rig) {
    HostHandle *h = rig.open(0, 0, 16, 16);
    rig.listen(h, 0x100);
    rig.listen(h, VEXO_ID_ENTRY_EXT);
    rig.listen(h, VEXO_ID_ENTRY_EVENT0 + 5);
    return h;
}

int runHandshakePhase(Rig &rig) {
    GwServer *gw = rig.gw;
    atomicStore(gw->link.connected, 0);
    atomicStore(gw->link.linkUp, 1);
    markReceiveThread(gw);
    bool stopping = false;
    int r = runHandshake(gw, false, &stopping);
    markReceiveThread(gw, false);
    if (stopping)
        fail("handshake saw a stop", r);
    return r;
}

namespace {

// A record of exactly size bytes on the heap, so that a reply copied past
// its end shows under the address sanitizer.
struct Record {
    explicit Record(size_t n) : size(n), p(static_cast<uint8_t *>(std::malloc(n))) {
        std::memset(p, 0xA5, n);
    }
    ~Record() { std::free(p); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    size_t size;
    uint8_t *p;
};

// Plays the receive and the transmit thread: sends the queued requests and
// reads the next message only while a command waits for one, so the order
// of replies and commands is the same in every run. At the end of the
// stream the link counts as lost.
void standInReceiver(GwServer *gw, std::atomic<bool> &done, bool live) {
    static MsgBuffer msg;
    while (!done.load()) {
        sendQueuedCommands(gw);
        if (!commandAwaited(gw)) {
            std::this_thread::yield();
            continue;
        }
        int r = recvMessage(gw, &msg, live ? 50 : 0);
        if (r == 0) {
            if (live)
                continue;
            r = -1; // nothing more will come
        }
        if (r < 0)
            break;
        if (msg.words[0] == VEXO_MAGIC_CMD) {
            handOverReply(gw, &msg);
        } else {
            Hold hold(gw->lock);
            dispatchRxFrame(gw, &msg);
        }
    }
    // The link is gone: later commands answer at once, a waiting one is
    // ended the way the stop of a gateway ends it.
    {
        Hold hold(gw->lock);
        Hold send(gw->stream.sendLock);
        atomicStore(gw->link.connected, 0);
        atomicStore(gw->link.linkUp, 0);
        atomicStore(gw->link.linkEpoch, gw->link.linkEpoch + 1);
    }
    while (!done.load()) {
        endCommandWaits(gw);
        std::this_thread::yield();
    }
}

} // namespace

void runCommandPhase(Rig &rig, bool live) {
    GwServer *gw = rig.gw;
    HostHandle *h = rig.handles().empty() ? rig.open(0, 0, 16, 16) : rig.handles()[0];
    atomicStore(gw->link.connected, 1);
    atomicStore(gw->link.linkUp, 1);
    atomicStore(gw->link.txFailed, 0);
    std::atomic<bool> done{false};
    std::thread rx([&] { standInReceiver(gw, done, live); });

    // Identifier changes: enables (0x100 is listed already), an event, then
    // disables of an 11-bit identifier and of the 29-bit range.
    for (auto range : {std::array<uint32_t, 2>{0x200, 0x202}, {0x40000010, 0x40000010},
                       {0x80000201u, 0x80000201u}, {0xA0000000u, 0xA0000000u}}) {
        int32_t r[2] = {int32_t(range[0]), int32_t(range[1])};
        canIoctlVxEth(h, VEXO_IOCTL_CHANGE_IDS, r);
    }
    {
        Record st(sizeof(CanStatus));
        int r = canStatusVxEth(h, reinterpret_cast<CanStatus *>(st.p));
        if (r == 0 && (reinterpret_cast<CanStatus *>(st.p)->featureBits & ~0x0863))
            fail("status features outside the mask", reinterpret_cast<CanStatus *>(st.p)->featureBits);
    }
    {
        Record info(VEXO_INFO_RECORD_SIZE);
        canIoctlVxEth(h, VEXO_IOCTL_GW_INFO, info.p);
    }
    for (uint32_t code : {6u, 23u, 25u}) {
        Record r4(4);
        canIoctlVxEth(h, code, r4.p);
    }
    for (uint32_t code : {7u, 8u}) {
        Record r8(8);
        int r = canIoctlVxEth(h, code, r8.p);
        if (r != 0)
            for (size_t i = 0; i < 8; ++i)
                if (r8.p[i] != 0 && r != VEXO_UNSUPPORTED)
                    fail("failed 64-bit query left bytes", long(code), r);
    }
    {
        Record r4(4);
        std::memset(r4.p, 0x11, 4);
        canIoctlVxEth(h, 22, r4.p);
    }
    {
        Record r80(80);
        canIoctlVxEth(h, 24, r80.p);
        canIoctlVxEth(h, 24, nullptr);
    }
    {
        Record r40(40);
        canIoctlVxEth(h, 26, r40.p);
    }
    {
        Record baud(4);
        int32_t three = 3;
        std::memcpy(baud.p, &three, 4);
        canIoctlVxEth(h, VEXO_IOCTL_SET_BAUD, baud.p);
        canIoctlVxEth(h, VEXO_IOCTL_GET_BAUD, baud.p);
    }
    for (uint32_t len : {10u, 1024u}) {
        Record buf(VEXO_CMD_MAX_PAYLOAD);
        Record rec(sizeof(VexoPassThrough));
        auto *pt = reinterpret_cast<VexoPassThrough *>(rec.p);
        pt->length = len;
        pt->buffer = buf.p;
        int r = canIoctlVxEth(h, VEXO_IOCTL_PASS_THROUGH, pt);
        if (r == 0 && pt->length > VEXO_CMD_MAX_PAYLOAD)
            fail("pass-through length", long(pt->length));
    }
    canIoctlVxEth(h, 1, nullptr);
    {
        uint8_t ka[4] = VEXO_KEEPALIVE_PAYLOAD;
        uint32_t len = 4;
        canEthSendCmd(nullptr, VEXO_CMD_KEEPALIVE, ka, 4, gw, kCmdAsync, &len);
        if (len > 4)
            fail("keep-alive reply length", long(len));
    }
    setBaudrate(gw, 7, kCmdAsync);
    {
        // A queue flushed or filled meanwhile must still be sound.
        CanMsg m[2];
        int32_t n = 2;
        canTakeVxEth(h, m, &n);
    }
    done = true;
    rx.join();
    rig.checkInvariants();
}

} // namespace vexo::fuzz
