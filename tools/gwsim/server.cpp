// The listener, the connection table and the public state and fault API.
#include "gwsim/engine.h"
#include "datapath/protocol_constants.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim {

namespace {

// Starts from zeros of the stored size, so a code without a case, such as VEXO_CMD_SET32, keeps an
// all-zero value. The four-byte lists replace the whole vector, while the fills and counting
// patterns follow its size: the third byte of VEXO_CMD_RECORD80 is 0x02, that of VEXO_CMD_RECORD40
// is 0x82.
std::vector<uint8_t> defaultValue(uint32_t code) {
    std::vector<uint8_t> v(storedValueSize(code), 0);
    switch (code) {
    case VEXO_CMD_QUERY32: v = {0x00, 0x00, 0x0A, 0x0A}; break;
    case VEXO_CMD_QUERY64A: std::fill(v.begin(), v.end(), 0x13); break;
    case VEXO_CMD_QUERY64B: std::fill(v.begin(), v.end(), 0x14); break;
    case VEXO_CMD_RECORD80: for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i); break;
    case VEXO_CMD_EXCHANGE4: v = {0x00, 0x00, 0x11, 0x11}; break;
    case VEXO_CMD_RECORD40: for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(0x80 + i); break;
    case VEXO_CMD_QUERY32B: v = {0x00, 0x00, 0x20, 0x20}; break;
    default: break;
    }
    return v;
}

// A dotted address is parsed without a lookup; any other name goes to the system resolver, whose
// first result is taken. The AF_INET hint is what makes the cast to sockaddr_in valid.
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
        // close may overwrite errno, from which openListener builds its message, so the bind's
        // value is carried across the call.
        const int e = errno;
        ::close(fd);
        errno = e;
        *failed = BindStep::Bind;
        return -1;
    }
    return fd;
}

}  // namespace

// The logger is copied under sm and called after the lock is released, so that it may itself call
// Gateway methods that take sm. A logger replaced meanwhile can therefore still receive a line
// already under way.
void Engine::logLine(const std::string& line) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard<std::mutex> l(sm);
        f = logger;
    }
    if (f) f(line);
}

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
    // With cfg.port 0 the system has picked the port, and getsockname tells which. Once stored,
    // boundPort makes later calls ask for that same port instead of a new one. The host is stored
    // as a numeric address, so holdPort needs no name lookup.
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

// Calling this with the port already held changes nothing. Buffer and segment sizes are left to
// the system because this socket never carries a connection.
bool Engine::holdPort() {
    if (holdFd >= 0) return true;
    BindStep failed{};
    const int fd = bindReusable(boundHost, boundPort, 0, 0, &failed);
    if (fd < 0) return false;
    holdFd = fd;
    return true;
}

// Does nothing without a listener, so acceptMain can call it on each pass of a refusal period. The
// socket has to go entirely: while it listens, the kernel completes handshakes even if nobody
// calls accept.
void Engine::refuseNow() {
    if (listenFd < 0) return;
    ::close(listenFd);
    listenFd = -1;
    holdPort();  // at once; best effort: without it the port is merely free
}

// The exchange hands the descriptor to a single caller, so it is closed once however many threads
// get here.
void Engine::releaseHold() {
    const int fd = holdFd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Adding to the eventfd's counter ends the accept thread's poll at once. Several wakes before its
// next read merge into one.
void Engine::wakeAcceptor() {
    const uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
        // The accept thread's poll times out shortly anyway.
    }
}

// Blocks until the accept thread has acted on a change of the faults, for a second at most. On the
// accept thread itself, for instance in a logger it calls, it returns at once, as the thread would
// be waiting for its own progress.
void Engine::syncAcceptor() {
    if (!running.load() || std::this_thread::get_id() == acceptor.get_id()) return;
    // The second pass from now began after the caller's change.
    const uint64_t target = acceptorPass.load() + 2;
    const auto deadline = Clock::now() + Millis(1000);
    // acceptorPass is raised after a pass has read the faults and applied them, so the next raise
    // may come from a pass that read the old ones. With the count at 7 the wait is for 9: pass 8
    // may have read too early, pass 9 cannot have.
    while (acceptorPass.load() < target && Clock::now() < deadline) {
        wakeAcceptor();
        std::this_thread::sleep_for(Micros(200));
    }
}

// The tag, the open count and the finished mark change together under cm, the lock under which
// acceptMain picks tags. Logging comes after the lock is released, because the logger may ask for
// the connections, which takes cm again.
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

// Takes finished connections, or with all set every one, out of the table and moves them to the
// history once their reader has ended.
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
        // Joined without cm, since connFinished takes that lock: waiting under it for a thread
        // that has yet to get there would deadlock.
        if (c->reader.joinable()) c->reader.join();
        // Swapping with an empty vector gives the memory back, which clear() need not do; the Conn
        // itself may stay in the history for long.
        std::vector<uint8_t>().swap(c->pending);
        std::vector<uint8_t>().swap(c->sendBuf);
    }
    // Closed connections stay visible to connection() for a while.
    std::lock_guard<std::mutex> l(cm);
    for (auto& c : done) history.push_back(c);
    while (history.size() > 1024) history.pop_front();
}

// Each pass first brings the listener in line with the faults, then raises acceptorPass, waits in
// poll, reaps, and accepts at most one client. syncAcceptor relies on the raise coming after the
// faults have been applied.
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
            // The new listener is bound before the hold is released, so the port does not fall
            // free in between. If that fails, the hold stays in place.
            if (openListener(nullptr))
                releaseHold();
            else
                refusing = true;  // could not listen again; try shortly
        }
        ++acceptorPass;
        pollfd p[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        // While refusing there is no listener, so only wakeFd is polled. The shorter limit of 20
        // ms also lets the end of refuseUntil be noticed soon, as nothing wakes the thread for it.
        const int n = ::poll(p, refusing ? 1 : 2, refusing ? 20 : 100);
        if (n > 0 && (p[0].revents & POLLIN)) {
            // The read resets the eventfd's counter; left unread, it would make poll return at
            // once on every later pass.
            uint64_t v;
            if (::read(wakeFd, &v, sizeof v) < 0) {
                // Nothing to drain; the loop goes on either way.
            }
        }
        reap(false);
        // A wake alone already makes n 1, so the listener's own revents decide. Without that test
        // accept4 could block with no client waiting, and the loop would stop serving wakes and
        // faults.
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
        // The client's handshake is complete by now, so it sees a connection that opens and then
        // ends, unlike a refused one. It gets no Conn and no tag, and does not count in
        // ctr.accepted.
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
                // sm is taken here with cm held. Code that holds sm must not go on to take cm, or
                // the two orders can deadlock.
                std::lock_guard<std::mutex> ls(sm);
                start = firstTag;
            }
            // Takes the first free tag from firstTag on, wrapping after 63: with start 62 and tags
            // 62 and 63 in use, the client gets 0. With all 64 in use nothing is assigned, and
            // connFinished skips a negative tag.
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
            // The capture is told of the connection before its threads start, so this record comes
            // ahead of the traffic they produce.
            if (pcap) {
                sockaddr_in local{};
                socklen_t llen = sizeof local;
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
                pcap->connect(c->id, peer, local);
            }
            // Each lambda holds its own shared_ptr, so the Conn lives as long as either thread
            // runs, even after it has left conns.
            c->writer = std::thread([c] { c->writerMain(); });
            c->reader = std::thread([c] { c->readerMain(); });
        }
        if (hasLogger) logLine("conn " + std::to_string(c->id) + ": accepted from " + c->peer + ", tag " + std::to_string(c->tag));
        notifyObservers();
    }
}

// --- Gateway -----------------------------------------------------------------

Gateway::Gateway(Config config) : impl_(std::make_unique<Impl>()) {
    Engine& e = *impl_;
    e.cfg = std::move(config);
    e.baud = e.cfg.baudRate;
    e.info = e.cfg.info;
    // The mask keeps the number within the 64 tags: 64 becomes 0 and 70 becomes 6.
    e.firstTag = e.cfg.firstTag & 63;
    e.bitrate = e.cfg.bitrate;
    e.stuffing = int(e.cfg.stuffing);
    for (uint32_t code : {VEXO_CMD_QUERY32, VEXO_CMD_QUERY64A, VEXO_CMD_QUERY64B, VEXO_CMD_RECORD80,
                          VEXO_CMD_EXCHANGE4, VEXO_CMD_RECORD40, VEXO_CMD_SET32, VEXO_CMD_QUERY32B})
        e.values[code] = defaultValue(code);
}

Gateway::~Gateway() { stop(); }

// A start while running succeeds without effect. A start after stop binds the port used before and
// goes on with the capture writer already open.
bool Gateway::start(std::string* error) {
    Engine& e = *impl_;
    if (e.running.load()) return true;
    // Opened ahead of the listener, so a path that cannot be written fails the start before a port
    // is bound.
    if (!e.pcap && !e.cfg.pcapPath.empty()) {
        auto w = std::make_unique<PcapWriter>();
        if (!w->open(e.cfg.pcapPath, error)) return false;
        e.pcap = std::move(w);
    }
    if (!e.openListener(error)) return false;
    {
        // Binding fixes the port; a gateway that refuses from the start
        // then gives its socket up before anyone can connect.
        std::lock_guard<std::mutex> l(e.faultM);
        if (e.faults.refuseConnections || Clock::now() < e.refuseUntil)
            e.refuseNow();
    }
    // wakeFd and running must be set before the thread exists: acceptMain polls the first and
    // leaves its loop at once if the second is false.
    e.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    e.epoch = Clock::now();
    e.running = true;
    e.acceptor = std::thread([&e] { e.acceptMain(); });
    return true;
}

void Gateway::stop() {
    Engine& e = *impl_;
    // The exchange lets one caller do the teardown; a second stop, such as the destructor's after
    // an explicit one, returns here.
    if (!e.running.exchange(false)) return;
    stopGenerators();
    e.wakeAcceptor();
    // The accept thread must be gone before its descriptors are closed, as it polls them, and
    // before closeAll, which would miss a connection accepted later.
    if (e.acceptor.joinable()) e.acceptor.join();
    if (e.listenFd >= 0) ::close(e.listenFd);
    e.listenFd = -1;
    e.releaseHold();
    ::close(e.wakeFd);
    e.wakeFd = -1;
    // closeAll only asks the connections to end; reap(true) then waits for their readers,
    // including those not yet marked finished.
    closeAll(CloseMode::Abort);
    e.reap(true);
    {
        std::lock_guard<std::mutex> l(e.gm);
        e.gens.clear();
    }
}

bool Gateway::running() const { return impl_->running.load(); }
// Set by the first successful start and kept through stop, so it still names the port a restart
// will use.
uint16_t Gateway::port() const { return impl_->boundPort; }
std::string Gateway::host() const { return impl_->boundHost; }
std::string Gateway::address() const { return impl_->boundHost + ":" + std::to_string(impl_->boundPort); }

void Gateway::setBaudRate(uint32_t code) {
    std::lock_guard<std::mutex> l(impl_->sm);
    impl_->baud = code;
}
uint32_t Gateway::baudRate() const {
    std::lock_guard<std::mutex> l(impl_->sm);
    return impl_->baud;
}
void Gateway::setInfo(const InfoRecord& info) {
    std::lock_guard<std::mutex> l(impl_->sm);
    impl_->info = info;
}
InfoRecord Gateway::info() const {
    std::lock_guard<std::mutex> l(impl_->sm);
    return impl_->info;
}
// Refuses a code that has no stored value and a value of any other length, so an entry set here
// has the size of its code.
bool Gateway::setValue(uint32_t code, const std::vector<uint8_t>& value) {
    const size_t size = storedValueSize(code);
    if (size == 0 || value.size() != size) return false;
    std::lock_guard<std::mutex> l(impl_->sm);
    impl_->values[code] = value;
    return true;
}
std::vector<uint8_t> Gateway::value(uint32_t code) const {
    std::lock_guard<std::mutex> l(impl_->sm);
    auto it = impl_->values.find(code);
    return it == impl_->values.end() ? std::vector<uint8_t>{} : it->second;
}
void Gateway::setPassThroughReply(std::optional<std::vector<uint8_t>> reply) {
    std::lock_guard<std::mutex> l(impl_->sm);
    impl_->passThrough = std::move(reply);
}
void Gateway::setFirstTag(int tag) {
    std::lock_guard<std::mutex> l(impl_->sm);
    impl_->firstTag = tag & 63;
}
void Gateway::setPacing(uint64_t bitrate, Stuffing stuffing) {
    impl_->stuffing = int(stuffing);
    impl_->bitrate = bitrate;
}
uint64_t Gateway::nowMicros() const { return impl_->stamp(); }

Faults Gateway::faults() const { return impl_->currentFaults(); }

// When this returns, the accept thread has normally applied the new refusal state, so a caller can
// test connecting right away; syncAcceptor gives up after a second.
void Gateway::setFaults(const Faults& f) {
    Engine& e = *impl_;
    {
        std::lock_guard<std::mutex> l(e.faultM);
        e.faults = f;
        // These repeat single fields of the struct and are written under the same lock, so that
        // both change together. faultGen grows with each call, even if the faults are the same as
        // before.
        e.splitFlag = f.splitWrites;
        e.stopReadingFlag = f.stopReading;
        e.echoDelayUs = f.echoDelay.count();
        e.closeAfterMs = f.closeAfterTime.count();
        e.closeModeFlag = int(f.closeMode);
        ++e.faultGen;
    }
    e.faultCv.notify_all();
    // Called without faultM, which the accept thread needs to finish the passes this waits for.
    e.syncAcceptor();
    std::vector<std::shared_ptr<Conn>> all;
    e.snapshotConns(all);
    for (auto& c : all) c->wake.notify_all();
}

bool Gateway::holdingPort() const { return impl_->holdFd.load() >= 0; }

// Each call replaces the earlier deadline, so a shorter duration cuts a running period short and
// zero ends it. The refuseConnections fault keeps refusing regardless. Before start it only sets
// the deadline, which start then honours.
void Gateway::refuseConnectionsFor(Millis duration) {
    {
        std::lock_guard<std::mutex> l(impl_->faultM);
        impl_->refuseUntil = Clock::now() + duration;
    }
    impl_->syncAcceptor();
}

std::vector<uint64_t> Gateway::connections() const {
    std::vector<uint64_t> ids;
    std::lock_guard<std::mutex> l(impl_->cm);
    for (auto& c : impl_->conns)
        if (!c->finished.load()) ids.push_back(c->id);
    return ids;
}

// Also finds connections that have closed but are still in the history, with open false. The
// values are read one after another while traffic goes on, so they need not belong to the same
// instant.
std::optional<ConnectionState> Gateway::connection(uint64_t id) const {
    auto c = impl_->findConn(id);
    if (!c) return std::nullopt;
    ConnectionState s;
    s.id = c->id;
    s.tag = c->tag;
    s.open = !c->finished.load();
    s.peer = c->peer;
    if (c->hasLinkParam.load()) s.linkParam = c->linkParam.load();
    s.baudRate = baudRate();
    s.messagesIn = c->messagesIn.load();
    s.bytesIn = c->bytesIn.load();
    // fm keeps the enabled counts steady while they are listed. Extended identifiers show as the
    // single entry kExtFlag, however many there are, and events are offset by kEventBase.
    std::lock_guard<std::mutex> l(c->fm);
    for (uint32_t i = 0; i < 2048; ++i)
        if (c->stdCount[i]) s.enabled.push_back(i);
    if (c->extCount) s.enabled.push_back(kExtFlag);
    for (uint32_t i = 0; i < 256; ++i)
        if (c->evCount[i]) s.enabled.push_back(kEventBase + i);
    return s;
}

// True means that the close was requested, not that it is done; waitConnectionCount can wait for
// that.
bool Gateway::closeConnection(uint64_t id, CloseMode mode) {
    auto c = impl_->findConn(id);
    if (!c || c->finished.load()) return false;
    c->requestClose(mode);
    return true;
}

void Gateway::closeAll(CloseMode mode) {
    std::vector<std::shared_ptr<Conn>> all;
    impl_->snapshotConns(all);
    for (auto& c : all) c->requestClose(mode);
}

bool Gateway::sendRaw(uint64_t id, const void* bytes, size_t length) {
    auto c = impl_->findConn(id);
    return c && c->enqueue(static_cast<const uint8_t*>(bytes), length, false);
}

// --- observation ---------------------------------------------------------------

size_t Gateway::releaseEchoes(size_t n, uint64_t conn) {
    // The limit n holds for each connection, not in total: with n 2 and two connections holding 3
    // and 1 echoes, up to 3 are sent. A conn of 0 means all connections.
    std::vector<std::shared_ptr<Conn>> all;
    impl_->snapshotConns(all);
    size_t sent = 0;
    for (auto& c : all) {
        if (conn != 0 && c->id != conn) continue;
        std::vector<uint8_t> bytes;
        {
            // qm covers only taking the echoes off the queue; enqueue is called after it is
            // released.
            std::lock_guard<std::mutex> l(c->qm);
            for (size_t k = 0; k < n && !c->held.empty(); ++k) {
                bytes.insert(bytes.end(), c->held.front().begin(), c->held.front().end());
                c->held.pop_front();
            }
        }
        if (!bytes.empty() && c->enqueue(bytes.data(), bytes.size(), false))
            sent += bytes.size() / kFrameSize;
    }
    impl_->notifyObservers();
    return sent;
}

size_t Gateway::heldEchoes(uint64_t conn) const {
    std::vector<std::shared_ptr<Conn>> all;
    impl_->snapshotConns(all);
    size_t n = 0;
    for (auto& c : all) {
        if (conn != 0 && c->id != conn) continue;
        std::lock_guard<std::mutex> l(c->qm);
        n += c->held.size();
    }
    return n;
}

// The counters are copied one by one without a common lock, so under traffic related ones, such as
// accepted, open and closed, may be a step apart.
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
    return c;
}

// Not lowered by clearMessages, so a value taken before an action can serve as fromSeq to skip
// what came earlier.
size_t Gateway::messageCount() const {
    std::lock_guard<std::mutex> l(impl_->lm);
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

// Looks at the messages already logged first, so one that came before the call is found too, and a
// zero timeout still checks once. match runs with lm held and must not call messages(),
// messageCount() or another method that takes it.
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
        // The wait releases lm so that messages can be added. Its cap of 5 ms bounds the delay if
        // a notification is missed.
        e.lcv.wait_until(l, std::min(deadline, now + Millis(5)));
        if (e.log.size() < before) scanned = 0;  // cleared meanwhile
    }
}

std::optional<Message> Gateway::waitCommand(uint32_t code, Millis timeout, size_t fromSeq) {
    return waitMessage([code](const Message& m) { return !m.isFrame && m.code == code; }, timeout, fromSeq);
}

bool Gateway::waitCounters(const std::function<bool(const Counters&)>& pred, Millis timeout) {
    Engine& e = *impl_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred(counters())) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> l(e.lm);
        // The counters are tested before lm is taken, so a change in between can notify nobody;
        // the cap of 2 ms makes the loop look again soon.
        e.lcv.wait_until(l, std::min(deadline, now + Millis(2)));
    }
}

bool Gateway::waitFramesReceived(uint64_t n, Millis timeout) {
    return waitCounters([n](const Counters& c) { return c.frames >= n; }, timeout);
}
bool Gateway::waitAccepted(uint64_t n, Millis timeout) {
    return waitCounters([n](const Counters& c) { return c.accepted >= n; }, timeout);
}
// Waits for exactly n open connections, so a count that only passes through n between two looks
// can be missed.
bool Gateway::waitConnectionCount(size_t n, Millis timeout) {
    return waitCounters([n](const Counters& c) { return c.open == n; }, timeout);
}

void Gateway::setLogger(std::function<void(const std::string&)> logger) {
    std::lock_guard<std::mutex> l(impl_->sm);
    // Lets the connection code skip building log lines when an empty function is set.
    impl_->hasLogger = bool(logger);
    impl_->logger = std::move(logger);
}

}  // namespace gwsim
