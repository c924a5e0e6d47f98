// The simulated bus: pacing, delivery to the connections that enabled a
// frame's identifier, injection, generators, the blast and the echoes kept
// back.
#include "gwsim/engine.h"

#include <algorithm>
#include <cstring>

namespace gwsim {

namespace {

// Upper limit of frames putFrames builds before one call of deliver. The stop flag is tested and
// the counters move between batches, so a larger value makes both coarser. An unpaced run of 1000
// frames without a gap goes out as 256, 256, 256 and 232.
constexpr size_t kBatch = 256;

// Sleeps in slices of at most 20 ms, so that a stop set meanwhile ends a long wait soon. It
// returns in both cases without saying which, so callers test stop again afterwards.
void sleepUntil(Clock::time_point t, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= t) return;
        std::this_thread::sleep_until(std::min(t, now + Millis(20)));
    }
}

// An identifier without kExtFlag must fit in 11 bits: 0x7FF passes, 0x800 does not. With the flag,
// the two topmost bits must be clear.
bool validFrameId(uint32_t id) {
    if (id & kEventBase) return false;
    return (id & kExtFlag) ? (id & 0xC0000000u) == 0 : id <= 0x7FF;
}

// Also admits the 256 event identifiers, whose low byte is the event number. Generators and blast
// take these; inject does not.
bool validGenId(uint32_t id) { return validFrameId(id) || (id & 0xFFFFFF00u) == kEventBase; }

void buildBusFrame(BusFrame& out, const Frame& f, uint64_t stamp) {
    if ((f.id & 0xFFFFFF00u) == kEventBase) buildEventFrame(out, f.id & 0xFF, f.len, f.data.data(), stamp);
    else buildDataFrame(out, f, stamp);
}

// Counter mode overwrites all eight data bytes with seq, lowest byte first, whatever the frame's
// length: 0x0102 gives 02 01 00 and so on. Other modes keep the template's data.
void fillData(Frame& f, const Frame& tmpl, DataMode mode, uint64_t seq) {
    f = tmpl;
    if (mode == DataMode::Counter)
        for (int i = 0; i < 8; ++i) f.data[i] = uint8_t(seq >> (8 * i));
}

}  // namespace

namespace {

Clock::time_point takeBus(Engine& e, Clock::time_point from, uint32_t id, uint8_t len, const uint8_t* data) {
    const uint64_t rate = e.bitrate.load(std::memory_order_relaxed);
    const unsigned bits = frameBits(id, len, data, Stuffing(e.stuffing.load(std::memory_order_relaxed)));
    // Whole nanoseconds, rounded down: 111 bits at 500000 bit/s take 222000 ns.
    const auto length = std::chrono::nanoseconds(uint64_t(bits) * 1000000000ull / rate);
    std::lock_guard<std::mutex> l(e.busM);
    // Reading and moving busFreeAt under one lock gives concurrent senders slots that follow each
    // other and never overlap. A 222 us frame ready at 100 us, with the bus taken until 250 us,
    // ends at 472 us.
    const auto start = std::max(from, e.busFreeAt);
    e.busFreeAt = start + length;
    return e.busFreeAt;
}

}  // namespace

// Returns when the frame will have left the bus; waiting until then is up to the caller. The start
// is never put in the past. Without a bit rate, busFreeAt stays untouched.
Clock::time_point Engine::reserveBus(uint32_t id, uint8_t len, const uint8_t* data, Clock::time_point earliest) {
    const auto now = Clock::now();
    if (bitrate.load(std::memory_order_relaxed) == 0) return std::max(now, earliest);
    return takeBus(*this, std::max(now, earliest), id, len, data);
}

// Unlike reserveBus, ready may lie in the past, so a caller that runs late still gets the slot
// from which the bus was free, and its lateness adds no idle time.
Clock::time_point Engine::reserveBusFrom(Clock::time_point ready, uint32_t id, uint8_t len, const uint8_t* data) {
    if (bitrate.load(std::memory_order_relaxed) == 0) return Clock::now();
    return takeBus(*this, ready, id, len, data);
}

// Appends to out without clearing it. The shared pointers keep each connection alive after cm is
// released, even if reap removes it from conns meanwhile, so callers can enqueue without holding
// cm.
void Engine::snapshotConns(std::vector<std::shared_ptr<Conn>>& out) const {
    std::lock_guard<std::mutex> l(cm);
    for (auto& c : conns)
        if (!c->finished.load()) out.push_back(c);
}

std::shared_ptr<Conn> Engine::findConn(uint64_t id) const {
    std::lock_guard<std::mutex> l(cm);
    for (auto& c : conns)
        if (c->id == id) return c;
    for (auto& c : history)
        if (c->id == id) return c;
    return nullptr;
}

// Returns deliveries, not frames: two frames wanted by three connections count as 6. A null except
// leaves nobody out.
uint64_t Engine::deliver(const BusFrame* frames, size_t n, const Conn* except, bool echoes,
                         const std::atomic<bool>* cancel) {
    // Reused across calls: the bulk path allocates nothing once warm.
    thread_local std::vector<std::shared_ptr<Conn>> targets;
    thread_local std::vector<uint8_t> bytes;
    snapshotConns(targets);
    uint64_t total = 0;
    const int64_t delayUs = echoes ? echoDelayUs.load(std::memory_order_relaxed) : 0;
    for (auto& c : targets) {
        if (c.get() == except) continue;
        bytes.clear();
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!c->wants(frames[i])) continue;
            // The frames one connection wants are joined in order and queued with a single call.
            bytes.insert(bytes.end(), frames[i].bytes, frames[i].bytes + kFrameSize);
            ++k;
        }
        if (k == 0) continue;
        if (delayUs > 0) {
            // A copy, because bytes is filled again for the next connection.
            c->enqueueDelayed(std::vector<uint8_t>(bytes), Clock::now() + Micros(delayUs));
            total += k;
        } else if (c->enqueueFrames(bytes.data(), bytes.size(), cancel)) {
            total += k;
        } else if (!c->closing.load()) {
            // A refused batch counts as dropped only while the connection is not closing;
            // otherwise it is neither delivered nor dropped.
            ctr.dropped += k;
        }
    }
    // Keeps the capacity but lets go of the connections, which an idle thread would otherwise hold
    // on to. It also gives the next call the empty list it needs, as snapshotConns appends.
    targets.clear();
    return total;
}

// Sends count frames, or runs until stop when count is 0, and returns how many went out. Each
// round fills the batch in one of three ways: bus-paced, as fast as possible, or by gap.
uint64_t Engine::putFrames(const Frame& tmpl, uint64_t count, DataMode mode, Micros gap,
                           const std::atomic<bool>& stop, std::atomic<uint64_t>* sent) {
    std::vector<BusFrame> batch(kBatch);
    uint64_t k = 0;
    auto next = Clock::now();
    Frame f;
    while ((count == 0 || k < count) && !stop.load()) {
        const uint64_t left = count == 0 ? kBatch : std::min<uint64_t>(kBatch, count - k);
        size_t m = 0;
        // Event identifiers fail validFrameId, so even on a paced bus they take no bus time and
        // follow the gap alone.
        if (paced() && validFrameId(tmpl.id)) {
            // One frame at a time: the bus sets the pace. The bus is taken
            // only once the frame is due: reserved ahead, it would keep every
            // other sender off the bus until then.
            if (next > Clock::now()) {
                sleepUntil(next, stop);
                if (stop.load()) break;
            }
            fillData(f, tmpl, mode, k);
            const auto end = reserveBus(f.id, f.len, f.data.data(), next);
            sleepUntil(end, stop);
            if (stop.load()) break;
            buildBusFrame(batch[0], f, stampAt(end));
            m = 1;
            // Without a gap, next stays at the start time and the bus alone sets the pace.
            if (gap.count() > 0) next += gap;
        } else if (gap.count() == 0) {
            const uint64_t s = stamp();
            for (; m < left; ++m) {
                fillData(f, tmpl, mode, k + m);
                buildBusFrame(batch[m], f, s);
            }
        } else {
            const auto now = Clock::now();
            if (next > now) {
                sleepUntil(next, stop);
                // Goes round again so that stop is tested before anything is sent.
                continue;
            }
            // Catch up with every frame that is due, in one batch.
            for (; m < left && next <= now; ++m, next += gap) {
                fillData(f, tmpl, mode, k + m);
                // Stamped with the due time, not the sending time, so a late wake-up leaves the
                // stamps evenly spaced. With a gap of 100 us and 350 us of delay, four frames go
                // out in one batch, stamped 100 us apart.
                buildBusFrame(batch[m], f, stampAt(next));
            }
        }
        ctr.injected += m;
        ctr.delivered += deliver(batch.data(), m, nullptr, false, &stop);
        k += m;
        if (sent) *sent += m;
        notifyObservers();
    }
    return k;
}

void Engine::generatorMain(GenState& g) {
    putFrames(g.spec.frame, g.spec.count, g.spec.dataMode, g.spec.gap, g.stop, &g.sent);
    // Set before the notification, so that whoever it wakes already finds generatorRunning false.
    g.done = true;
    notifyObservers();
}

// --- Gateway: the bus --------------------------------------------------------

size_t Gateway::inject(const Frame& frame) {
    // On a paced bus the call blocks until the frame's last bit has passed, and the stamp is that
    // moment.
    Engine& e = *impl_;
    if (!validFrameId(frame.id)) return 0;
    auto end = Clock::now();
    if (e.paced()) {
        end = e.reserveBus(frame.id, frame.len, frame.data.data());
        std::this_thread::sleep_until(end);
    }
    BusFrame b;
    buildDataFrame(b, frame, e.stampAt(end));
    ++e.ctr.injected;
    const uint64_t n = e.deliver(&b, 1, nullptr, false);
    e.ctr.delivered += n;
    e.notifyObservers();
    return size_t(n);
}

size_t Gateway::injectEvent(unsigned n, uint8_t len, std::array<uint8_t, 8> data) {
    Engine& e = *impl_;
    if (n > 255) return 0;
    BusFrame b;
    buildEventFrame(b, n, len, data.data(), e.stamp());
    ++e.ctr.injected;
    const uint64_t k = e.deliver(&b, 1, nullptr, false);
    e.ctr.delivered += k;
    e.notifyObservers();
    return size_t(k);
}

size_t Gateway::sendTxAbort(uint16_t handleWord, uint8_t kind, uint64_t conn) {
    Engine& e = *impl_;
    if (kind != 12 && kind != 17) return 0;
    uint8_t b[kFrameSize];
    buildAbortFrame(b, handleWord, kind, e.stamp());
    std::vector<std::shared_ptr<Conn>> targets;
    e.snapshotConns(targets);
    size_t n = 0;
    // Goes to each live connection, or just to the one named by conn, without asking wants as
    // deliver does. The injected and delivered counters stay as they are.
    for (auto& c : targets)
        if ((conn == 0 || c->id == conn) && c->enqueue(b, kFrameSize, true)) ++n;
    return n;
}

uint64_t Gateway::blast(const Frame& frame, uint64_t count, DataMode mode) {
    Engine& e = *impl_;
    // A count of 0 means endless to putFrames, and the stop flag passed below is never set, so it
    // has to be turned away here.
    if (!validGenId(frame.id) || count == 0) return 0;
    std::atomic<bool> never{false};
    return e.putFrames(frame, count, mode, Micros(0), never, nullptr);
}

GenId Gateway::startGenerator(const GenSpec& spec) {
    Engine& e = *impl_;
    if (!validGenId(spec.frame.id)) return 0;
    auto g = std::make_shared<GenState>();
    g->spec = spec;
    // Held until the thread is stored in g, so that stopGenerator, which looks the entry up under
    // gm, cannot find it half set up.
    std::lock_guard<std::mutex> l(e.gm);
    const GenId id = e.nextGen++;
    e.gens[id] = g;
    g->thread = std::thread([&e, g] { e.generatorMain(*g); });
    return id;
}

void Gateway::stopGenerator(GenId id) {
    Engine& e = *impl_;
    std::shared_ptr<GenState> g;
    {
        std::lock_guard<std::mutex> l(e.gm);
        auto it = e.gens.find(id);
        if (it == e.gens.end()) return;
        g = it->second;
    }
    // The join happens outside gm, so other generator calls are not blocked while the thread winds
    // down. A thread cannot join itself, so a call from the generator's own thread only sets the
    // flag. The entry stays in gens, and generatorSent keeps answering.
    g->stop = true;
    if (g->thread.joinable() && g->thread.get_id() != std::this_thread::get_id()) g->thread.join();
}

bool Gateway::generatorRunning(GenId id) const {
    const Engine& e = *impl_;
    std::lock_guard<std::mutex> l(e.gm);
    auto it = e.gens.find(id);
    return it != e.gens.end() && !it->second->done.load();
}

uint64_t Gateway::generatorSent(GenId id) const {
    const Engine& e = *impl_;
    std::lock_guard<std::mutex> l(e.gm);
    auto it = e.gens.find(id);
    return it == e.gens.end() ? 0 : it->second->sent.load();
}

void Gateway::stopGenerators() {
    Engine& e = *impl_;
    // The ids are copied first because stopGenerator locks gm itself, and a std::mutex must not be
    // locked twice by one thread.
    std::vector<GenId> ids;
    {
        std::lock_guard<std::mutex> l(e.gm);
        for (auto& [id, g] : e.gens) ids.push_back(id);
    }
    for (GenId id : ids) stopGenerator(id);
}

// The limit n holds per connection: with n = 2 and three connections, up to six echoes go out. A
// conn of 0 means all of them.
size_t Gateway::releaseEchoes(size_t n, uint64_t conn) {
    std::vector<std::shared_ptr<Conn>> all;
    impl_->snapshotConns(all);
    size_t sent = 0;
    for (auto& c : all) {
        if (conn != 0 && c->id != conn) continue;
        std::vector<uint8_t> bytes;
        {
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

}  // namespace gwsim
