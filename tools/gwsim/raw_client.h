// A plain TCP client for talking to the simulator byte for byte in tests and
// tools: connect, send bytes, receive exact counts with a deadline, and split
// the stream into messages by their magic. It encodes nothing: callers write
// the bytes of their requests and frames themselves.
#ifndef GWSIM_RAW_CLIENT_H
#define GWSIM_RAW_CLIENT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace gwsim {

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects to host:port; false with errno set when it fails.
    bool connect(const std::string& host, uint16_t port);
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    bool send(const std::vector<uint8_t>& bytes);
    bool send(const void* bytes, size_t length);
    // Exactly n bytes within the time-out; false on time-out, error or end of stream.
    bool recvExact(std::vector<uint8_t>& out, size_t n, std::chrono::milliseconds timeout);
    // One whole message ("CECM": 24 + payload length, "CRXM"/"CTXM": 36 bytes;
    // any other magic: the 4 bytes alone). Empty on time-out or end of stream.
    std::vector<uint8_t> recvMessage(std::chrono::milliseconds timeout);
    // True when the peer has closed the stream (end of stream or reset) within
    // the time-out, after reading and dropping any bytes that came first.
    bool waitClosed(std::chrono::milliseconds timeout, size_t* bytesBefore = nullptr);
    // Bytes received but not handed out yet.
    size_t buffered() const { return buf_.size() - off_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::vector<uint8_t> buf_;
    size_t off_ = 0;
    bool eof_ = false;
};

}  // namespace gwsim

#endif
