// The public gateway: its life (start and stop drive the accept thread of
// acceptor.cpp), its state, its faults and its connections. The bus is in
// bus.cpp, what tests observe in observation.cpp.
#include "gwsim/engine.h"
#include "datapath/protocol_constants.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

namespace gwsim {

namespace {

// Starts from zeros of the size storedValueSize gives, so a code without a case of its own, such
// as VEXO_CMD_SET32, keeps them. The braced cases replace the whole vector, so their length must
// equal that size, the one setValue insists on.
std::vector<uint8_t> defaultValue(uint32_t code) {
    std::vector<uint8_t> v(storedValueSize(code), 0);
    switch (code) {
    case VEXO_CMD_QUERY32: v = {0x00, 0x00, 0x0A, 0x0A}; break;
    case VEXO_CMD_QUERY64A: std::fill(v.begin(), v.end(), 0x13); break;
    case VEXO_CMD_QUERY64B: std::fill(v.begin(), v.end(), 0x14); break;
    case VEXO_CMD_RECORD80: for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i); break;
    case VEXO_CMD_EXCHANGE4: v = {0x00, 0x00, 0x11, 0x11}; break;
    // The 40 bytes run from 0x80 to 0xA7, apart from the 0x00 to 0x4F of the 80-byte record.
    case VEXO_CMD_RECORD40: for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(0x80 + i); break;
    case VEXO_CMD_QUERY32B: v = {0x00, 0x00, 0x20, 0x20}; break;
    default: break;
    }
    return v;
}

}  // namespace

Gateway::Gateway(Config config) : impl_(std::make_unique<Impl>()) {
    Engine& e = *impl_;
    e.cfg = std::move(config);
    e.baud = e.cfg.baudRate;
    e.info = e.cfg.info;
    // The mask keeps the tag in 0..63: 64 becomes 0, 70 becomes 6 and -1 becomes 63.
    e.firstTag = e.cfg.firstTag & 63;
    e.bitrate = e.cfg.bitrate;
    e.stuffing = int(e.cfg.stuffing);
    // Each stored code gets its entry here, so value() finds one before any setValue. No lock is
    // needed, as no other thread can reach the engine yet.
    for (uint32_t code : {VEXO_CMD_QUERY32, VEXO_CMD_QUERY64A, VEXO_CMD_QUERY64B, VEXO_CMD_RECORD80,
                          VEXO_CMD_EXCHANGE4, VEXO_CMD_RECORD40, VEXO_CMD_SET32, VEXO_CMD_QUERY32B})
        e.values[code] = defaultValue(code);
}

Gateway::~Gateway() { stop(); }

bool Gateway::start(std::string* error) {
    Engine& e = *impl_;
    if (e.running.load()) return true;
    if (!e.pcap && !e.cfg.pcapPath.empty()) {
        auto w = std::make_unique<PcapWriter>();
        if (!w->open(e.cfg.pcapPath, error)) return false;
        e.pcap = std::move(w);
    }
    if (!e.cfg.canInterface.empty() && !e.canBus) {
        auto bus = std::make_unique<CanBus>(e);
        if (!bus->start(e.cfg.canInterface, error)) return false;
        e.canBus = std::move(bus);
    }
    if (!e.openListener(error)) {
        e.canBus.reset();
        return false;
    }
    {
        // Binding fixes the port; a gateway that refuses from the start
        // then gives its socket up before anyone can connect.
        std::lock_guard<std::mutex> l(e.faultM);
        if (e.faults.refuseConnections || Clock::now() < e.refuseUntil)
            e.refuseNow();
    }
    e.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    e.epoch = Clock::now();
    e.running = true;
    e.acceptor = std::thread([&e] { e.acceptMain(); });
    return true;
}

void Gateway::stop() {
    Engine& e = *impl_;
    if (!e.running.exchange(false)) return;
    stopGenerators();
    e.wakeAcceptor();
    if (e.acceptor.joinable()) e.acceptor.join();
    if (e.listenFd >= 0) ::close(e.listenFd);
    e.listenFd = -1;
    e.releaseHold();
    ::close(e.wakeFd);
    e.wakeFd = -1;
    closeAll(CloseMode::Abort);
    e.reap(true);
    // After the readers: none of them writes to the interface any more.
    if (e.canBus) e.canBus->stop();
    e.canBus.reset();
    {
        std::lock_guard<std::mutex> l(e.gm);
        e.gens.clear();
    }
}

bool Gateway::running() const { return impl_->running.load(); }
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
bool Gateway::setValue(uint32_t code, const std::vector<uint8_t>& value) {
    const size_t size = storedValueSize(code);
    // A size of 0 refuses the code even with an empty value. A 4-byte code given 3 or 5 bytes
    // returns false and keeps its old value.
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
    // An empty vector is not nullopt: it is stored as a reply, while nullopt goes back to echoing
    // the request.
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

void Gateway::setFaults(const Faults& f) {
    Engine& e = *impl_;
    {
        // The fields after the struct mirror parts of it and must change with it under the same
        // lock. The generation rises on each call, even when the faults are equal.
        std::lock_guard<std::mutex> l(e.faultM);
        e.faults = f;
        e.splitFlag = f.splitWrites;
        e.stopReadingFlag = f.stopReading;
        // Counted in microseconds, unlike closeAfterMs: an echo delay of 2 ms is stored as 2000.
        e.echoDelayUs = f.echoDelay.count();
        e.closeAfterMs = f.closeAfterTime.count();
        e.closeModeFlag = int(f.closeMode);
        ++e.faultGen;
    }
    // Notified after the lock is released, so a woken thread does not at once block on faultM.
    e.faultCv.notify_all();
    e.syncAcceptor();
    std::vector<std::shared_ptr<Conn>> all;
    e.snapshotConns(all);
    // Wakes threads waiting on a connection, so that they can look at the new faults. The
    // snapshot's shared pointers keep each connection alive meanwhile.
    for (auto& c : all) c->wake.notify_all();
}

bool Gateway::holdingPort() const { return impl_->holdFd.load() >= 0; }

void Gateway::refuseConnectionsFor(Millis duration) {
    {
        std::lock_guard<std::mutex> l(impl_->faultM);
        // The new deadline replaces the old one, so 500 ms followed by 100 ms ends 100 ms after
        // the second call. A zero duration ends the timed refusal, but not one set by
        // refuseConnections.
        impl_->refuseUntil = Clock::now() + duration;
    }
    impl_->syncAcceptor();
}

std::vector<uint64_t> Gateway::connections() const {
    std::vector<uint64_t> ids;
    // Finished connections can still be in the list, hence the check of each one.
    std::lock_guard<std::mutex> l(impl_->cm);
    for (auto& c : impl_->conns)
        if (!c->finished.load()) ids.push_back(c->id);
    return ids;
}

// Also answers for a finished connection that findConn still finds, with open false. The counters
// are read one by one, so they need not belong to the same instant.
std::optional<ConnectionState> Gateway::connection(uint64_t id) const {
    auto c = impl_->findConn(id);
    if (!c) return std::nullopt;
    ConnectionState s;
    s.id = c->id;
    s.tag = c->tag;
    s.open = !c->finished.load();
    s.peer = c->peer;
    if (c->hasLinkParam.load()) s.linkParam = c->linkParam.load();
    // baudRate() takes and releases sm before fm is locked below, so the two are not held together
    // here.
    s.baudRate = baudRate();
    s.messagesIn = c->messagesIn.load();
    s.bytesIn = c->bytesIn.load();
    std::lock_guard<std::mutex> l(c->fm);
    // The order of the three steps makes the list ascending. Counts collapse to one entry:
    // identifier 7 enabled twice and event 3 once give 7, 0x40000003.
    for (uint32_t i = 0; i < 2048; ++i)
        if (c->stdCount[i]) s.enabled.push_back(i);
    if (c->extCount) s.enabled.push_back(kExtFlag);
    for (uint32_t i = 0; i < 256; ++i)
        if (c->evCount[i]) s.enabled.push_back(kEventBase + i);
    return s;
}

// True means the close was requested, not that it has finished; BetweenMessages, for one, sends
// the queued output first.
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

// The bytes are passed on without a check of magic or length, so a test can send malformed
// messages. False when the connection is not found or enqueue refuses.
bool Gateway::sendRaw(uint64_t id, const void* bytes, size_t length) {
    auto c = impl_->findConn(id);
    return c && c->enqueue(static_cast<const uint8_t*>(bytes), length, false);
}

}  // namespace gwsim
