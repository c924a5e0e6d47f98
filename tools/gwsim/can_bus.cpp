// A SocketCAN interface as the simulator's bus.
//
// Guarantees:
//   - A client's frame is confirmed (its own echo, kind 5 or 16) only once
//     the kernel reports it sent: the socket reads its own frames back,
//     flagged MSG_CONFIRM. The other clients get that echo as their bus
//     frame, as on the simulated bus.
//   - The interface sends one socket's frames in order, and txM_ makes the
//     order of the writes the order of `awaited_`. An echo confirms the
//     first awaited frame with its identifier, length and data (else with
//     its identifier and length), and every older awaited frame with it:
//     those went out before it, only their echoes were dropped on the way
//     to us (a full receive buffer, counted in canDropped).
//   - A write the interface refuses is answered with a transmit abort
//     (kind 12) carrying the sender's handle word, never confirmed.
//   - Frames of other programs go to every client that enabled them;
//     frames the kernel dropped before we read them are handed on as the
//     lost count of the next one. Remote, error and CAN FD frames cannot be
//     carried: counted, with one notice on first sight of each kind.
#include "gwsim/engine.h"

#include <cstring>
#include <poll.h>

namespace gwsim {

namespace {

constexpr int kReadSliceMs = 100;  // how soon the reader sees a stop

}  // namespace

CanBus::~CanBus() { stop(); }

bool CanBus::start(const std::string& iface, std::string* error) {
    if (!sock_.open(iface, true, error)) return false;
    run_ = true;
    reader_ = std::thread([this] { readerMain(); });
    return true;
}

void CanBus::stop() {
    run_ = false;
    if (reader_.joinable()) reader_.join();
    sock_.close();
}

void CanBus::note(const std::string& line) {
    if (eng_.cfg.notice) eng_.cfg.notice(sock_.iface() + ": " + line);
}

void CanBus::transmit(Conn& from, const uint8_t* m) {
    Awaited a{};
    a.conn = from.id;
    std::memcpy(a.ctxm.data(), m, kFrameSize);
    const bool ext = m[8] == 15;
    const uint16_t field = get16(m + 10);
    a.id = ext ? kExtFlag | ((uint32_t(field) << 16 | get16(m + 24)) & 0x1FFFFFFFu) : field;
    // A length code above 8 means 8 data bytes on a classic bus.
    a.len = uint8_t(std::min(m[13] & 0x0F, 8));
    std::memcpy(a.data.data(), m + 14, 8);
    int err = 0;
    if (!ext && field > 0x7FF) {
        err = EINVAL;  // no 11-bit identifier: nothing that could go on the bus
    } else {
        std::lock_guard<std::mutex> order(txM_);
        {
            // Before the write: the echo may be read before it returns.
            std::lock_guard<std::mutex> l(awaitM_);
            a.seq = nextSeq_++;
            awaited_.push_back(a);
        }
        // Counted first: the echo, and a look at the counters after it, may
        // come before the write returns.
        ++eng_.ctr.canSent;
        err = sock_.send(a.id, a.len, a.data.data());
        if (err != 0) {
            --eng_.ctr.canSent;
            std::lock_guard<std::mutex> l(awaitM_);
            for (auto it = awaited_.begin(); it != awaited_.end(); ++it)
                if (it->seq == a.seq) {
                    awaited_.erase(it);
                    break;
                }
        }
    }
    if (err == 0) return;
    if (eng_.ctr.canFailed++ == 0)
        note(std::string("a client's frame could not be sent (") + std::strerror(err) +
             "); such frames get a transmit abort");
    uint8_t abort[kFrameSize];
    buildAbortFrame(abort, get16(m + 22), 12, eng_.stamp());
    from.enqueue(abort, kFrameSize, false);
}

void CanBus::confirm(const Awaited& a, uint64_t stamp) {
    BusFrame echo;
    buildEcho(echo, a.ctxm.data(), stamp);
    ++eng_.ctr.echoes;
    ++eng_.ctr.canConfirmed;
    auto c = eng_.findConn(a.conn);
    if (c && !c->finished.load()) c->enqueue(echo.bytes, kFrameSize, false);
    eng_.ctr.foreignEchoes += eng_.deliver(&echo, 1, c.get(), true);
}

void CanBus::fromOthers(const cansock::Received& r, uint64_t stamp) {
    Frame f;
    f.id = r.id;
    f.len = r.len;
    f.data = r.data;
    f.lost = uint16_t(std::min<uint32_t>(pendingLost_, 0xFFFF));
    pendingLost_ -= f.lost;
    BusFrame b;
    buildDataFrame(b, f, stamp);
    ++eng_.ctr.injected;
    ++eng_.ctr.canReceived;
    eng_.ctr.delivered += eng_.deliver(&b, 1, nullptr, false);
}

void CanBus::readerMain() {
    bool failing = false;
    std::vector<Awaited> done;
    while (run_.load()) {
        cansock::Received r;
        const int got = sock_.receive(&r, kReadSliceMs);
        if (got < 0) {
            // An interface that went down (ip link set vcan0 down) comes
            // back by itself; say so once and keep trying.
            if (!failing) note(std::string("reading failed: ") + std::strerror(errno) + "; retrying");
            failing = true;
            ::poll(nullptr, 0, kReadSliceMs);
            continue;
        }
        if (got == 0) continue;
        if (failing) note("reading again");
        failing = false;
        pendingLost_ += r.dropped;
        eng_.ctr.canDropped += r.dropped;
        const uint64_t stamp = eng_.stamp();
        if (r.own) {
            // Our own write, now sent (only classic data frames are written).
            done.clear();
            {
                std::lock_guard<std::mutex> l(awaitM_);
                auto match = awaited_.end();
                for (auto it = awaited_.begin(); it != awaited_.end(); ++it) {
                    if (it->id != r.id || it->len != r.len) continue;
                    if (std::memcmp(it->data.data(), r.data.data(), r.len) == 0) {
                        match = it;
                        break;
                    }
                    if (match == awaited_.end()) match = it;
                }
                if (match != awaited_.end()) {
                    done.assign(awaited_.begin(), match + 1);
                    awaited_.erase(awaited_.begin(), match + 1);
                }
            }
            for (const auto& a : done) confirm(a, stamp);
        } else if (r.kind == cansock::Kind::Data) {
            fromOthers(r, stamp);
        } else {
            auto& count = r.kind == cansock::Kind::Remote ? eng_.ctr.canRemote
                          : r.kind == cansock::Kind::Error ? eng_.ctr.canError
                                                           : eng_.ctr.canFd;
            ++count;
            bool first;
            {
                std::lock_guard<std::mutex> l(awaitM_);
                first = !seen_[int(r.kind)];
                seen_[int(r.kind)] = true;
            }
            if (first)
                note(std::string("skipping ") + cansock::kindName(r.kind) +
                     ": the gateway protocol cannot carry them (counted in --stats)");
        }
        eng_.notifyObservers();
    }
}

}  // namespace gwsim
