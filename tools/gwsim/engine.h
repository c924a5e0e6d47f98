// Internals of the simulator, shared by its source files.
//
// Threads: one accept thread; per connection a reader (large receives, all
// whole messages of a receive handled in one go) and a writer (drains the
// connection's output queue in large sends); one thread per generator.
//
// Output to a connection goes through its queue (`Conn::qm`). Exactly one
// party sends at a time: whoever sets `sending` under `qm`. A producer that
// finds the queue idle sends at once without blocking (the low-latency path
// of echoes and replies); what the socket does not take waits in `pending`
// for the writer, ahead of anything queued meanwhile. Bytes of two messages
// therefore never interleave.
#ifndef GWSIM_ENGINE_H
#define GWSIM_ENGINE_H

#include "gwsim/gwsim.h"
#include "gwsim/can_socket.h"
#include "gwsim/pcap_writer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace gwsim {

// --- byte order: everything on the wire is big-endian but bytes 22..23 of
// kinds 0 and 15, which are little-endian.
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v >> 32)); put32(p + 4, uint32_t(v)); }
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr size_t kFrameSize = 36;
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kMaxPayload = 1024;

// One "CRXM" frame in wire order plus what routing needs.
struct BusFrame {
    uint8_t bytes[kFrameSize];
    uint8_t cls;     // Route class below
    uint16_t index;  // 11-bit identifier or event number
};
enum Route : uint8_t { kRouteStd, kRouteExt, kRouteEvent, kRouteNone };

// Size of the stored value of a record or query command; 0 for other codes.
size_t storedValueSize(uint32_t code);

// Builders of "CRXM" frames (wire.cpp).
void buildDataFrame(BusFrame& out, const Frame& f, uint64_t stamp);
void buildEventFrame(BusFrame& out, unsigned n, uint8_t len, const uint8_t* data, uint64_t stamp);
void buildAbortFrame(uint8_t* out, uint16_t handleWord, uint8_t kind, uint64_t stamp);
// The echo of a "CTXM" frame of kind 0 or 15 (kind 5 or 16).
void buildEcho(BusFrame& out, const uint8_t* ctxm, uint64_t stamp);
// The alterEchoes fault: every data byte and the flag bits of the length
// byte changed, the length code kept.
void alterEcho(BusFrame& echo);

struct Engine;
struct Conn;

// The bus when it is a SocketCAN interface (can_bus.cpp). A client's frame
// is written to the interface and remembered; the kernel's echo of it
// (MSG_CONFIRM) confirms it to that client and goes to the others as their
// bus frame. Frames of other programs go to every client that enabled them.
class CanBus {
public:
    explicit CanBus(Engine& e) : eng_(e) {}
    ~CanBus();
    bool start(const std::string& iface, std::string* error);
    void stop();
    // Called by a connection's reader for each "CTXM" data frame.
    void transmit(Conn& from, const uint8_t* ctxm);

private:
    struct Awaited {
        uint64_t seq;
        uint64_t conn;
        uint32_t id;  // as the interface carries it (gwsim Frame encoding)
        uint8_t len;
        std::array<uint8_t, 8> data;
        std::array<uint8_t, kFrameSize> ctxm;
    };
    void readerMain();
    void confirm(const Awaited& a, uint64_t stamp);
    void fromOthers(const cansock::Received& r, uint64_t stamp);
    void note(const std::string& line);
    Engine& eng_;
    cansock::Socket sock_;
    std::thread reader_;
    std::atomic<bool> run_{false};
    std::mutex txM_;       // one writer at a time: the interface's order is the awaited order
    std::mutex awaitM_;    // guards awaited_, nextSeq_, seen_
    std::deque<Awaited> awaited_;
    uint64_t nextSeq_ = 0;
    uint32_t pendingLost_ = 0;  // kernel drops not yet handed on; reader thread only
    bool seen_[4] = {};         // a first-sight line per kind, written once
};

struct Delayed {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
};

// What a reader produces for its own connection while it handles one
// receive: sent in one piece at the end (`now`), or later (`later`).
struct Outbox {
    std::vector<uint8_t> now;
    std::vector<Delayed> later;
    std::vector<std::array<uint8_t, kFrameSize>> held;  // own echoes for Conn::held
};

struct Conn {
    Engine* eng = nullptr;
    uint64_t id = 0;
    int fd = -1;
    int tag = -1;
    std::string peer;
    Clock::time_point acceptedAt;
    std::thread reader;
    std::thread writer;
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> messagesIn{0};
    std::atomic<uint64_t> bytesIn{0};

    // --- output, guarded by qm ---
    std::mutex qm;
    std::condition_variable wake;   // the writer waits here
    std::condition_variable space;  // producers wait here for room in the queue
    std::vector<uint8_t> pending;
    std::vector<uint8_t> sendBuf;   // the writer's batch in flight
    std::deque<Delayed> delayed;    // due times ascending per delay kind
    bool sending = false;
    bool closeRequested = false;
    CloseMode closeMode = CloseMode::Abort;
    bool dead = false;              // send failed or closed; drop further output
    std::atomic<bool> closing{false};  // the reader ignores further input
    // Own echoes kept back by holdEchoes, oldest first; guarded by qm.
    std::deque<std::array<uint8_t, kFrameSize>> held;
    uint64_t lastBusStamp = 0;  // of the bus frames queued so far; guarded by qm

    // --- identifier filter: counts under fm, bits readable without a lock ---
    std::mutex fm;
    uint16_t stdCount[2048] = {};
    uint16_t evCount[256] = {};
    uint32_t extCount = 0;
    std::atomic<uint64_t> stdBits[32] = {};
    std::atomic<uint64_t> evBits[4] = {};
    std::atomic<bool> extOn{false};
    std::atomic<bool> hasLinkParam{false};
    std::atomic<uint32_t> linkParam{0};

    bool wants(const BusFrame& f) const {
        switch (f.cls) {
        case kRouteStd: return stdBits[f.index >> 6].load(std::memory_order_relaxed) >> (f.index & 63) & 1;
        case kRouteExt: return extOn.load(std::memory_order_relaxed);
        case kRouteEvent: return evBits[f.index >> 6].load(std::memory_order_relaxed) >> (f.index & 63) & 1;
        default: return false;
        }
    }

    // Queues output (connection.cpp). `bus`: bus traffic, subject to the
    // queue limit; replies are not. `cancel` ends a wait for room early.
    // Answers false when the bytes were dropped.
    bool enqueue(const uint8_t* p, size_t n, bool bus, const std::atomic<bool>* cancel = nullptr);
    // Bus traffic ("CRXM" frames back to back): as enqueue, and no frame
    // leaves with a stamp below the one before it. Generators and injectors
    // stamp before they queue, so one that woke late would otherwise follow
    // a later stamp: a clock going back, which clients take for a restart.
    bool enqueueFrames(uint8_t* p, size_t n, const std::atomic<bool>* cancel = nullptr);
    void enqueueDelayed(std::vector<uint8_t> bytes, Clock::time_point due);
    // Waits while the queue is over its limit (or until the connection closes).
    void waitRoom();
    void requestClose(CloseMode mode);
    bool put(const uint8_t* p, size_t n, bool bus, const std::atomic<bool>* cancel, uint8_t* frames);
    void readerMain();
    void writerMain();
};

struct GenState {
    GenSpec spec;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    std::mutex m;
    std::condition_variable cv;
};

struct Engine {
    Config cfg;
    Clock::time_point epoch = Clock::now();

    // --- state guarded by sm ---
    mutable std::mutex sm;
    uint32_t baud = kBaudUnknown;
    InfoRecord info;
    std::map<uint32_t, std::vector<uint8_t>> values;
    std::optional<std::vector<uint8_t>> passThrough;
    int firstTag = 0;
    std::function<void(const std::string&)> logger;
    std::atomic<bool> hasLogger{false};

    // --- faults: guarded by faultM, readers poll a generation counter ---
    mutable std::mutex faultM;
    Faults faults;
    std::atomic<uint64_t> faultGen{0};
    std::condition_variable faultCv;  // readers paused by stopReading wait here
    Clock::time_point refuseUntil{};  // refuseConnectionsFor
    // The faults that the hot paths test, mirrored for reading without faultM.
    std::atomic<bool> splitFlag{false};
    std::atomic<bool> stopReadingFlag{false};
    std::atomic<int64_t> echoDelayUs{0};
    std::atomic<int64_t> closeAfterMs{0};
    std::atomic<int> closeModeFlag{int(CloseMode::BetweenMessages)};
    Faults currentFaults() const { std::lock_guard<std::mutex> l(faultM); return faults; }

    // --- connections ---
    mutable std::mutex cm;
    std::vector<std::shared_ptr<Conn>> conns;  // all not yet reaped
    std::deque<std::shared_ptr<Conn>> history; // reaped, the latest 1024
    uint64_t nextConnId = 1;
    bool tagUsed[64] = {};

    // --- pacing ---
    std::mutex busM;
    std::atomic<uint64_t> bitrate{0};
    std::atomic<int> stuffing{int(Stuffing::Exact)};
    Clock::time_point busFreeAt{};

    // --- observation ---
    mutable std::mutex lm;
    std::condition_variable lcv;
    std::deque<Message> log;
    uint64_t logBase = 0;  // seq of log.front()
    uint64_t logNext = 0;  // seq of the next message
    struct AtomicCounters {
        std::atomic<uint64_t> accepted{0}, acceptClosed{0}, open{0}, closed{0}, commands{0},
            replies{0}, frames{0}, echoes{0}, foreignEchoes{0}, injected{0}, delivered{0},
            dropped{0}, badStreams{0}, bytesIn{0}, bytesOut{0}, sendCalls{0}, lostFrames{0},
            truncated{0}, canSent{0}, canConfirmed{0}, canFailed{0}, canReceived{0}, canRemote{0},
            canError{0}, canFd{0}, canDropped{0};
    } ctr;

    // --- a SocketCAN interface as the bus (can_bus.cpp); null: simulated ---
    std::unique_ptr<CanBus> canBus;

    // --- generators ---
    mutable std::mutex gm;
    std::map<GenId, std::shared_ptr<GenState>> gens;
    GenId nextGen = 1;

    // --- listener ---
    std::string boundHost;
    uint16_t boundPort = 0;
    int listenFd = -1;
    // While connections are refused: a socket bound to the port but not
    // listening. Connects get a reset, and no other process's ephemeral
    // bind can take the port meanwhile, as it could once the listener is
    // closed.
    std::atomic<int> holdFd{-1};
    bool holdPort();
    void refuseNow();    // listener closed, port held
    void releaseHold();
    std::atomic<int> wakeFd{-1};  // eventfd that ends the accept thread's wait
    std::thread acceptor;
    std::atomic<bool> running{false};
    // Set before the accept thread starts (cfg.pcapPath), then only used.
    std::unique_ptr<PcapWriter> pcap;

    uint64_t stamp() const {
        return uint64_t(std::chrono::duration_cast<Micros>(Clock::now() - epoch).count());
    }
    uint64_t stampAt(Clock::time_point t) const {
        return uint64_t(std::chrono::duration_cast<Micros>(t - epoch).count());
    }
    void notifyObservers() { lcv.notify_all(); }
    void logLine(const std::string& line);  // observation.cpp

    // commands.cpp: handles one request; appends the reply (if any) to out,
    // or queues it delayed on the connection.
    void handleCommand(Conn& c, const uint8_t* msg, const Faults& f, Outbox& out);
    // bus.cpp
    // Reserves bus time for one frame; answers when its transmission ends
    // (now when unpaced).
    Clock::time_point reserveBus(uint32_t id, uint8_t len, const uint8_t* data,
                                 Clock::time_point earliest = {});
    // The same for a frame that a client handed over at `ready`: it follows
    // the previous one back to back if it was waiting, however late the
    // thread that puts it on the bus woke up.
    Clock::time_point reserveBusFrom(Clock::time_point ready, uint32_t id, uint8_t len,
                                     const uint8_t* data);
    bool paced() const { return bitrate.load(std::memory_order_relaxed) != 0; }
    // Queues frames to every connection but `except` that enabled them.
    // Answers the number of (frame, connection) deliveries.
    uint64_t deliver(const BusFrame* frames, size_t n, const Conn* except, bool echoes,
                     const std::atomic<bool>* cancel = nullptr);
    void snapshotConns(std::vector<std::shared_ptr<Conn>>& out) const;
    std::shared_ptr<Conn> findConn(uint64_t id) const;
    void generatorMain(GenState& g);
    uint64_t putFrames(const Frame& tmpl, uint64_t count, DataMode mode, Micros gap,
                       const std::atomic<bool>& stop, std::atomic<uint64_t>* sent);
    // acceptor.cpp
    void acceptMain();
    bool openListener(std::string* error);
    void reap(bool all);
    void wakeAcceptor();
    // Returns once the accept thread has acted on the listener faults as
    // they are now (refusing, accepting and closing).
    void syncAcceptor();
    std::atomic<uint64_t> acceptorPass{0};
    void connFinished(Conn& c);
};

// The public handle is the engine itself.
struct Gateway::Impl : Engine {};

}  // namespace gwsim

#endif
