// The accept thread and what it owns: the listening socket, the port held
// while connections are refused, accepting a connection (its tag, its
// threads) and reaping the connections that ended. Gateway::start and stop
// (gateway.cpp) start and end it; the faults reach it through syncAcceptor.
#include "gwsim/engine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim {

namespace {

bool resolveIPv4(const std::string& host, in_addr& out) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Which step of bindReusable failed.
enum class BindStep { Resolve, Socket, Bind };

// A TCP socket bound to host:port with SO_REUSEADDR, not yet listening. The
// listener and the port holder are both made here, so that either binds
// despite connections of a closed listener in TIME_WAIT and beside the
// other (neither listens twice): the port is never free while the gateway
// refuses. Receive buffer and segment size (0: the system's) only take
// effect when set before the bind. -1 with errno and *failed set on error.
int bindReusable(const std::string& host, uint16_t port, int recvBuffer, int maxSegment,
                 BindStep* failed) {
    in_addr addr{};
    if (!resolveIPv4(host, addr)) {
        *failed = BindStep::Resolve;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *failed = BindStep::Socket;
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (recvBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
    if (maxSegment > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        *failed = BindStep::Bind;
        return -1;
    }
    return fd;
}

}  // namespace

bool Engine::openListener(std::string* error) {
    // After a refusal period the listener comes back on the port it had.
    const uint16_t port = boundPort ? boundPort : cfg.port;
    BindStep failed{};
    int fd = bindReusable(cfg.host, port, cfg.recvBuffer, cfg.maxSegment, &failed);
    if (fd >= 0 && ::listen(fd, 128) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        fd = -1;
        failed = BindStep::Bind;
    }
    if (fd < 0) {
        if (error) {
            if (failed == BindStep::Resolve) *error = "cannot resolve bind address '" + cfg.host + "'";
            else if (failed == BindStep::Socket) *error = std::string("socket: ") + std::strerror(errno);
            else *error = "cannot listen on " + cfg.host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        }
        return false;
    }
    if (boundPort == 0) {
        // Set once, before the accept thread exists; read without a lock.
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        boundPort = ntohs(sa.sin_port);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        boundHost = text;
    }
    listenFd = fd;
    return true;
}

bool Engine::holdPort() {
    if (holdFd >= 0) return true;
    BindStep failed{};
    const int fd = bindReusable(boundHost, boundPort, 0, 0, &failed);
    if (fd < 0) return false;
    holdFd = fd;
    return true;
}

void Engine::refuseNow() {
    if (listenFd < 0) return;
    ::close(listenFd);
    listenFd = -1;
    holdPort();  // at once; best effort: without it the port is merely free
}

void Engine::releaseHold() {
    const int fd = holdFd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void Engine::wakeAcceptor() {
    const uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
        // The accept thread's poll times out shortly anyway.
    }
}

void Engine::syncAcceptor() {
    if (!running.load() || std::this_thread::get_id() == acceptor.get_id()) return;
    // The second pass from now began after the caller's change.
    const uint64_t target = acceptorPass.load() + 2;
    const auto deadline = Clock::now() + Millis(1000);
    while (acceptorPass.load() < target && Clock::now() < deadline) {
        wakeAcceptor();
        std::this_thread::sleep_for(Micros(200));
    }
}

void Engine::connFinished(Conn& c) {
    {
        std::lock_guard<std::mutex> l(cm);
        if (c.tag >= 0) tagUsed[c.tag] = false;
        --ctr.open;
        ++ctr.closed;
        c.finished = true;
    }
    if (hasLogger) logLine("conn " + std::to_string(c.id) + ": closed");
    notifyObservers();
}

void Engine::reap(bool all) {
    std::vector<std::shared_ptr<Conn>> done;
    {
        std::lock_guard<std::mutex> l(cm);
        for (auto it = conns.begin(); it != conns.end();) {
            if (all || (*it)->finished.load()) {
                done.push_back(*it);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done) {
        if (c->reader.joinable()) c->reader.join();
        std::vector<uint8_t>().swap(c->pending);
        std::vector<uint8_t>().swap(c->sendBuf);
    }
    // Closed connections stay visible to connection() for a while.
    std::lock_guard<std::mutex> l(cm);
    for (auto& c : done) history.push_back(c);
    while (history.size() > 1024) history.pop_front();
}

void Engine::acceptMain() {
    while (running.load()) {
        bool refusing;
        {
            std::lock_guard<std::mutex> l(faultM);
            refusing = faults.refuseConnections || Clock::now() < refuseUntil;
        }
        if (refusing) {
            // No listening socket at all: a connect is refused, as by a
            // gateway that is booting.
            refuseNow();
        } else if (listenFd < 0) {
            if (openListener(nullptr))
                releaseHold();
            else
                refusing = true;  // could not listen again; try shortly
        }
        ++acceptorPass;
        pollfd p[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        const int n = ::poll(p, refusing ? 1 : 2, refusing ? 20 : 100);
        if (n > 0 && (p[0].revents & POLLIN)) {
            uint64_t v;
            if (::read(wakeFd, &v, sizeof v) < 0) {
                // Nothing to drain; the loop goes on either way.
            }
        }
        reap(false);
        if (n <= 0 || refusing || !(p[1].revents & POLLIN)) continue;

        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) continue;
        bool acceptClose;
        {
            std::lock_guard<std::mutex> l(faultM);
            acceptClose = faults.acceptAndClose;
        }
        if (acceptClose) {
            ++ctr.acceptClosed;  // counted before the client can see the close
            ::close(fd);
            notifyObservers();
            continue;
        }
        int one = 1;
        // Echoes and replies are small and latency-bound.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        auto c = std::make_shared<Conn>();
        c->eng = this;
        c->fd = fd;
        c->acceptedAt = Clock::now();
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        c->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
        {
            std::lock_guard<std::mutex> l(cm);
            c->id = nextConnId++;
            int start;
            {
                std::lock_guard<std::mutex> ls(sm);
                start = firstTag;
            }
            for (int i = 0; i < 64; ++i) {
                const int t = (start + i) % 64;
                if (!tagUsed[t]) {
                    tagUsed[t] = true;
                    c->tag = t;
                    break;
                }
            }
            conns.push_back(c);
            ++ctr.accepted;
            ++ctr.open;
            if (pcap) {
                sockaddr_in local{};
                socklen_t llen = sizeof local;
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
                pcap->connect(c->id, peer, local);
            }
            c->writer = std::thread([c] { c->writerMain(); });
            c->reader = std::thread([c] { c->readerMain(); });
        }
        if (hasLogger) logLine("conn " + std::to_string(c->id) + ": accepted from " + c->peer + ", tag " + std::to_string(c->tag));
        notifyObservers();
    }
}

}  // namespace gwsim
