/*
 * Speaks the gateway's binary protocol over one TCP socket and counts what passes: data frames,
 * gaps in their sequence numbers, echoes of sent frames and command replies. The command, receive
 * and transmit loops alternate between fill or fillUs, which append one receive to buf_, and
 * parse, which consumes whole messages and updates the counters those loops test. The counters are
 * shared, so run one operation at a time, after a successful connect. Echoes still under way when
 * a transmit ends early would be counted by the next one, so start that on a fresh connection.
 */
#include "limit_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bench_util.h"

namespace bench {

namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr size_t kFrame = 36;
constexpr size_t kHeader = 24;

// Header fields are big-endian and messages may start at any offset in the buffer, so values are
// assembled byte by byte.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

bool sendAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t s = ::send(fd, p, n, MSG_NOSIGNAL);
        if (s < 0 && errno == EINTR)
            continue;
        if (s <= 0)
            return false;
        p += s;
        n -= size_t(s);
    }
    return true;
}

} // namespace

// txBuf_ has room for 1024 frames, so a window passed to the transmit methods must not exceed
// that. It starts zeroed because sendFrames leaves some bytes of each frame unwritten.
LimitClient::LimitClient() : buf_(kBuffer), txBuf_(kFrame * 1024, 0) {}
LimitClient::~LimitClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool LimitClient::connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return false;
    // The same socket option the plug-in sets for a gateway configured so.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool LimitClient::connect(const std::string &host, uint16_t port, int timeoutMs) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Accepts a numeric IPv4 address only; names are not resolved.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return false;
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd p{fd_, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection wakes the poll as well, so writability alone proves nothing;
        // SO_ERROR holds the outcome of the connect.
        if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return false;
    }
    // Blocking from here on, as the loopback connect leaves it.
    int flags = 0;
    ::ioctl(fd_, FIONBIO, &flags);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool LimitClient::pastDeadline() const { return deadlineNs_ != 0 && nowNs() >= deadlineNs_; }

// With a patience of 10000, fill(5000) and fill(2000) both wait up to 10 s, while fill(100) keeps
// its 100 ms. Callers of fillUs bypass the patience.
bool LimitClient::fill(int timeoutMs) {
    // The patience replaces the long waits (a reply, the next frame), not
    // the short polls of a loop that has other work.
    if (patienceMs_ > 0 && timeoutMs > 100)
        timeoutMs = patienceMs_;
    return fillUs(int64_t(timeoutMs) * 1000);
}

bool LimitClient::fillUs(int64_t timeoutUs) {
    // A blocking receive with a receive time-out: one system call per
    // receive, no readiness wait in front of it.
    timedOut_ = false;
    if (pastDeadline())
        return false;
    // A receive time-out of zero would mean waiting without limit, so the shortest wait is 1 µs.
    timeoutUs = std::max<int64_t>(timeoutUs, 1);
    // The option stays on the socket, so it is set again only when the value changes, which saves
    // a system call per receive.
    if (timeoutUs != timeoutUs_) {
        timeval tv{time_t(timeoutUs / 1000000), suseconds_t(timeoutUs % 1000000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        timeoutUs_ = timeoutUs;
    }
    ssize_t n = ::recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
    // Counts as success with nothing added: the caller parses, finds no new message and tests its
    // condition again.
    if (n < 0 && errno == EINTR)
        return true;
    // Still returns false, but timedOut_ lets receiveFor and transmitPaced tell a quiet line from
    // a broken one.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        timedOut_ = true;
    if (n <= 0)
        return false;
    have_ += size_t(n);
    return true;
}

void LimitClient::parse() {
    size_t off = 0;
    while (have_ - off >= 4) {
        const uint8_t *m = buf_.data() + off;
        uint32_t magic = be32(m);
        if (magic == 0x4352584Du) { // "CRXM"
            // An incomplete message stays in the buffer until a later receive completes it.
            if (have_ - off < kFrame)
                break;
            uint8_t kind = m[8];
            // Kinds 5 and 16 confirm frames sent from here, 0 and 15 carry data; a frame of
            // another kind is stepped over uncounted.
            if (kind == 5 || kind == 16) {
                ++echoes_;
            } else if (kind == 0 || kind == 15) {
                uint64_t seq = 0;
                std::memcpy(&seq, m + 14, 8); // counter data, little-endian
                ++dataFrames_;
                // If 10 is expected and 13 arrives, 10, 11 and 12 count as missing and 14 is
                // expected next. When nextSeq_ is UINT64_MAX the test can't hold, so the first
                // frame sets the start without a gap.
                if (seq > nextSeq_)
                    missing_ += seq - nextSeq_;
                nextSeq_ = seq + 1;
                if (seq == lastSeq_)
                    lastSeen_ = true;
            }
            off += kFrame;
        } else if (magic == 0x4345434Du) { // "CECM"
            if (have_ - off < kHeader)
                break;
            uint32_t len = be32(m + 16);
            if (have_ - off < kHeader + len)
                break;
            // Only the reply to the latest command is taken; a late reply to an earlier one is
            // skipped.
            if (be32(m + 4) == transId_) {
                replySeen_ = true;
                replyResult_ = be32(m + 20);
                reply_.assign(m + kHeader, m + kHeader + len);
            }
            off += kHeader + len;
        } else {
            have_ = 0; // a broken stream: nothing sensible follows
            return;
        }
    }
    // Moves the unfinished tail to the front, so the next receive has room behind it and the
    // message ends up contiguous.
    if (off > 0) {
        std::memmove(buf_.data(), buf_.data() + off, have_ - off);
        have_ -= off;
    }
}

// length may be at most 1024, the room behind the header in m. The result word is unsigned 32-bit,
// so in the 64-bit return value it can't be mistaken for -1.
int64_t LimitClient::command(uint32_t code, const void *payload, uint32_t length, std::vector<uint8_t> *reply) {
    uint8_t m[kHeader + 1024] = {};
    put32(m, 0x4345434Du);
    put32(m + 4, ++transId_);
    put32(m + 8, code);
    put32(m + 16, length);
    if (length)
        std::memcpy(m + kHeader, payload, length);
    replySeen_ = false;
    if (!sendAll(fd_, m, kHeader + length))
        return -1;
    // The wait applies to each receive, not to the whole command: arriving frames start it anew.
    while (!replySeen_) {
        if (!fill(2000))
            return -1;
        parse();
    }
    if (reply)
        *reply = reply_;
    return replyResult_;
}

bool LimitClient::enableId(uint32_t id) {
    uint8_t p[4];
    put32(p, id);
    return command(7, p, 4) == 0;
}

LimitClient::RxResult LimitClient::receiveUntil(uint64_t last) {
    RxResult r;
    dataFrames_ = 0;
    missing_ = 0;
    // Numbering is expected to start at 0, so frames lost before the first arrival count as
    // missing. If `last` itself never comes, the wait runs out and the result stays zero with ok
    // false.
    nextSeq_ = 0;
    lastSeq_ = last;
    lastSeen_ = false;
    while (!lastSeen_) {
        if (!fill(5000))
            return r;
        parse();
    }
    r.frames = dataFrames_;
    r.missing = missing_;
    r.ok = true;
    return r;
}

// Builds n frames back to back and hands them over in one send. txSeq_ runs on across calls, so
// numbers do not restart with a new batch.
bool LimitClient::sendFrames(uint32_t id, int n) {
    for (int i = 0; i < n; ++i) {
        uint8_t *f = txBuf_.data() + size_t(i) * kFrame;
        put32(f, 0x4354584Du);
        put32(f + 4, id);
        f[8] = 0;
        put16(f + 10, uint16_t(id));
        put16(f + 12, 8);
        uint64_t seq = txSeq_++;
        std::memcpy(f + 14, &seq, 8);
    }
    return sendAll(fd_, txBuf_.data(), size_t(n) * kFrame);
}

uint64_t LimitClient::transmit(uint32_t id, uint64_t total, uint64_t batch, int window) {
    uint64_t confirmed = 0;
    echoes_ = 0;
    // batch must be above 0, or confirmed would never grow.
    while (confirmed < total) {
        uint64_t inBatch = std::min(batch, total - confirmed);
        uint64_t sent = 0;
        uint64_t base = echoes_;
        while (echoes_ - base < inBatch) {
            uint64_t unconfirmed = sent - (echoes_ - base);
            // With window 16, 10 sent and 4 echoed, 6 are unconfirmed and 10 more may go; with 12
            // in the batch, only the last 2 are sent. The comparison guards the unsigned
            // subtraction.
            uint64_t room = uint64_t(window) > unconfirmed ? uint64_t(window) - unconfirmed : 0;
            uint64_t n = std::min(room, inBatch - sent);
            if (n > 0) {
                if (!sendFrames(id, int(n)))
                    return confirmed;
                sent += n;
            }
            // On failure the echoes of the unfinished batch are still included in the answer.
            if (!fill(5000))
                return confirmed + (echoes_ - base);
            parse();
        }
        confirmed += inBatch;
    }
    return confirmed;
}

LimitClient::RxResult LimitClient::receiveFor(int ms) {
    RxResult r;
    dataFrames_ = 0;
    missing_ = 0;
    nextSeq_ = UINT64_MAX; // taken from the first frame
    lastSeq_ = UINT64_MAX;
    const uint64_t end = nowNs() + uint64_t(ms) * 1000000;
    for (uint64_t now = nowNs(); now < end; now = nowNs()) {
        // Each wait is at most 100 ms and never runs past the end by design of the min. A passed
        // deadline leaves timedOut_ false, so it ends the call like a broken stream, with ok
        // false.
        if (!fillUs(int64_t(std::min<uint64_t>(end - now, 100000000)) / 1000)) {
            if (timedOut_)
                continue;
            return r;
        }
        parse();
    }
    r.frames = dataFrames_;
    r.missing = missing_;
    r.ok = true;
    return r;
}

uint64_t LimitClient::transmitPaced(uint32_t id, uint64_t total, uint64_t gapUs, int window, uint64_t *lastEchoNs) {
    echoes_ = 0;
    uint64_t sent = 0, seen = 0;
    const uint64_t t0 = nowNs();
    *lastEchoNs = t0;
    while (echoes_ < total) {
        const uint64_t now = nowNs();
        // The first frame is due at once: with gapUs 1000, 2.5 ms after the start gives 2 + 1 = 3
        // due frames. gapUs must not be 0, as it divides.
        const uint64_t due = std::min(total, (now - t0) / (gapUs * 1000) + 1);
        const uint64_t unconfirmed = sent - echoes_;
        const uint64_t room = uint64_t(window) > unconfirmed ? uint64_t(window) - unconfirmed : 0;
        const uint64_t n = std::min(room, due > sent ? due - sent : 0);
        if (n > 0 && !sendFrames(id, int(n)))
            break;
        sent += n;
        // Wait for echoes until the next frame is due (or a while, when all
        // are out), so that a due frame never waits for a confirmation.
        int64_t waitUs = sent < total ? int64_t(t0 + sent * gapUs * 1000) / 1000 - int64_t(nowNs() / 1000) : 100000;
        // Frames are overdue here, so the computed wait may be negative and would be clamped to 1
        // µs, making the loop spin until an echo came.
        if (due > sent)
            waitUs = 100000; // the window is full: only an echo makes room
        if (!fillUs(std::max<int64_t>(waitUs, 1))) {
            if (!timedOut_)
                break;
        } else {
            parse();
        }
        // The time moves only when the count has grown, so idle waiting after the last echo does
        // not lengthen the measured span.
        if (echoes_ != seen) {
            seen = echoes_;
            *lastEchoNs = nowNs();
        }
        if (pastDeadline())
            break;
    }
    return echoes_;
}

uint64_t LimitClient::runMixed(uint32_t id, int window, const std::atomic<bool> &stop, std::atomic<uint64_t> &rx,
                              std::atomic<uint64_t> &tx) {
    echoes_ = 0;
    dataFrames_ = 0;
    missing_ = 0;
    nextSeq_ = 0;
    // No end frame is looked for; the loop ends by stop or a failed send.
    lastSeq_ = UINT64_MAX;
    uint64_t sent = 0, seenEchoes = 0, seenData = 0;
    while (!stop) {
        uint64_t unconfirmed = sent - echoes_;
        if (unconfirmed < uint64_t(window)) {
            int n = int(uint64_t(window) - unconfirmed);
            if (!sendFrames(id, n))
                break;
            sent += uint64_t(n);
        }
        // 100 ms is short enough to notice stop soon, and fill does not stretch it to the
        // patience.
        if (fill(100))
            parse();
        // Adds just the growth since the last pass, so another thread can read running totals from
        // rx and tx.
        tx += echoes_ - seenEchoes;
        rx += dataFrames_ - seenData;
        seenEchoes = echoes_;
        seenData = dataFrames_;
    }
    return missing_;
}

} // namespace bench
