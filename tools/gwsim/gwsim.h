// gwsim: a CAN-to-Ethernet gateway simulator.
//
// It speaks the gateway side of the protocol over TCP: it reads "CECM"
// requests and "CTXM" frames and sends "CECM" replies and "CRXM" frames,
// serves any number of connections at once, puts transmitted frames on a
// simulated bus shared by all connections, generates traffic, paces the bus
// like a classic CAN bus of a given bit rate if asked to, injects faults and
// records what it received so tests can check it.
//
// The same engine backs `vexocan gwsim` and in-process tests:
//
//     gwsim::Gateway gw;                 // 127.0.0.1, ephemeral port
//     gw.start();
//     connect to gw.port() ...
//     auto req = gw.waitCommand(7, 2s);  // the next "enable identifier"
//
// Every method is thread-safe. Nothing here touches the plug-in's codec: the
// wire layouts are encoded from the byte tables of the protocol on their own.
//
// Default values of the information record (command 4 reply), chosen so that
// a byte's position is easy to recognise in a dump:
//   bytes 10..11  0x0A0B        bytes 12..13  0x0C0D    bytes 14..15 0x0E0F
//   bytes 16..29  "GWSIM-SN-00001"
//   bytes 30..31  features 0x0863 (0x0800: the extended I/O controls 22..26)
//   byte  32      0x20
//   every other byte 0
// Default values of the stored records (request payload of the query codes is
// ignored; see Gateway::setValue):
//   10: 00 00 0A 0A   13: 0x1313131313131313   14: 0x1414141414141414
//   16: 80 bytes, byte i = i      17: 00 00 11 11     18: 40 bytes, byte i = 0x80 + i
//   19: 00 00 00 00   20: 00 00 20 20
#ifndef GWSIM_GWSIM_H
#define GWSIM_GWSIM_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gwsim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using Micros = std::chrono::microseconds;

// Result words the simulator answers with on its own.
constexpr uint32_t kResultOk = 0;
constexpr uint32_t kResultBadPayload = 22;      // payload too short, identifier code unknown
constexpr uint32_t kResultUnknownCommand = 38;  // command code not served
constexpr uint32_t kResultNoTag = 0x0000000Bu;  // all 64 tags are taken

constexpr uint32_t kBaudUnknown = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Frames

// Identifier classes as the protocol writes them: 0..0x7FF an 11-bit
// identifier, 0x20000000 | id a 29-bit one, 0x40000000 + n event n.
constexpr uint32_t kExtFlag = 0x20000000u;
constexpr uint32_t kEventBase = 0x40000000u;

// A CAN frame to put on the bus.
struct Frame {
    // 0..0x7FF, or kExtFlag | 29-bit identifier; generators and blast also
    // take kEventBase + n (event n, kind 13 or 10).
    uint32_t id = 0;
    uint8_t len = 0;   // the length byte as it goes to byte 13 (flags 0x10/0x20 allowed)
    std::array<uint8_t, 8> data{};
    uint16_t lost = 0; // lost count, bytes 22..23 (little-endian on the wire)
};

enum class DataMode {
    Fixed,    // the template's data bytes
    Counter,  // the frame's sequence number, little-endian, in the data bytes
};

// Bit stuffing used for bus pacing.
enum class Stuffing { Worst, Exact };

// Bits a classic CAN data frame takes on the bus, intermission included:
// 47 + 8*n (11-bit) or 67 + 8*n (29-bit) plus the stuff bits, n being the
// data bytes (length nibble, at most 8). `id` is as in Frame.
unsigned frameBits(uint32_t id, uint8_t len, const uint8_t* data, Stuffing stuffing);

// ---------------------------------------------------------------------------
// Configuration

// Command 4 reply: the fields that the plug-in reads.
struct InfoRecord {
    uint16_t value10 = 0x0A0B;   // bytes 10..11
    uint16_t value12 = 0x0C0D;   // bytes 12..13
    uint16_t value14 = 0x0E0F;   // bytes 14..15
    std::array<uint8_t, 14> ident{'G', 'W', 'S', 'I', 'M', '-', 'S', 'N', '-', '0', '0', '0', '0', '1'};  // bytes 16..29
    uint16_t features = 0x0863;  // bytes 30..31
    int8_t byte32 = 0x20;        // byte 32
};

struct Config {
    std::string host = "127.0.0.1";  // bind address
    uint16_t port = 0;               // 0: ephemeral
    int firstTag = 0;                // tags are handed out from here upward (0..63), wrapping
    uint32_t baudRate = kBaudUnknown;
    InfoRecord info;
    uint64_t bitrate = 0;            // bus pacing in bit/s; 0: unpaced
    Stuffing stuffing = Stuffing::Exact;
    // Bytes queued for one connection before bus traffic to it waits (or is
    // dropped, with dropWhenFull). Replies and own echoes are never dropped:
    // past the limit the gateway stops reading that client until it reads.
    size_t sendQueueLimit = 4u << 20;
    bool dropWhenFull = false;
    // Received messages kept for observation; past this they are only counted.
    size_t recordLimit = 100000;
    bool recordFrames = true;        // false: keep only commands in the log
    // Receive buffer of every accepted connection (SO_RCVBUF, set on the
    // listener so that connections inherit it); 0: the system's default.
    // Small, with stopReading, it makes a client's sends stall early.
    int recvBuffer = 0;
    // Largest TCP segment on accepted connections (TCP_MAXSEG); 0: the
    // system's. A small one keeps a client's send buffer small, as on a
    // real network, so that a gateway that stops reading stalls it soon.
    int maxSegment = 0;
    // Every byte of every connection, both ways, as a pcap file; empty: none.
    std::string pcapPath;
    // A SocketCAN interface ("vcan0", "can0") as the bus instead of the
    // simulated one: its frames go to the clients that enabled them, the
    // clients' frames go onto it and are confirmed once the kernel has sent
    // them (its own-message echo). No pacing (the interface paces), no
    // generators. baudRate then stays what the interface runs at: a set
    // baud rate command with another code is refused.
    std::string canInterface;
    // Lines about the interface worth a user's attention (the first frame
    // of a kind the protocol cannot carry, a failed write); none if unset.
    std::function<void(const std::string&)> notice;
};

// ---------------------------------------------------------------------------
// Faults. Each one is what a gateway or a network does in the field; every
// field can be changed at run time with Gateway::setFaults.

constexpr uint32_t kAllCodes = 0xFFFFFFFFu;

// Which command codes a command fault acts on.
struct CodeSel {
    bool on = false;
    uint32_t code = kAllCodes;  // one command code, or kAllCodes
    bool matches(uint32_t c) const { return on && (code == kAllCodes || code == c); }
    static CodeSel all() { return {true, kAllCodes}; }
    static CodeSel only(uint32_t c) { return {true, c}; }
};

enum class CloseMode {
    Abort,          // shut the socket down now; queued output is lost
    BetweenMessages,// send what is queued (whole messages), then close
    MidMessage,     // send what is queued, then the first half of a "CRXM" frame, then close
};

enum class Corruption {
    BadMagic,       // the reply's magic is "XXXX"
    OversizedLength,// the reply's payload length field says 0x00010000
};

struct Faults {
    // Close each connection once it has sent this many messages (0: never).
    uint64_t closeAfterMessages = 0;
    // Close each connection this long after it was accepted (0: never).
    Millis closeAfterTime{0};
    CloseMode closeMode = CloseMode::BetweenMessages;  // how the two above close
    CodeSel mute;                    // read and record the request, send no reply
    CodeSel forceResult;             // carry the command out, answer with forcedResult
    uint32_t forcedResult = 0xFFFFFFFEu;
    CodeSel corruptReply;            // send the reply damaged as `corruption` says
    Corruption corruption = Corruption::BadMagic;
    Micros replyDelay{0};            // each reply leaves this much later
    CodeSel delayReplies = CodeSel::all();  // the replies replyDelay acts on
    Micros echoDelay{0};             // each echo (kinds 5 and 16) leaves this much later
    bool splitWrites = false;        // write everything one byte per send call
    bool refuseConnections = false;  // no listening socket: connects are refused
    bool acceptAndClose = false;     // accept new connections and close them at once
    bool stopReading = false;        // stop reading every socket (the clients' sends block)
    // Own echoes (kinds 5 and 16) are kept back, in order, until
    // Gateway::releaseEchoes sends them: a gateway that confirms late.
    bool holdEchoes = false;
    // Own echoes (kinds 5 and 16) carry other data bytes and other flag bits
    // in the length byte than the frame sent (the length code and the
    // identifier stay): a gateway need not return either as it went out.
    // The bus, and so the other connections, see the frame as it was sent.
    bool alterEchoes = false;
    // A transmitted data frame (the 36 "CTXM" bytes) for which this answers
    // true is lost: logged as received, but neither put on the bus nor
    // confirmed, and no transmit abort is sent.
    std::function<bool(const std::array<uint8_t, 36>&)> loseFrame;
};

// ---------------------------------------------------------------------------
// Observation

// One message received from a client.
struct Message {
    uint64_t seq = 0;            // position in the log, from 0, never reused
    uint64_t conn = 0;           // connection id
    Clock::time_point when;
    bool isFrame = false;        // "CTXM" (true) or "CECM" (false)
    uint32_t code = 0;           // command code, or the frame's kind byte
    uint32_t transId = 0;        // CECM: transaction id as on the wire (big-endian decoded)
    uint32_t reserved = 0;       // CECM: reserved word
    uint32_t result = 0;         // CECM: result word of the request
    std::vector<uint8_t> payload;   // CECM payload
    std::array<uint8_t, 36> raw{};  // CTXM: the 36 bytes as received
};

struct Counters {
    uint64_t accepted = 0;       // connections accepted and served
    uint64_t acceptClosed = 0;   // accepted and closed at once (fault)
    uint64_t open = 0;           // connections served right now
    uint64_t closed = 0;
    uint64_t commands = 0;       // "CECM" requests received
    uint64_t replies = 0;        // replies queued
    uint64_t frames = 0;         // "CTXM" frames received
    uint64_t echoes = 0;         // own echoes queued
    uint64_t foreignEchoes = 0;  // echoes queued to other connections
    uint64_t injected = 0;       // frames put on the bus by the API or a generator
    uint64_t delivered = 0;      // injected frames queued to connections
    uint64_t dropped = 0;        // bus frames dropped for a full queue (dropWhenFull)
    uint64_t badStreams = 0;     // connections closed for a bad magic or oversized length
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t sendCalls = 0;      // send calls that wrote bytes
    uint64_t lostFrames = 0;     // frames dropped by the loseFrame fault
    uint64_t truncated = 0;      // connections whose input ended inside a message
    // With a SocketCAN interface as the bus:
    uint64_t canSent = 0;        // clients' frames written to the interface
    uint64_t canConfirmed = 0;   // of those, echoed back by the kernel (confirmed to the client)
    uint64_t canFailed = 0;      // writes the interface refused (answered with a transmit abort)
    uint64_t canReceived = 0;    // data frames of other programs read from the interface
    uint64_t canRemote = 0;      // remote, error and CAN FD frames read and skipped
    uint64_t canError = 0;
    uint64_t canFd = 0;
    uint64_t canDropped = 0;     // frames the kernel dropped before we read them (sent on as lost counts)
};

// What the gateway keeps per connection.
struct ConnectionState {
    uint64_t id = 0;
    int tag = -1;                       // -1: none free
    bool open = false;
    std::string peer;                   // "HOST:PORT" of the client
    std::optional<uint32_t> linkParam;  // command 12
    uint32_t baudRate = kBaudUnknown;   // the gateway's (one bus for all)
    // Enabled identifier codes in ascending order: 0..0x7FF, 0x20000000 (all
    // 29-bit identifiers), 0x40000000 + n (event n). Enables are counted, so
    // two commands 7 need two commands 8.
    std::vector<uint32_t> enabled;
    uint64_t messagesIn = 0;
    uint64_t bytesIn = 0;               // bytes read from this connection
};

// Traffic generator, like a bus traffic generator.
struct GenSpec {
    Frame frame;                 // id, length, data template, lost count
    Micros gap{1000};            // between frames; 0: as fast as possible, in batches
    uint64_t count = 0;          // 0: until stopped
    DataMode dataMode = DataMode::Counter;
};

using GenId = uint64_t;

// ---------------------------------------------------------------------------

class Gateway {
public:
    explicit Gateway(Config config = {});
    ~Gateway();  // stops
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds and listens; false (and *error) when it cannot.
    bool start(std::string* error = nullptr);
    // Stops generators, closes every connection and the listener, joins all threads.
    void stop();
    bool running() const;
    uint16_t port() const;
    std::string host() const;
    std::string address() const;  // "HOST:PORT"

    // --- gateway state ---
    void setBaudRate(uint32_t code);  // kBaudUnknown: a gateway that lost its baud rate
    uint32_t baudRate() const;
    void setInfo(const InfoRecord& info);
    InfoRecord info() const;
    // Value of a stored-value command: 10 (4 bytes), 13, 14 (8), 16 (80),
    // 17 (4), 18 (40), 19 (4), 20 (4). Queries answer it; 19 stores its
    // request; 17 answers it and stores its request. Wrong sizes are refused.
    bool setValue(uint32_t code, const std::vector<uint8_t>& value);
    std::vector<uint8_t> value(uint32_t code) const;
    // Command 11 reply; nullopt (default): the request's payload echoed.
    void setPassThroughReply(std::optional<std::vector<uint8_t>> reply);
    void setFirstTag(int tag);
    void setPacing(uint64_t bitrate, Stuffing stuffing = Stuffing::Exact);
    uint64_t nowMicros() const;  // the gateway's time stamp clock: microseconds since start

    // --- faults ---
    Faults faults() const;
    // Takes effect before it returns: a connect made afterwards meets the
    // new listener faults, a message read afterwards the new message faults.
    void setFaults(const Faults& faults);
    void refuseConnectionsFor(Millis duration);  // also takes effect before it returns
    // True while connections are refused and the port is held by a bound,
    // not listening socket (one descriptor that /proc/net/tcp does not show).
    bool holdingPort() const;

    // --- connections ---
    std::vector<uint64_t> connections() const;  // open ones, oldest first
    std::optional<ConnectionState> connection(uint64_t id) const;
    bool closeConnection(uint64_t id, CloseMode mode = CloseMode::Abort);
    void closeAll(CloseMode mode = CloseMode::Abort);  // drop the link of every client
    // Writes bytes to one connection as one piece, between whole messages.
    bool sendRaw(uint64_t id, const void* bytes, size_t length);

    // --- the bus ---
    // Sends the first n echoes kept back by holdEchoes, in order, on the
    // connection conn (0: on each connection); answers how many were sent.
    size_t releaseEchoes(size_t n = SIZE_MAX, uint64_t conn = 0);
    size_t heldEchoes(uint64_t conn = 0) const;  // kept back now (0: all connections)

    // Puts a frame on the bus (kind 0 or 15); answers how many connections got it.
    size_t inject(const Frame& frame);
    // Event n (0..255): kind 13 for 0..127, kind 10 for 128..255.
    size_t injectEvent(unsigned n, uint8_t len = 0, std::array<uint8_t, 8> data = {});
    // Transmit abort (kind 12 or 17) with a handle word, to one connection or (0) to all.
    size_t sendTxAbort(uint16_t handleWord, uint8_t kind = 12, uint64_t conn = 0);
    // Puts `count` frames on the bus as fast as the clients take them, in
    // batches; answers how many were put on the bus.
    uint64_t blast(const Frame& frame, uint64_t count, DataMode mode = DataMode::Counter);
    GenId startGenerator(const GenSpec& spec);
    void stopGenerator(GenId id);
    bool generatorRunning(GenId id) const;
    uint64_t generatorSent(GenId id) const;
    void stopGenerators();

    // --- observation ---
    Counters counters() const;
    size_t messageCount() const;  // seq of the next message to be logged
    std::vector<Message> messages(size_t fromSeq = 0) const;
    void clearMessages();         // forgets the kept messages; seq goes on
    // The first logged message with seq >= fromSeq that matches, waiting up to timeout.
    std::optional<Message> waitMessage(const std::function<bool(const Message&)>& match,
                                       Millis timeout, size_t fromSeq = 0);
    std::optional<Message> waitCommand(uint32_t code, Millis timeout, size_t fromSeq = 0);
    bool waitFramesReceived(uint64_t n, Millis timeout);
    bool waitAccepted(uint64_t n, Millis timeout);
    bool waitConnectionCount(size_t n, Millis timeout);
    bool waitCounters(const std::function<bool(const Counters&)>& pred, Millis timeout);
    // Called for connection events and commands (one line, no newline).
    void setLogger(std::function<void(const std::string&)> logger);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace gwsim

#endif
