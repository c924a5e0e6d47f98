// The replayed gateway's server and connections (see replay.h).
#include "gwsim/replay.h"

#include "gwsim/engine.h"
#include "gwsim/message_names.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace gwsim::replay {

namespace {

using TimePoint = Clock::time_point;

std::string elapsed(TimePoint start, TimePoint now) {
    const auto us = std::chrono::duration_cast<Micros>(now - start).count();
    char b[32];
    // The remainder is padded to six digits, so 1234567 microseconds read +1.234567 s and 5
    // microseconds read +0.000005 s.
    std::snprintf(b, sizeof b, "+%lld.%06lld s", (long long)(us / 1000000), (long long)(us % 1000000));
    return b;
}

uint64_t be64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

// A reply that waits for its captured delay.
struct Due {
    TimePoint at;
    uint64_t order;  // ties keep the order of the requests
    int reply;
    uint32_t transId;
    int route;  // enabled by this reply (kNoRoute: none)
};

}  // namespace

Player::Player(Script script, PlayOptions options) : Player(std::vector<Script>{std::move(script)}, std::move(options)) {}

Player::Player(std::vector<Script> scripts, PlayOptions options)
    : scripts_(std::move(scripts)), opt_(std::move(options)) {
    // serve picks a script by an index of at most size() - 1, so there has to be at least one,
    // even if it is empty.
    if (scripts_.empty()) scripts_.emplace_back();
    // Written as a negation so that NaN is caught along with zero and negative values; serve
    // divides by the speed.
    if (!(opt_.speed > 0)) opt_.speed = 1.0;
}

Player::~Player() { stop(); }

std::string Player::address() const { return host_ + ":" + std::to_string(port_); }

PlayCounters Player::counters() const {
    std::lock_guard<std::mutex> l(m_);
    return counters_;
}

bool Player::waitFinished(uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return counters_.finished >= n; });
}

// Locks m_ itself, so a caller must not hold it. The notification wakes waitFinished, which checks
// its count again under the lock.
void Player::count(uint64_t PlayCounters::*field, uint64_t n) {
    {
        std::lock_guard<std::mutex> l(m_);
        counters_.*field += n;
    }
    cv_.notify_all();
}

bool Player::start(std::string* error) {
    if (running_) return true;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (::getaddrinfo(opt_.host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        if (error) *error = "cannot resolve bind address '" + opt_.host + "'";
        return false;
    }
    sockaddr_in sa{};
    std::memcpy(&sa, res->ai_addr, sizeof sa);
    ::freeaddrinfo(res);
    // With port 0 the system picks a free port, which is why the address is read back with
    // getsockname before host_ and port_ are set.
    sa.sin_port = htons(opt_.port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        if (error)
            *error = "cannot listen on " + opt_.host + ":" + std::to_string(opt_.port) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    host_ = text;
    port_ = ntohs(sa.sin_port);
    listenFd_ = fd;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Set before the thread starts, because acceptMain leaves its loop as soon as it finds this
    // false.
    running_ = true;
    acceptor_ = std::thread([this] { acceptMain(); });
    return true;
}

void Player::stop() {
    // The exchange lets only one caller through, so calling stop again, as the destructor does,
    // has no effect.
    if (!running_.exchange(false)) return;
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // The accept thread also polls with a bounded wait.
    }
    // The order matters: once the accept thread is gone no connection can be added, then reap
    // waits for those still being served, and only then are the descriptors closed that the accept
    // thread was polling.
    if (acceptor_.joinable()) acceptor_.join();
    reap(true);
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

// Only the accept thread adds to threads_, and it calls this (or stop does,
// once the accept thread is gone), so the list is not changed under it.
void Player::reap(bool all) {
    std::list<Served> finished;
    {
        std::lock_guard<std::mutex> l(m_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            auto next = std::next(it);
            // splice moves the list node itself, so the reference that the serving thread holds to
            // its Served stays valid. The next position is taken beforehand because the node then
            // belongs to the other list.
            if (all || it->done.load()) finished.splice(finished.end(), threads_, it);
            it = next;
        }
    }
    // Joined without m_: a serving thread needs that lock for its last counts, and waiting for it
    // with the lock held would never end.
    for (auto& s : finished) s.thread.join();
}

void Player::acceptMain() {
    uint64_t next = 1;
    while (running_) {
        // Threads of ended connections are joined here on each turn, so they do not pile up until
        // stop.
        reap(false);
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(p, 2, 200) <= 0 || !(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const uint64_t id = next++;
        count(&PlayCounters::connections);
        // Taken only after count, which locks the same mutex. It covers both the new list entry
        // and the start of its thread.
        std::lock_guard<std::mutex> l(m_);
        Served& s = threads_.emplace_back();
        s.thread = std::thread([this, fd, id, &s] {
            serve(fd, id);
            s.done = true;
        });
    }
}

void Player::serve(int fd, uint64_t id) {
    const Script& s = scripts_[std::min<size_t>(size_t(id - 1), scripts_.size() - 1)];
    const TimePoint start = Clock::now();
    const std::string who = "conn " + std::to_string(id);
    auto log = [&](TimePoint now, const std::string& what) {
        if (opt_.log) opt_.log(who + " " + elapsed(start, now) + ": " + what);
    };
    auto scaled = [&](uint64_t ns) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(uint64_t(double(ns) / opt_.speed)));
    };
    // The replayed gateway's clock: the captured stamps, continued at the speed.
    uint64_t clockBase = 0;
    for (const auto& it : s.items)
        if (std::memcmp(it.bytes.data(), "CRXM", 4) == 0) {
            const uint64_t st = be64(it.bytes.data() + 28), at = it.atNs / 1000;
            clockBase = st > at ? st - at : 0;
            break;
        }
    auto stampNow = [&](TimePoint now) {
        const double us = double(std::chrono::duration_cast<Micros>(now - start).count()) * opt_.speed;
        return clockBase + uint64_t(us);
    };

    log(start, "accepted; playing " + std::string("stream ") + std::to_string(s.stream) + " (gateway " +
                   s.gateway + ", client " + s.client + ")");
    std::vector<std::optional<TimePoint>> sentAt(s.replies.size());
    std::map<uint32_t, size_t> asked;  // live requests per code
    std::vector<Due> due;
    uint64_t dueOrder = 0;
    // The live client's filter: enables counted per route, and when the
    // reply that turned each route on went out (unset while off).
    std::vector<int> live(kRouteCount, 0);
    std::vector<std::optional<TimePoint>> onAt(kRouteCount);
    TimePoint lastFilterAt = start;
    std::vector<bool> leftOut(kRouteCount, false);
    uint64_t leftOutCount = 0, playedRouted = 0;
    std::vector<uint8_t> out, in;
    size_t outOff = 0;
    size_t item = 0;
    bool ended = false, clientGone = false;
    in.reserve(4096);

    auto anchorTime = [&](int anchor) -> std::optional<TimePoint> {
        if (anchor < 0) return start;
        return sentAt[size_t(anchor)];
    };
    auto itemDue = [&](uint64_t atNs, int anchor) -> std::optional<TimePoint> {
        const auto a = anchorTime(anchor);
        if (!a || !opt_.timing) return a;
        const uint64_t from = anchor < 0 ? 0 : s.replies[size_t(anchor)].atNs;
        return *a + scaled(atNs > from ? atNs - from : 0);
    };
    auto handleInput = [&](TimePoint now) -> bool {
        size_t off = 0;
        while (in.size() - off >= 4) {
            const uint8_t* m = in.data() + off;
            if (std::memcmp(m, "CECM", 4) == 0) {
                if (in.size() - off < kHeaderSize) break;
                const uint32_t plen = get32(m + 16);
                if (plen > kMaxPayload) return false;
                if (in.size() - off < kHeaderSize + plen) break;
                const uint32_t code = get32(m + 8), trans = get32(m + 4);
                const size_t k = asked[code]++;
                int turnedOn = kNoRoute;
                if ((code == 7 || code == 8) && plen >= 4) {
                    lastFilterAt = now;
                    if (const int route = routeOfIdCode(get32(m + kHeaderSize)); route != kNoRoute) {
                        int& n = live[size_t(route)];
                        if (code == 7 && n++ == 0) turnedOn = route;
                        if (code == 8 && n > 0 && --n == 0) onAt[size_t(route)].reset();
                    }
                }
                auto it = s.requests.find(code);
                const std::string what = describeMessage(m, false);
                bool answered = false;
                if (it == s.requests.end() || it->second.empty()) {
                    count(&PlayCounters::unknownRequests);
                    log(now, what + ": the capture holds no such command, no answer");
                } else {
                    const CapturedRequest& r = it->second[std::min(k, it->second.size() - 1)];
                    if (r.reply < 0) {
                        count(&PlayCounters::unanswered);
                        log(now, what + ": not answered, as in the capture");
                    } else {
                        const TimePoint at = opt_.timing ? now + scaled(s.replies[size_t(r.reply)].delayNs) : now;
                        due.push_back(Due{at, dueOrder++, r.reply, trans, turnedOn});
                        answered = true;
                    }
                }
                // Unanswered, the enable still holds, as on a gateway.
                if (!answered && turnedOn != kNoRoute) onAt[size_t(turnedOn)] = now;
                off += kHeaderSize + plen;
            } else if (std::memcmp(m, "CTXM", 4) == 0) {
                if (in.size() - off < kFrameSize) break;
                log(now, describeMessage(m, false));
                if ((m[8] == 0 || m[8] == 15) && s.confirms) {
                    BusFrame echo;
                    buildEcho(echo, m, stampNow(now));
                    out.insert(out.end(), echo.bytes, echo.bytes + kFrameSize);
                    count(&PlayCounters::confirmations);
                    log(now, "played " + describeMessage(echo.bytes, true) + " (confirming)");
                }
                off += kFrameSize;
            } else {
                return false;
            }
        }
        in.erase(in.begin(), in.begin() + ptrdiff_t(off));
        return true;
    };
    auto finish = [&](bool reset) {
        if (reset) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
    };

    while (running_ && !clientGone) {
        TimePoint now = Clock::now();
        std::optional<TimePoint> wake;
        auto soonest = [&](TimePoint t) {
            if (!wake || t < *wake) wake = t;
        };
        // Replies that are due, in the order they come due.
        std::stable_sort(due.begin(), due.end(),
                         [](const Due& a, const Due& b) { return a.at < b.at || (a.at == b.at && a.order < b.order); });
        size_t taken = 0;
        for (; taken < due.size() && due[taken].at <= now; ++taken) {
            const auto& d = due[taken];
            std::vector<uint8_t> bytes = s.replies[size_t(d.reply)].bytes;
            put32(bytes.data() + 4, d.transId);
            out.insert(out.end(), bytes.begin(), bytes.end());
            if (!sentAt[size_t(d.reply)]) sentAt[size_t(d.reply)] = now;
            if (d.route != kNoRoute && live[size_t(d.route)] > 0 && !onAt[size_t(d.route)])
                onAt[size_t(d.route)] = now;
            if (get32(bytes.data() + 8) == 7 || get32(bytes.data() + 8) == 8) lastFilterAt = now;
            count(&PlayCounters::replies);
            log(now, "played " + describeMessage(bytes.data(), true));
        }
        due.erase(due.begin(), due.begin() + ptrdiff_t(taken));
        if (!due.empty()) soonest(due.front().at);

        // Items that are due, while the output has room.
        while (!ended && item < s.items.size() && out.size() - outOff < kOutputLimit) {
            const Item& it = s.items[item];
            std::optional<TimePoint> at;
            if (it.route == kNoRoute) {
                at = itemDue(it.atNs, it.anchor);
            } else if (const auto& on = onAt[size_t(it.route)]) {
                // Its captured distance after the reply that enabled it, live.
                const uint64_t from = it.anchor < 0 ? 0 : s.replies[size_t(it.anchor)].atNs;
                at = opt_.timing ? *on + scaled(it.atNs > from ? it.atNs - from : 0) : *on;
            } else {
                // Not enabled live: left out once the live client has
                // stopped changing its filter (it may enable its identifiers
                // in any order, and more or fewer of them).
                if (now < lastFilterAt + kSettle) {
                    soonest(lastFilterAt + kSettle);
                    break;
                }
                leftOut[size_t(it.route)] = true;
                ++leftOutCount;
                count(&PlayCounters::notEnabled);
                log(now, "left out " + describeMessage(it.bytes.data(), true) + ": not enabled by the live client");
                ++item;
                continue;
            }
            if (!at) break;  // its anchor's request has not come
            if (*at > now) {
                soonest(*at);
                break;
            }
            out.insert(out.end(), it.bytes.begin(), it.bytes.end());
            const uint8_t kind = it.bytes[8];
            count(kind == 0 || kind == 15 || kind == 5 || kind == 16 ? &PlayCounters::frames
                  : kind == 10 || kind == 13                           ? &PlayCounters::events
                                                                       : &PlayCounters::otherItems);
            log(now, "played " + describeMessage(it.bytes.data(), true));
            playedRouted += it.route != kNoRoute;
            ++item;
        }

        // The end, once everything before it has gone out.
        if (!ended && item == s.items.size() && s.end != End::Silence) {
            auto at = itemDue(s.endAtNs, s.end == End::Gap ? -1 : s.endAnchor);
            if (s.end == End::Gap) at = opt_.timing ? start + scaled(s.endAtNs) : start;
            if (at && *at <= now && outOff == out.size()) {
                if (s.end == End::Gap) {
                    count(&PlayCounters::gapsReached);
                    if (opt_.notice) opt_.notice(who + ": " + s.endNote);
                    log(now, "closed the connection: " + s.endNote);
                } else {
                    count(&PlayCounters::ends);
                    log(now, std::string(s.end == End::Reset ? "reset" : "closed") +
                                 " the connection, as in the capture: " + s.endNote);
                }
                if (s.end == End::Reset) {
                    finish(true);
                    fd = -1;
                    break;
                }
                // A FIN, then what the client still sends is read until it
                // closes too, as a gateway's socket would. At a gap too: a
                // reset would make the client's kernel drop what it has not
                // read yet, the messages before the gap.
                ::shutdown(fd, SHUT_WR);
                ended = true;
                continue;
            }
            if (at && *at > now) soonest(*at);
        }

        pollfd p{fd, short(POLLIN | (outOff < out.size() ? POLLOUT : 0)), 0};
        // Bounded, so that a stop is seen within it; to the microsecond, as
        // captured replies come a few tens of them after their request.
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(Millis(100));
        if (wake) wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - now),
                                    std::chrono::nanoseconds(0), wait);
        const timespec ts{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        now = Clock::now();
        if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
            uint8_t buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
                log(now, n == 0 ? "the client closed the connection" : std::string("the connection failed: ") + std::strerror(errno));
                clientGone = true;
                break;
            }
            if (n > 0 && !ended) {
                in.insert(in.end(), buf, buf + n);
                if (!handleInput(now)) {
                    count(&PlayCounters::brokenClients);
                    log(now, "the client sent bytes of no message: closing");
                    clientGone = true;
                    break;
                }
            }
        }
        if (p.revents & POLLOUT && outOff < out.size()) {
            const ssize_t n = ::send(fd, out.data() + outOff, out.size() - outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) outOff += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                log(now, std::string("the connection failed: ") + std::strerror(errno));
                clientGone = true;
                break;
            }
            if (outOff == out.size()) {
                out.clear();
                outOff = 0;
            }
        }
    }
    if (fd >= 0) finish(false);
    count(&PlayCounters::notReached, s.items.size() - item);
    // What this connection did not get, and why: always told.
    if (opt_.notice && (leftOutCount || item < s.items.size())) {
        uint64_t routed = 0;
        for (const auto& it : s.items) routed += it.route != kNoRoute;
        std::string why;
        if (leftOutCount)
            why = std::to_string(leftOutCount) + " of identifiers the live client did not enable (" +
                  routesText(leftOut) + ")";
        if (item < s.items.size())
            why += (why.empty() ? "" : "; ") + std::to_string(s.items.size() - item) +
                   " not reached: the connection ended before them";
        opt_.notice(who + ": played " + std::to_string(playedRouted) + " of the capture's " + std::to_string(routed) +
                    " frames and events; not played: " + why);
    }
    count(&PlayCounters::finished);
}

}  // namespace gwsim::replay
