// The limit: a minimal client of our own that speaks the gateway protocol
// over the same socket to the same simulator (loopback, or an address on a
// test network), with nothing in between. It reads "CRXM" frames into one
// large buffer in large receives, and sends "CTXM" frames in runs, keeping a
// window of unconfirmed frames and counting echoes. Whatever the plug-in does beyond this is its own cost.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class LimitClient {
  public:
    LimitClient();
    ~LimitClient();
    LimitClient(const LimitClient &) = delete;
    LimitClient &operator=(const LimitClient &) = delete;

    bool connect(uint16_t port);
    // A non-blocking connect to host:port that gives up after timeoutMs.
    bool connect(const std::string &host, uint16_t port, int timeoutMs);
    // How long one receive may wait before a call gives up (default 5 s,
    // 2 s for a command's reply): a lossy network needs more. And a
    // monotonic time (nowNs) after which every call ends (0: none).
    void setPatience(int ms) { patienceMs_ = ms; }
    void setDeadline(uint64_t ns) { deadlineNs_ = ns; }
    // Sends one command and waits for its reply (frames that arrive
    // meanwhile are dropped); the reply's result word, or -1.
    int64_t command(uint32_t code, const void *payload, uint32_t length, std::vector<uint8_t> *reply = nullptr);
    bool enableId(uint32_t id);

    // Reads data frames of `id` until the one with sequence number `last`
    // arrived; counts frames and the sequence numbers that never came.
    struct RxResult {
        uint64_t frames = 0;
        uint64_t missing = 0;
        bool ok = false;
    };
    RxResult receiveUntil(uint64_t last);
    // Reads data frames for ms milliseconds, counting them and the
    // sequence numbers that never came (the first frame sets the start).
    // ok is false when the stream broke.
    RxResult receiveFor(int ms);

    // Transmits `total` frames of `id` in batches of `batch` (each batch
    // confirmed completely before the next starts), never more than
    // `window` unconfirmed. Answers the frames confirmed.
    uint64_t transmit(uint32_t id, uint64_t total, uint64_t batch, int window);

    // Transmits `total` frames of `id`, one due every gapUs from the start,
    // never more than `window` unconfirmed and never waiting for any one
    // confirmation: a frame that is due goes as soon as the window has
    // room. Answers the frames confirmed; *lastEchoNs the time of the last
    // confirmation.
    uint64_t transmitPaced(uint32_t id, uint64_t total, uint64_t gapUs, int window, uint64_t *lastEchoNs);

    // Until stop: keeps `window` frames of id unconfirmed and reads data
    // frames as they come, adding to rx and tx as it goes. Answers the
    // sequence numbers of data frames that never came.
    uint64_t runMixed(uint32_t id, int window, const std::atomic<bool> &stop, std::atomic<uint64_t> &rx,
                      std::atomic<uint64_t> &tx);

  private:
    // One receive into the buffer; false on error or end of stream.
    bool fill(int timeoutMs);
    bool fillUs(int64_t timeoutUs);
    bool pastDeadline() const;
    // Handles all whole messages in the buffer: counts echoes, tracks data
    // frames; a reply ends waitReply.
    void parse();
    bool sendFrames(uint32_t id, int n);

    int fd_ = -1;
    int64_t timeoutUs_ = -1;
    bool timedOut_ = false; // the last fill ended by its time-out
    int patienceMs_ = 0;    // 0: the defaults
    uint64_t deadlineNs_ = 0;
    std::vector<uint8_t> buf_;
    size_t have_ = 0;
    uint32_t transId_ = 0;
    // parse() results
    uint64_t echoes_ = 0;
    bool replySeen_ = false;
    std::vector<uint8_t> reply_;
    int64_t replyResult_ = -1;
    uint64_t dataFrames_ = 0, nextSeq_ = 0, missing_ = 0, lastSeq_ = UINT64_MAX;
    bool lastSeen_ = false;
    uint64_t txSeq_ = 0;
    std::vector<uint8_t> txBuf_;
};

} // namespace bench
