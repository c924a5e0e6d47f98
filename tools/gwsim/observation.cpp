// What the gateway lets tests and tools observe: its counters, the log of
// the messages it received, waits on either, and the line logger.
#include "gwsim/engine.h"

namespace gwsim {

Counters Gateway::counters() const {
    const auto& a = impl_->ctr;
    Counters c;
    c.accepted = a.accepted;
    c.acceptClosed = a.acceptClosed;
    c.open = a.open;
    c.closed = a.closed;
    c.commands = a.commands;
    c.replies = a.replies;
    c.frames = a.frames;
    c.echoes = a.echoes;
    c.foreignEchoes = a.foreignEchoes;
    c.injected = a.injected;
    c.delivered = a.delivered;
    c.dropped = a.dropped;
    c.badStreams = a.badStreams;
    c.bytesIn = a.bytesIn;
    c.bytesOut = a.bytesOut;
    c.sendCalls = a.sendCalls;
    c.lostFrames = a.lostFrames;
    c.truncated = a.truncated;
    c.canSent = a.canSent;
    c.canConfirmed = a.canConfirmed;
    c.canFailed = a.canFailed;
    c.canReceived = a.canReceived;
    c.canRemote = a.canRemote;
    c.canError = a.canError;
    c.canFd = a.canFd;
    c.canDropped = a.canDropped;
    return c;
}

size_t Gateway::messageCount() const {
    std::lock_guard<std::mutex> l(impl_->lm);
    // This is the running number, not log.size(): clearMessages leaves it as it is, so clearing
    // the log does not lower it.
    return size_t(impl_->logNext);
}

std::vector<Message> Gateway::messages(size_t fromSeq) const {
    std::lock_guard<std::mutex> l(impl_->lm);
    const Engine& e = *impl_;
    std::vector<Message> out;
    for (const auto& m : e.log)
        if (m.seq >= fromSeq) out.push_back(m);
    return out;
}

void Gateway::clearMessages() {
    std::lock_guard<std::mutex> l(impl_->lm);
    impl_->log.clear();
    impl_->logBase = impl_->logNext;
}

// match runs with lm held, so it must not call messages, messageCount or clearMessages, which lock
// the same mutex. The log is searched before the deadline is looked at, so a zero time-out still
// finds a message that is already there.
std::optional<Message> Gateway::waitMessage(const std::function<bool(const Message&)>& match,
                                            Millis timeout, size_t fromSeq) {
    Engine& e = *impl_;
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> l(e.lm);
    size_t scanned = 0;  // index into log already looked at
    for (;;) {
        for (; scanned < e.log.size(); ++scanned) {
            const Message& m = e.log[scanned];
            if (m.seq >= fromSeq && match(m)) return m;
        }
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        const size_t before = e.log.size();
        // Waiting releases lm, so that others can reach the log. The 5 ms bound makes the loop
        // look again even when no notification comes.
        e.lcv.wait_until(l, std::min(deadline, now + Millis(5)));
        if (e.log.size() < before) scanned = 0;  // cleared meanwhile
    }
}

std::optional<Message> Gateway::waitCommand(uint32_t code, Millis timeout, size_t fromSeq) {
    return waitMessage([code](const Message& m) { return !m.isFrame && m.code == code; }, timeout, fromSeq);
}

// pred gets a fresh copy and runs without lm, so unlike match in waitMessage it may read the log.
// It runs at least once, even with a zero time-out.
bool Gateway::waitCounters(const std::function<bool(const Counters&)>& pred, Millis timeout) {
    Engine& e = *impl_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred(counters())) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> l(e.lm);
        e.lcv.wait_until(l, std::min(deadline, now + Millis(2)));
    }
}

bool Gateway::waitFramesReceived(uint64_t n, Millis timeout) {
    return waitCounters([n](const Counters& c) { return c.frames >= n; }, timeout);
}
bool Gateway::waitAccepted(uint64_t n, Millis timeout) {
    return waitCounters([n](const Counters& c) { return c.accepted >= n; }, timeout);
}
bool Gateway::waitConnectionCount(size_t n, Millis timeout) {
    // Equality, where the two waits above take a minimum: a count that passes through n between
    // two looks goes unseen.
    return waitCounters([n](const Counters& c) { return c.open == n; }, timeout);
}

void Gateway::setLogger(std::function<void(const std::string&)> logger) {
    std::lock_guard<std::mutex> l(impl_->sm);
    // The flag is set before the move, which leaves the parameter in an unspecified state.
    impl_->hasLogger = bool(logger);
    impl_->logger = std::move(logger);
}

void Engine::logLine(const std::string& line) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard<std::mutex> l(sm);
        // The copy is called after sm is released, so a logger may itself call setLogger. One that
        // has just been replaced can still get a last line.
        f = logger;
    }
    if (f) f(line);
}

}  // namespace gwsim
