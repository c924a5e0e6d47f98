// One client connection: its reader, its writer and its output queue.
#include "gwsim/engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim {

namespace {

constexpr size_t kReadBuffer = 256 * 1024;

bool sendAll(int fd, uint64_t conn, const uint8_t* p, size_t n, bool oneByte, Engine& eng) {
    while (n > 0) {
        // MSG_NOSIGNAL: a client that went away gives EPIPE, not SIGPIPE.
        ssize_t s = ::send(fd, p, oneByte ? 1 : n, MSG_NOSIGNAL);
        if (s < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        eng.ctr.bytesOut += uint64_t(s);
        ++eng.ctr.sendCalls;
        if (eng.pcap) eng.pcap->data(conn, PcapWriter::Side::Server, p, size_t(s));
        p += s;
        n -= size_t(s);
    }
    return true;
}

// The loseFrame fault's verdict on one "CTXM" frame.
bool loses(const Faults& f, const uint8_t* ctxm) {
    std::array<uint8_t, kFrameSize> raw;
    std::memcpy(raw.data(), ctxm, kFrameSize);
    return f.loseFrame(raw);
}

}  // namespace

bool Conn::enqueue(const uint8_t* p, size_t n, bool bus, const std::atomic<bool>* cancel) {
    return put(p, n, bus, cancel, nullptr);
}

bool Conn::enqueueFrames(uint8_t* p, size_t n, const std::atomic<bool>* cancel) {
    return put(p, n, true, cancel, p);
}

bool Conn::put(const uint8_t* p, size_t n, bool bus, const std::atomic<bool>* cancel, uint8_t* frames) {
    if (n == 0) return true;
    std::unique_lock<std::mutex> l(qm);
    if (dead || closeRequested) return false;
    if (bus && pending.size() >= eng->cfg.sendQueueLimit) {
        if (eng->cfg.dropWhenFull) return false;
        while (pending.size() >= eng->cfg.sendQueueLimit && !dead && !closeRequested &&
               !(cancel && cancel->load()))
            space.wait_for(l, Millis(20));
        if (dead || closeRequested || (cancel && cancel->load())) return false;
    }
    if (frames) {
        // Under qm, which orders this connection's output.
        for (size_t off = 0; off + kFrameSize <= n; off += kFrameSize) {
            uint8_t* stamp = frames + off + 28;
            const uint64_t v = uint64_t(get32(stamp)) << 32 | get32(stamp + 4);
            if (v < lastBusStamp) put64(stamp, lastBusStamp);
            else lastBusStamp = v;
        }
    }
    if (!sending && pending.empty() && !eng->splitFlag.load(std::memory_order_relaxed)) {
        // The queue is idle: send from this thread without blocking, so an
        // echo or a reply costs no thread switch. The socket takes what fits.
        sending = true;
        l.unlock();
        ssize_t s;
        do {
            s = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (s < 0 && errno == EINTR);
        const bool failed = s < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        const size_t sent = s > 0 ? size_t(s) : 0;
        eng->ctr.bytesOut += sent;
        if (sent) ++eng->ctr.sendCalls;
        // Still the only sender: the capture keeps the order of the stream.
        if (sent && eng->pcap) eng->pcap->data(id, PcapWriter::Side::Server, p, sent);
        l.lock();
        sending = false;
        if (dead) wake.notify_all();  // the reader may wait to close the socket
        if (failed) {
            dead = true;
            l.unlock();
            ::shutdown(fd, SHUT_RDWR);
            wake.notify_all();
            return false;
        }
        // Others may have queued behind us meanwhile: the rest goes first.
        if (sent < n) pending.insert(pending.begin(), p + sent, p + n);
        if (!pending.empty() || closeRequested) wake.notify_one();
        return true;
    }
    pending.insert(pending.end(), p, p + n);
    wake.notify_one();
    return true;
}

void Conn::waitRoom() {
    std::unique_lock<std::mutex> l(qm);
    while (pending.size() >= eng->cfg.sendQueueLimit && !dead && !closeRequested) space.wait_for(l, Millis(20));
}

void Conn::enqueueDelayed(std::vector<uint8_t> bytes, Clock::time_point due) {
    std::lock_guard<std::mutex> l(qm);
    if (dead || closeRequested) return;
    auto at = std::upper_bound(delayed.begin(), delayed.end(), due,
                               [](Clock::time_point t, const Delayed& d) { return t < d.due; });
    delayed.insert(at, Delayed{due, std::move(bytes)});
    wake.notify_one();
}

void Conn::requestClose(CloseMode mode) {
    {
        std::lock_guard<std::mutex> l(qm);
        if (dead) return;
        if (closeRequested && mode != CloseMode::Abort) return;
        closeRequested = true;
        closeMode = mode;
        if (mode == CloseMode::Abort) dead = true;
    }
    closing = true;
    wake.notify_all();
    space.notify_all();
    eng->faultCv.notify_all();
    if (mode == CloseMode::Abort) ::shutdown(fd, SHUT_RDWR);
}

void Conn::writerMain() {
    std::unique_lock<std::mutex> l(qm);
    for (;;) {
        const auto now = Clock::now();
        if (!sending) {
            while (!delayed.empty() && delayed.front().due <= now) {
                auto& d = delayed.front().bytes;
                pending.insert(pending.end(), d.begin(), d.end());
                delayed.pop_front();
            }
        }
        if (dead) break;
        if (!sending && !pending.empty()) {
            sending = true;
            sendBuf.swap(pending);
            l.unlock();
            space.notify_all();
            const bool ok = sendAll(fd, id, sendBuf.data(), sendBuf.size(),
                                    eng->splitFlag.load(std::memory_order_relaxed), *eng);
            l.lock();
            sending = false;
            sendBuf.clear();
            if (!ok) {
                dead = true;
                break;
            }
            continue;
        }
        if (closeRequested && !sending && pending.empty()) {
            const bool half = closeMode == CloseMode::MidMessage;
            l.unlock();
            if (half) {
                // The first 18 bytes of a frame: the client finds the stream
                // ending inside a message.
                BusFrame f;
                Frame fr;
                fr.id = 0x7FF;
                fr.len = 8;
                buildDataFrame(f, fr, eng->stamp());
                sendAll(fd, id, f.bytes, kFrameSize / 2, false, *eng);
            }
            // FIN after the data, then wake our reader.
            ::shutdown(fd, SHUT_WR);
            if (eng->pcap) eng->pcap->fin(id, PcapWriter::Side::Server);
            l.lock();
            break;
        }
        auto deadline = Clock::time_point::max();
        if (!delayed.empty()) deadline = delayed.front().due;
        const int64_t closeMs = eng->closeAfterMs.load(std::memory_order_relaxed);
        if (closeMs > 0 && !closeRequested) {
            const auto at = acceptedAt + Millis(closeMs);
            if (now >= at) {
                l.unlock();
                requestClose(CloseMode(eng->closeModeFlag.load()));
                l.lock();
                continue;
            }
            deadline = std::min(deadline, at);
        }
        // A bounded wait: fault changes are picked up within it as well.
        wake.wait_until(l, std::min(deadline, now + Millis(100)));
    }
    dead = true;
    l.unlock();
    space.notify_all();
    ::shutdown(fd, SHUT_RDWR);
}

void Conn::readerMain() {
    std::vector<uint8_t> buf(kReadBuffer);
    size_t have = 0;
    Outbox out;
    std::vector<BusFrame> bus;
    std::vector<Message> records;
    uint64_t nCommands = 0, nFrames = 0, nEchoes = 0;
    Faults f = eng->currentFaults();
    uint64_t gen = eng->faultGen.load();
    out.now.reserve(64 * 1024);
    bus.reserve(1024);

    // Records first, then output: a client that has its answer finds its
    // request logged and counted.
    auto flush = [&] {
        if (!records.empty() || nCommands || nFrames) {
            std::lock_guard<std::mutex> l(eng->lm);
            for (auto& m : records) {
                m.seq = eng->logNext++;
                if (eng->log.size() < eng->cfg.recordLimit) eng->log.push_back(std::move(m));
            }
            if (eng->log.empty()) eng->logBase = eng->logNext;
            eng->ctr.commands += nCommands;
            eng->ctr.frames += nFrames;
            eng->ctr.echoes += nEchoes;
        }
        records.clear();
        nCommands = nFrames = nEchoes = 0;
        if (!out.now.empty()) {
            // A client that does not read its echoes and replies stops
            // being read itself, as TCP would have it; nothing is dropped.
            waitRoom();
            enqueue(out.now.data(), out.now.size(), false);
        }
        out.now.clear();
        if (!out.held.empty()) {
            // Behind what went out above, so that a release keeps the order
            // of the stream.
            std::lock_guard<std::mutex> l(qm);
            held.insert(held.end(), out.held.begin(), out.held.end());
            out.held.clear();
        }
        for (auto& d : out.later) enqueueDelayed(std::move(d.bytes), d.due);
        out.later.clear();
        if (!bus.empty()) {
            eng->ctr.foreignEchoes += eng->deliver(bus.data(), bus.size(), this, true);
            bus.clear();
        }
        eng->notifyObservers();
    };

    auto record = [&](const uint8_t* m, bool frame, size_t len) {
        if (frame && !eng->cfg.recordFrames) return;
        Message r;
        r.conn = id;
        r.when = Clock::now();
        r.isFrame = frame;
        if (frame) {
            r.code = m[8];
            std::memcpy(r.raw.data(), m, kFrameSize);
        } else {
            r.transId = get32(m + 4);
            r.code = get32(m + 8);
            r.reserved = get32(m + 12);
            r.result = get32(m + 20);
            r.payload.assign(m + kHeaderSize, m + len);
        }
        records.push_back(std::move(r));
    };

    bool badStream = false;
    auto lastReceiveAt = Clock::now();
    while (!badStream) {
        // Wait for input before deciding to read it, so that a paused
        // reader takes nothing more off the socket.
        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, 0);
        const bool waited = pr == 0;
        if (waited) pr = ::poll(&pfd, 1, 200);
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        while (eng->stopReadingFlag.load() && !closing.load()) {
            std::unique_lock<std::mutex> l(eng->faultM);
            eng->faultCv.wait_for(l, Millis(20));
        }
        if (have == buf.size()) break;  // cannot happen: a message is at most 1048 bytes
        ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && eng->pcap) eng->pcap->fin(id, PcapWriter::Side::Client);
        if (n <= 0) break;
        eng->ctr.bytesIn += uint64_t(n);
        bytesIn += uint64_t(n);
        if (eng->pcap) eng->pcap->data(id, PcapWriter::Side::Client, buf.data() + have, size_t(n));
        if (closing.load()) continue;  // a graceful close is under way: ignore input
        have += size_t(n);

        const uint64_t g = eng->faultGen.load();
        if (g != gen) {
            f = eng->currentFaults();
            gen = g;
        }
        const auto batchStamp = eng->stamp();
        // When the frames were handed over, as far as the bus goes: input
        // that was already waiting came at the latest when the previous
        // receive returned, so it may follow the frames before it back to
        // back however late this thread woke from their transmission.
        const auto receivedAt = Clock::now();
        const auto batchAt = waited ? receivedAt : lastReceiveAt;
        lastReceiveAt = receivedAt;
        size_t off = 0;
        while (have - off >= 4 && !closing.load()) {
            const uint8_t* m = buf.data() + off;
            if (std::memcmp(m, "CECM", 4) == 0) {
                if (have - off < kHeaderSize) break;
                const uint32_t plen = get32(m + 16);
                if (plen > kMaxPayload) {
                    badStream = true;
                    break;
                }
                const size_t len = kHeaderSize + plen;
                if (have - off < len) break;
                record(m, false, len);
                ++nCommands;
                eng->handleCommand(*this, m, f, out);
                off += len;
            } else if (std::memcmp(m, "CTXM", 4) == 0) {
                if (have - off < kFrameSize) break;
                record(m, true, kFrameSize);
                ++nFrames;
                const uint8_t kind = m[8];
                const bool data = kind == 0 || kind == 15;
                const bool lost = data && f.loseFrame && loses(f, m);
                if (lost) ++eng->ctr.lostFrames;
                if (data && !lost && eng->canBus) {
                    // The interface is the bus: the kernel's echo confirms it.
                    eng->canBus->transmit(*this, m);
                } else if (data && !lost) {
                    uint64_t stamp = batchStamp;
                    if (eng->paced()) {
                        // The frame occupies the bus; its echo leaves when
                        // the transmission ends.
                        flush();
                        const uint32_t cid = kind == 15
                                                 ? (uint32_t(get16(m + 10)) << 16 | get16(m + 24)) | kExtFlag
                                                 : get16(m + 10) & 0x7FFu;
                        const auto end = eng->reserveBusFrom(batchAt, cid, m[13], m + 14);
                        std::this_thread::sleep_until(end);
                        stamp = eng->stampAt(end);
                    }
                    BusFrame echo;
                    buildEcho(echo, m, stamp);
                    ++nEchoes;
                    BusFrame own = echo;
                    if (f.alterEchoes) alterEcho(own);
                    const int64_t delayUs = eng->echoDelayUs.load(std::memory_order_relaxed);
                    if (f.holdEchoes) {
                        out.held.emplace_back();
                        std::memcpy(out.held.back().data(), own.bytes, kFrameSize);
                    } else if (delayUs > 0)
                        out.later.push_back(Delayed{Clock::now() + Micros(delayUs),
                                                    std::vector<uint8_t>(own.bytes, own.bytes + kFrameSize)});
                    else
                        out.now.insert(out.now.end(), own.bytes, own.bytes + kFrameSize);
                    bus.push_back(echo);
                    if (bus.size() >= 1024) flush();
                }
                // Kinds 10, 13 and 64 are taken and go nowhere.
                off += kFrameSize;
            } else {
                badStream = true;
                break;
            }
            const uint64_t count = ++messagesIn;
            if (f.closeAfterMessages && count >= f.closeAfterMessages) {
                flush();
                requestClose(f.closeMode);
            }
        }
        flush();
        if (off > 0) {
            std::memmove(buf.data(), buf.data() + off, have - off);
            have -= off;
        }
    }
    if (!badStream && have > 0) ++eng->ctr.truncated;
    if (badStream) {
        ++eng->ctr.badStreams;
        eng->logLine("conn " + std::to_string(id) + ": broken stream, closing");
    }
    flush();
    requestClose(CloseMode::Abort);
    {
        // A graceful close that is still sending ends here too: the reader
        // only stops when the socket is gone or shut down.
        std::lock_guard<std::mutex> l(qm);
        dead = true;
    }
    ::shutdown(fd, SHUT_RDWR);
    wake.notify_all();
    if (writer.joinable()) writer.join();
    {
        // A producer on the fast path of enqueue may still be inside its
        // send (it sends without qm); the descriptor must outlive it, or the
        // send could reach a descriptor reused meanwhile.
        std::unique_lock<std::mutex> l(qm);
        while (sending) wake.wait_for(l, Millis(20));
    }
    ::close(fd);
    if (eng->pcap) eng->pcap->close(id);
    eng->connFinished(*this);
}

}  // namespace gwsim
