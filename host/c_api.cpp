// The C interface's buses: one or two plug-in handles on a net, the
// identifiers they enable, reads with a time-out that outlast a dropped
// link, writes, and the wall-clock time of every message.
//
// A bus that delivers its own messages has two handles, the writer and a
// reader that gets local echoes marked; own_echo.h tells an own frame from
// another's. A bus without own messages has one handle, which never gets
// its own frames back. The identifiers a bus enabled are kept in its book
// (id_book.h).
#include "vexohost/c_api.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "c_api_table.h"
#include "id_book.h"
#include "own_echo.h"
#include "vexohost/host.h"
#include "vexohost/wall_clock.h"

namespace {

using vexohost::Handle;
using vexohost::capi::IdClass;
using Clock = std::chrono::steady_clock;

// Bit 31 marks a disable, so 0x123 goes to the plug-in as 0x80000123. vexohost_ioctl() takes the
// bit off again before the range reaches changeIds().
constexpr uint32_t kDisableBit = 0x80000000u;  // in a VEXO_IOCTL_CHANGE_IDS range
constexpr int32_t kDefaultRxQueue = 4096;
constexpr int32_t kTxQueue = 256;
constexpr int32_t kBatch = 64;  // messages one plug-in read takes
constexpr auto kDownPoll = std::chrono::milliseconds(20);  // retry pace while the link is down

// The mask leaves out bit 31 and the low byte; decode() hands that low byte on as the event's id.
bool isEvent(uint32_t rawId) { return (rawId & 0x7FFFFF00u) == VEXO_ID_EVENT_BASE; }

} // namespace

// Lives from openBus() to vexohost_close(). Locks nest in one order: readLock or writeLock first,
// then idLock, then waitLock. A write takes idLock through listensTo(), a change of identifiers
// takes waitLock through wake(), and a waiting read holds readLock around waitLock.
struct vexohost_bus {
    vexohost::capi::Place place;
    bool own = false;
    std::unique_ptr<Handle> reader;  // reads, identifiers, I/O control, status
    std::unique_ptr<Handle> ownWriter;  // only with own messages
    // Not owning. Without own messages it is the reader itself, so reads and writes then share one
    // handle.
    Handle *writer = nullptr;        // ownWriter or reader

    std::atomic<bool> down{false};      // shut down
    // Written with readLock held but atomic, because vexohost_connected() looks at it while
    // another thread's read holds that lock.
    std::atomic<bool> linkDown{false};  // as the last read saw it

    std::mutex readLock;  // one read at a time; guards clock, rxTimeoutMs, buffer
    vexohost::WallClock clock;
    // The -1 never equals a time-out that a read computes (0 or more), so the first waiting read
    // is sure to set one on the handle.
    int32_t rxTimeoutMs = -1;  // as last set on the reader; -1: not yet
    std::vector<CanMsgT> buffer = std::vector<CanMsgT>(kBatch);

    std::mutex writeLock;  // one write at a time; guards txTimeoutMs
    int32_t txTimeoutMs = -1;

    // Guards ids; held across a change, so changes are whole. ids.count()
    // is read without it.
    std::mutex idLock;
    vexohost::capi::IdBook ids;

    // Waits that are not the plug-in's: no identifier, link down. Woken by a
    // change of identifiers and by the shutdown.
    std::mutex waitLock;
    std::condition_variable waitCond;

    // Writes enter the frames they expect back, decode() uses them up as the echoes arrive, and
    // disabling identifiers drops those that can no longer come.
    vexohost::capi::OwnEchoes echoes;  // only with own messages
};

namespace {

// Returns code unchanged, so that a caller can set the text and leave in one statement.
int fail(int code, std::string text) {
    vexohost::capi::setLastError(std::move(text));
    return code;
}

std::string describeNet(const vexohost_bus *b) {
    std::string s = "net " + std::to_string(b->place.net);
    if (auto c = vexohost::Registry::get(b->place.index))
        s += " (gateway " + c->host + ":" + std::to_string(c->port) + ")";
    return s;
}

// Neither ids nor down changes under waitLock. Taking it here keeps the notification from falling
// between a waiter's test of its condition and its sleep, where it would be lost.
void wake(vexohost_bus *b) {
    std::lock_guard lock(b->waitLock);
    b->waitCond.notify_all();
}

// Waits until deadline (or forever), a shutdown, or until stop() holds.
template <class Stop>
void waitUntil(vexohost_bus *b, const std::optional<Clock::time_point> &deadline, Stop stop) {
    // The condition runs with waitLock held, so stop() must not call wake(). Nothing tells the
    // caller why the wait ended: it has to test down, its condition and the deadline again.
    std::unique_lock lock(b->waitLock);
    auto done = [&] { return b->down.load() || stop(); };
    if (deadline)
        b->waitCond.wait_until(lock, *deadline, done);
    else
        b->waitCond.wait(lock, done);
}

int openBus(const vexohost::capi::Place &place, uint32_t flags, int32_t rxQueue,
            vexohost_bus **out) {
    auto b = std::make_unique<vexohost_bus>();
    b->place = place;
    b->own = flags & VEXOHOST_OPEN_OWN_MESSAGES;
    vexohost::Host &host = vexohost::capi::processHost();
    b->reader = std::make_unique<Handle>(host);
    int r = b->reader->open(place.net, b->own ? VEXO_MODE_MARK_ECHOES : 0, kTxQueue,
                            rxQueue > 0 ? rxQueue : kDefaultRxQueue, 0, 0);
    if (r == VEXO_OK && b->own) {
        b->ownWriter = std::make_unique<Handle>(host);
        r = b->ownWriter->open(place.net, 0, kTxQueue, 1, 0, 0);
        if (r != VEXO_OK)
            b->reader->close();
    }
    if (r != VEXO_OK) {
        std::string why = "cannot open " + describeNet(b.get());
        why += ": " + vexohost::openFailureText(host, place.net, r);
        vexohost::capi::releasePlace(place);
        return fail(r, why);
    }
    b->writer = b->own ? b->ownWriter.get() : b->reader.get();
    *out = b.release();
    return VEXO_OK;
}

// --- identifiers --------------------------------------------------------------

// Whether the plug-in entered the change although the gateway could not be
// told: it announces the handle's identifiers again after reconnecting.
bool keptDespite(int r) {
    return r == VEXO_NOT_CONNECTED || r == VEXO_CMD_FAILED || r == VEXO_EINTR;
}

// Brings each identifier of first..last into the asked state and keeps the book in step with the
// plug-in. Identifiers already in that state cost no command, so repeating a call is cheap and
// succeeds.
int changeIds(vexohost_bus *b, uint32_t first, uint32_t last, bool on) {
    if (!b)
        return VEXO_EBADFD;
    if (first > last)
        return VEXO_BAD_RANGE;
    IdClass c = vexohost::capi::classifyRange(first, last);
    if (c == IdClass::Invalid)
        return VEXO_EINVAL;
    std::lock_guard lock(b->idLock);
    if (b->down.load())
        return VEXO_EBADFD;
    int result = VEXO_OK;
    // One identifier per call: the plug-in sends one command per identifier
    // anyway, and a range would stop at the first identifier already in the
    // asked state.
    for (uint64_t v = first; v <= last; ++v) {
        // The counter has 64 bits so that the loop also ends for a last of 0xFFFFFFFF, where a
        // 32-bit one would wrap to 0.
        uint32_t id = uint32_t(v);
        if (b->ids.isEnabled(c, id) == on)
            continue;
        int32_t range[2];
        range[0] = range[1] = int32_t(on ? id : id | kDisableBit);
        int r = b->reader->ioctl(VEXO_IOCTL_CHANGE_IDS, range);
        // An answer that the identifier is already in the asked state counts as success and
        // corrects the book. A change kept despite a lost link is marked too, but the first such
        // code is remembered and returned once the whole range is done.
        if (r == VEXO_OK || r == (on ? VEXO_ID_ENABLED : VEXO_ID_NOT_ENABLED) || keptDespite(r)) {
            b->ids.mark(c, id, on);
            if (r != VEXO_OK && keptDespite(r) && result == VEXO_OK)
                result = r;
            continue;
        }
        // Any other failure ends the range and replaces a remembered code. Identifiers before this
        // one stay changed: if 0x102 of 0x100..0x104 fails, 0x100 and 0x101 keep their new state
        // and the rest are untouched.
        result = r;
        break;
    }
    // This also runs after a range that broke off, for the part that was disabled. It asks the
    // book directly: listensTo() would lock idLock, which this thread already holds and which is
    // not recursive.
    if (!on && b->own) {
        // Frames the reader no longer listens to bring no echo.
        b->echoes.forgetUnlistened([b](uint32_t rawId) { return b->ids.listensTo(rawId); });
    }
    wake(b);
    return result;
}

// For callers that do not hold idLock, such as a write noting its expected echoes.
bool listensTo(vexohost_bus *b, uint32_t rawId) {
    std::lock_guard lock(b->idLock);
    return b->ids.listensTo(rawId);
}

// --- reading ------------------------------------------------------------------

void decode(vexohost_bus *b, const CanMsgT &m, uint64_t hostNowNs, vexohost_frame *f) {
    std::memset(f, 0, sizeof *f);
    // Tested before the 29-bit flag, so an event is never reported as an extended frame, whatever
    // its other bits say.
    if (isEvent(m.id)) {
        f->id = m.id & 0xFF;
        f->flags = VEXOHOST_FRAME_EVENT;
    } else if (m.id & VEXO_ID_EXT_FLAG) {
        f->id = m.id & 0x1FFFFFFFu;
        f->flags = VEXOHOST_FRAME_EXT;
    } else {
        f->id = m.id;
    }
    f->dlc = m.len & VEXO_LEN_DLC_MASK;
    if (m.len & VEXO_LEN_FLAG)
        f->flags |= VEXOHOST_FRAME_LENFLAG;
    // The order of the tests matters: take() uses up an expected echo, so it is asked last, and
    // only for a marked frame that is no event. An echo it does not recognise stays without the
    // OWN flag.
    if (b->own && !isEvent(m.id) && (m.len & VEXO_LEN_ECHO) && b->echoes.take(m))
        f->flags |= VEXOHOST_FRAME_OWN;
    f->lost = m.lost;
    std::memcpy(f->data, m.data, 8);
    f->gateway_us = m.timestamp;
    f->wall_ns = b->clock.toWallNs(vexohost::gatewayStampNs(m.timestamp), hostNowNs);
}

// Needs a deadline that is set. Rounds up, so 0.4 ms left gives 1 and a wait does not end before
// the deadline; a passed deadline gives 0, and long spans are capped at INT32_MAX.
int32_t remainingMs(const std::optional<Clock::time_point> &deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 1 ? 0 : left > INT32_MAX ? INT32_MAX : int32_t(left);
}

// A take of nothing: 275 while the link is down, and nothing else changes
// (readLock held, so no read of this bus waits on the handle meanwhile).
bool probeLink(vexohost_bus *b) {
    int32_t none = 0;
    return b->reader->takeT(nullptr, &none) != VEXO_NOT_CONNECTED;
}

} // namespace

extern "C" {

int vexohost_find_config(char *path, size_t size) {
    vexohost::capi::clearLastError();
    if (!path)
        return VEXO_EINVAL;
    std::vector<std::string> searched;
    std::string found = vexohost::capi::findConfig(&searched);
    if (found.empty()) {
        std::string list;
        for (const auto &s : searched)
            list += (list.empty() ? "" : ", ") + s;
        return fail(VEXO_ENODEV, "no configuration file found (searched " + list + ")");
    }
    // The terminating zero needs room too: "/etc/vexocan.conf" has 17 characters and needs a size
    // of 18. A buffer too small is left unwritten.
    if (found.size() + 1 > size)
        return VEXO_EINVAL;
    std::memcpy(path, found.c_str(), found.size() + 1);
    return VEXO_OK;
}

namespace {
int resolveConfig(const char *config, std::string *path) {
    // A path given by the caller is taken as it stands, without a look at whether the file exists;
    // parsing it will tell. Null and the empty string both start the search.
    if (config && *config) {
        *path = config;
        return VEXO_OK;
    }
    std::vector<std::string> searched;
    *path = vexohost::capi::findConfig(&searched);
    if (!path->empty())
        return VEXO_OK;
    std::string list;
    for (const auto &s : searched)
        list += (list.empty() ? "" : ", ") + s;
    return fail(VEXOHOST_E_CONFIG, "no configuration file found (searched " + list + ")");
}
} // namespace

int vexohost_list_nets(const char *config, int32_t *nets, int32_t *count) {
    vexohost::capi::clearLastError();
    // A count of 0 with null nets is allowed and asks only how many nets there are.
    if (!count || (*count > 0 && !nets))
        return VEXO_EINVAL;
    std::string path;
    if (int r = resolveConfig(config, &path); r != VEXO_OK)
        return r;
    vexohost::ConfigParseResult parsed = vexohost::parseConfigFile(path);
    if (!parsed.ok())
        return fail(VEXOHOST_E_CONFIG, parsed.error->message);
    int32_t room = *count;
    int32_t n = 0;
    for (const auto &e : parsed.entries) {
        // Counting goes on when the room is used up. With room for 2 and 3 nets configured, two
        // are stored, *count becomes 3 and the result is still VEXO_OK, so a caller compares the
        // count with its room.
        if (n < room)
            nets[n] = e.config.net;
        ++n;
    }
    *count = n;
    return VEXO_OK;
}

int vexohost_open_net(const char *config, int32_t net, uint32_t flags, int32_t rxQueue,
                      vexohost_bus **bus) {
    vexohost::capi::clearLastError();
    if (!bus)
        return VEXO_EINVAL;
    *bus = nullptr;
    std::string path;
    if (int r = resolveConfig(config, &path); r != VEXO_OK)
        return r;
    vexohost::capi::Place place;
    // From here on the place is held, and openBus() takes over the duty to release it.
    if (int r = vexohost::capi::holdNet(path, net, &place); r != VEXO_OK)
        return r;
    return openBus(place, flags, rxQueue, bus);
}

// When an open bus already uses the same host and port, holdGateway() shares its place and the
// connect time-out given here has no effect. A time-out of 0 keeps the configuration's default.
int vexohost_open_gateway(const char *host, uint16_t port, uint32_t connectTimeoutMs,
                          uint32_t flags, int32_t rxQueue, vexohost_bus **bus) {
    vexohost::capi::clearLastError();
    if (!bus)
        return VEXO_EINVAL;
    *bus = nullptr;
    if (!host || !*host || std::strlen(host) >= size_t(vexohost::kHostFieldSize) || port == 0)
        return fail(VEXO_EINVAL, "a gateway needs a host name of 1..255 bytes and a port 1..65535");
    vexohost::capi::Place place;
    if (int r = vexohost::capi::holdGateway(host, port, connectTimeoutMs, &place); r != VEXO_OK)
        return r;
    return openBus(place, flags, rxQueue, bus);
}

int32_t vexohost_bus_net(const vexohost_bus *bus) { return bus ? bus->place.net : 0; }

int vexohost_enable(vexohost_bus *bus, uint32_t first, uint32_t last) {
    return changeIds(bus, first, last, true);
}

int vexohost_disable(vexohost_bus *bus, uint32_t first, uint32_t last) {
    return changeIds(bus, first, last, false);
}

// A timeoutMs of 0 never waits for messages, a negative one waits without limit. The call returns
// as soon as it has any message, so *count is often below the room given, and it never exceeds 64.
int vexohost_read(vexohost_bus *b, vexohost_frame *frames, int32_t *count, int32_t timeoutMs) {
    if (!b)
        return VEXO_EBADFD;
    if (!count || (*count > 0 && !frames))
        return VEXO_EINVAL;
    const int32_t room = *count;
    *count = 0;
    if (room <= 0)
        return VEXO_OK;
    std::optional<Clock::time_point> deadline;
    // Fixed before readLock is taken, so time spent behind another thread's read counts against
    // this call's time-out.
    if (timeoutMs > 0)
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::lock_guard lock(b->readLock);
    for (;;) {
        if (b->down.load())
            return VEXO_EBADFD;
        // Without an identifier the plug-in is not asked at all: a take answers VEXO_NO_ID, a
        // waiting read sleeps until another thread enables one.
        if (b->ids.count() == 0) {
            if (timeoutMs == 0)
                return VEXO_NO_ID;
            waitUntil(b, deadline, [&] { return b->ids.count() > 0; });
            if (b->ids.count() > 0)
                continue;
            return b->down.load() ? VEXO_EBADFD : VEXO_RX_TIMEOUT;
        }
        int r;
        int32_t n = std::min(room, kBatch);
        if (timeoutMs == 0) {
            r = b->reader->takeT(b->buffer.data(), &n);
        } else if (b->linkDown.load() && !probeLink(b)) {
            r = VEXO_NOT_CONNECTED;
        } else {
            b->linkDown = false;
            // A read without a deadline sets 0, so a deadline that has just passed must become 1;
            // as 0 it would turn into a wait without limit.
            int32_t ms = deadline ? std::max<int32_t>(1, remainingMs(deadline)) : 0;
            // The time-out stays set on the handle, so the I/O control is needed only when the
            // value differs from the last one.
            if (ms != b->rxTimeoutMs) {
                r = b->reader->ioctl(VEXO_IOCTL_SET_RX_TIMEOUT, &ms);
                if (r != VEXO_OK)
                    return r;
                b->rxTimeoutMs = ms;
            }
            r = b->reader->readT(b->buffer.data(), &n);
        }
        // An interrupted read counts as a lost link unless the bus is shutting down; in that case
        // the code is returned as it is.
        if (r == VEXO_NOT_CONNECTED || (r == VEXO_EINTR && !b->down.load())) {
            b->linkDown = true;
            if (timeoutMs == 0 || (deadline && Clock::now() >= *deadline))
                return VEXO_NOT_CONNECTED;
            auto next = Clock::now() + kDownPoll;
            // Only time or a shutdown ends this pause. With a time-out of 50 ms and the link down
            // throughout, the tries come at about 0, 20, 40 and 50 ms, and the last returns
            // VEXO_NOT_CONNECTED rather than VEXO_RX_TIMEOUT.
            waitUntil(b, deadline && *deadline < next ? *deadline : next, [] { return false; });
            continue;
        }
        if (r == VEXO_OK || r == VEXO_RX_TIMEOUT)
            b->linkDown = false;
        if (r != VEXO_OK)
            return r;
        if (n == 0) {
            if (timeoutMs == 0)
                return VEXO_OK;
            if (deadline && Clock::now() >= *deadline)
                return VEXO_RX_TIMEOUT;
            continue;
        }
        // One host time serves the whole batch, as all its messages were fetched together.
        const uint64_t now = vexohost::wallNowNs();
        for (int32_t k = 0; k < n; ++k)
            decode(b, b->buffer[size_t(k)], now, &frames[k]);
        *count = n;
        return VEXO_OK;
    }
}

int vexohost_take(vexohost_bus *bus, vexohost_frame *frames, int32_t *count) {
    return vexohost_read(bus, frames, count, 0);
}

namespace {
// Checks and converts the whole batch before anything is sent: one bad frame refuses all of them,
// and the caller's *count stays 0.
int encode(const vexohost_frame *frames, int32_t n, std::vector<CanMsg> *out) {
    out->resize(size_t(n));
    for (int32_t k = 0; k < n; ++k) {
        const vexohost_frame &f = frames[k];
        CanMsg &m = (*out)[size_t(k)];
        std::memset(&m, 0, sizeof m);
        if (f.flags & VEXOHOST_FRAME_EVENT)
            return fail(VEXO_EINVAL, "an event cannot be sent");
        if (f.dlc > 8)
            return fail(VEXO_EINVAL, "a data length code above 8 cannot be sent");
        if (f.flags & VEXOHOST_FRAME_EXT) {
            if (f.id > 0x1FFFFFFFu)
                return fail(VEXO_EINVAL, "a 29-bit identifier is at most 0x1FFFFFFF");
            m.id = f.id | VEXO_ID_EXT_FLAG;
        } else {
            if (f.id > 0x7FF)
                return fail(VEXO_EINVAL, "an 11-bit identifier is at most 0x7FF");
            m.id = f.id;
        }
        m.len = f.dlc;
        // Only dlc bytes are copied; the rest of the data stays zero from the memset, whatever the
        // caller left there.
        std::memcpy(m.data, f.data, f.dlc);
    }
    return VEXO_OK;
}

int writeFrames(vexohost_bus *b, const vexohost_frame *frames, int32_t *count, int32_t timeoutMs,
                bool blocking) {
    vexohost::capi::clearLastError();
    if (!b)
        return VEXO_EBADFD;
    if (!count || (*count > 0 && !frames))
        return VEXO_EINVAL;
    const int32_t n = *count;
    *count = 0;
    if (n <= 0)
        return VEXO_OK;
    std::vector<CanMsg> msgs;
    if (int r = encode(frames, n, &msgs); r != VEXO_OK)
        return r;
    // Held until the write is over, so that two threads' frames are entered as expected echoes in
    // the same order as they are written.
    std::lock_guard lock(b->writeLock);
    if (b->down.load())
        return VEXO_EBADFD;
    int r;
    if (blocking) {
        // A negative time-out is set as 0. The caller's own 0 cannot arrive here, because
        // vexohost_write() sends it down the path that does not block.
        int32_t ms = timeoutMs < 0 ? 0 : timeoutMs;
        if (ms != b->txTimeoutMs) {
            r = b->writer->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &ms);
            if (r != VEXO_OK)
                return r;
            b->txTimeoutMs = ms;
        }
    }
    // Entered before the write, since the reader may deliver an echo before the write returns.
    // Frames the plug-in did not take are dropped again afterwards: with firstSeq 100 and 3 of 5
    // taken, everything from 103 on goes.
    uint64_t firstSeq =
        b->own ? b->echoes.expect(msgs, [b](uint32_t rawId) { return listensTo(b, rawId); }) : 0;
    int32_t done = n;
    r = blocking ? b->writer->write(msgs.data(), &done) : b->writer->send(msgs.data(), &done);
    if (b->own) {
        if (r != VEXO_OK)
            b->echoes.dropFrom(firstSeq);
        else if (done < n)
            b->echoes.dropFrom(firstSeq + uint64_t(done));
    }
    *count = done;
    return r;
}
} // namespace

int vexohost_write(vexohost_bus *bus, const vexohost_frame *frames, int32_t *count,
                   int32_t timeoutMs) {
    return writeFrames(bus, frames, count, timeoutMs, timeoutMs != 0);
}

int vexohost_send(vexohost_bus *bus, const vexohost_frame *frames, int32_t *count) {
    return writeFrames(bus, frames, count, 0, false);
}

int vexohost_ioctl(vexohost_bus *bus, uint32_t code, void *arg) {
    if (!bus)
        return VEXO_EBADFD;
    // Goes through changeIds() instead of straight to the reader, which would leave the book and
    // the expected echoes behind the plug-in's state.
    if (code == VEXO_IOCTL_CHANGE_IDS) {
        if (!arg)
            return VEXO_EINVAL;
        const int32_t *range = static_cast<const int32_t *>(arg);
        uint32_t first = uint32_t(range[0]), last = uint32_t(range[1]);
        bool off = first & kDisableBit;
        // Both ends must carry the disable bit or neither: {0x80000100, 0x80000103} disables
        // 0x100..0x103, a mixed pair is refused.
        if (bool(last & kDisableBit) != off)
            return VEXO_EINVAL;
        return changeIds(bus, first & ~kDisableBit, last & ~kDisableBit, !off);
    }
    if (bus->down.load())
        return VEXO_EBADFD;
    // Time-outs belong to the reads and writes that set them per call.
    if (code == VEXO_IOCTL_SET_RX_TIMEOUT || code == VEXO_IOCTL_SET_TX_TIMEOUT)
        return VEXO_EINVAL;
    return bus->reader->ioctl(code, arg);
}

int vexohost_status(vexohost_bus *bus, CanStatus *status) {
    if (!bus || bus->down.load())
        return VEXO_EBADFD;
    if (!status)
        return VEXO_EINVAL;
    return bus->reader->status(status);
}

// Answers 1 or 0, and the negated code for a null or shut-down bus, so that an error cannot be
// mistaken for a yes.
int vexohost_connected(vexohost_bus *b) {
    if (!b || b->down.load())
        return -VEXO_EBADFD;
    if (b->own) {
        // The writer never reads: a take on it disturbs nothing.
        int32_t none = 0;
        return b->ownWriter->takeT(nullptr, &none) != VEXO_NOT_CONNECTED;
    }
    // A read may hold this lock for as long as its time-out lasts, so it is only tried; when it is
    // taken, the flag kept by that read answers instead.
    std::unique_lock lock(b->readLock, std::try_to_lock);
    if (!lock.owns_lock())
        return b->linkDown.load() ? 0 : 1;  // a read in progress tells
    return probeLink(b) ? 1 : 0;
}

int vexohost_shutdown(vexohost_bus *b) {
    if (!b)
        return VEXO_EBADFD;
    // The exchange lets only the first caller close the handles; later ones get VEXO_OK. The flag
    // is set before the wake and the closes, so every call they end finds the bus shut down. The
    // record itself stays valid until vexohost_close().
    if (b->down.exchange(true))
        return VEXO_OK;
    wake(b);
    // The plug-in ends a read or write waiting on a handle it closes.
    int r = b->reader->close();
    // The writer is closed even when closing the reader failed; the first failure is the one
    // returned.
    if (b->ownWriter) {
        int w = b->ownWriter->close();
        if (r == VEXO_OK)
            r = w;
    }
    return r;
}

int vexohost_close(vexohost_bus *b) {
    if (!b)
        return VEXO_OK;
    int r = vexohost_shutdown(b);
    {
        // Calls still on their way out end before the records go.
        std::scoped_lock lock(b->readLock, b->writeLock, b->idLock);
    }
    // Copied out because the place is released after the record is deleted.
    vexohost::capi::Place place = b->place;
    delete b;
    // Last: the last bus's close may unload the plug-in.
    vexohost::capi::releasePlace(place);
    return r;
}

const char *vexohost_result_name(int code) {
    switch (code) {
    case VEXO_OK: return "VEXO_OK";
    case VEXO_EINTR: return "VEXO_EINTR";
    case VEXO_ENOMEM: return "VEXO_ENOMEM";
    case VEXO_ENODEV: return "VEXO_ENODEV";
    case VEXO_EINVAL: return "VEXO_EINVAL";
    case VEXO_ENOSYS: return "VEXO_ENOSYS";
    case VEXO_EBADFD: return "VEXO_EBADFD";
    case VEXO_RX_TIMEOUT: return "VEXO_RX_TIMEOUT";
    case VEXO_TX_TIMEOUT: return "VEXO_TX_TIMEOUT";
    case VEXO_TX_ABORTED: return "VEXO_TX_ABORTED";
    case VEXO_RING_FULL: return "VEXO_RING_FULL";
    case VEXO_NO_ID: return "VEXO_NO_ID";
    case VEXO_ID_ENABLED: return "VEXO_ID_ENABLED";
    case VEXO_ID_NOT_ENABLED: return "VEXO_ID_NOT_ENABLED";
    case VEXO_WRITE_BUSY: return "VEXO_WRITE_BUSY";
    case VEXO_READ_BUSY: return "VEXO_READ_BUSY";
    case VEXO_NOT_CONNECTED: return "VEXO_NOT_CONNECTED";
    case VEXO_CLOSED: return "VEXO_CLOSED";
    case VEXO_UNSUPPORTED: return "VEXO_UNSUPPORTED";
    case VEXO_THREAD_START: return "VEXO_THREAD_START";
    case VEXO_CMD_FAILED: return "VEXO_CMD_FAILED";
    case VEXO_RESOLVE: return "VEXO_RESOLVE";
    case VEXO_BAD_RANGE: return "VEXO_BAD_RANGE";
    case VEXO_CANNOT_READ: return "VEXO_CANNOT_READ";
    case VEXOHOST_E_NOT_LOADED: return "VEXOHOST_E_NOT_LOADED";
    case VEXOHOST_E_CONFIG: return "VEXOHOST_E_CONFIG";
    case VEXOHOST_E_CONFIG_IN_USE: return "VEXOHOST_E_CONFIG_IN_USE";
    case VEXOHOST_E_LOAD: return "VEXOHOST_E_LOAD";
    case VEXOHOST_E_TABLE_FULL: return "VEXOHOST_E_TABLE_FULL";
    }
    return "unknown";
}

// Only the four codes listed get their text here; all others, VEXOHOST_E_NOT_LOADED among them,
// are left to resultName().
const char *vexohost_result_text(int code) {
    switch (code) {
    case VEXOHOST_E_CONFIG: return "configuration file missing or invalid";
    case VEXOHOST_E_CONFIG_IN_USE: return "net in use with another gateway";
    case VEXOHOST_E_LOAD: return "plug-in could not be loaded";
    case VEXOHOST_E_TABLE_FULL: return "gateway table full";
    }
    return vexohost::resultName(code);
}

const char *vexohost_last_error(void) {
    // The thread's own string, valid until its next call into this library.
    return vexohost::capi::lastError().c_str();
}

} // extern "C"
