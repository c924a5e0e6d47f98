// The limit: a minimal client of our own that speaks the gateway protocol
// over the same loopback socket to the same simulator, with nothing in
// between. It reads "CRXM" frames into one large buffer in large receives,
// and sends "CTXM" frames in runs, keeping a window of unconfirmed frames and
// counting echoes. Whatever the plug-in does beyond this is its own cost.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace bench {

class LimitClient {
  public:
    LimitClient();
    ~LimitClient();
    LimitClient(const LimitClient &) = delete;
    LimitClient &operator=(const LimitClient &) = delete;

    bool connect(uint16_t port);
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

    // Transmits `total` frames of `id` in batches of `batch` (each batch
    // confirmed completely before the next starts), never more than
    // `window` unconfirmed. Answers the frames confirmed.
    uint64_t transmit(uint32_t id, uint64_t total, uint64_t batch, int window);

    // Until stop: keeps `window` frames of id unconfirmed and reads data
    // frames as they come, adding to rx and tx as it goes. Answers the
    // sequence numbers of data frames that never came.
    uint64_t runMixed(uint32_t id, int window, const std::atomic<bool> &stop, std::atomic<uint64_t> &rx,
                      std::atomic<uint64_t> &tx);

  private:
    // One receive into the buffer; false on error or end of stream.
    bool fill(int timeoutMs);
    // Handles all whole messages in the buffer: counts echoes, tracks data
    // frames; a reply ends waitReply.
    void parse();
    bool sendFrames(uint32_t id, int n);

    int fd_ = -1;
    int timeoutMs_ = -1;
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
