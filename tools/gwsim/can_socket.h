// A Linux SocketCAN raw socket, as `vexocan gwsim --can` and `vexocan
// bridge` use one: classic frames both ways, and a plain account of what
// else the interface carries.
//
// Identifiers are carried as the gateway protocol carries them: 0..0x7FF an
// 11-bit identifier, 0x20000000 | id a 29-bit one. What the protocol cannot
// carry (CAN FD frames, remote frames, error frames) is read so that it can
// be counted, and told apart by its Kind; it is never converted.
//
// The socket asks the kernel for:
//   - CAN FD frames (CAN_RAW_FD_FRAMES), so that they reach us to be
//     counted instead of being dropped unseen;
//   - every error class (CAN_RAW_ERR_FILTER), for the same reason;
//   - the count of frames it dropped for a full receive buffer
//     (SO_RXQ_OVFL), reported as Received::dropped;
//   - optionally its own frames back (CAN_RAW_RECV_OWN_MSGS), flagged
//     MSG_CONFIRM once the interface sent them: the gateway simulator's
//     confirmations. Without it the socket never reads its own frames, so
//     a bridge never loops back what it wrote.
#ifndef GWSIM_CAN_SOCKET_H
#define GWSIM_CAN_SOCKET_H

#include <array>
#include <cstdint>
#include <string>

namespace gwsim::cansock {

constexpr uint32_t kExtFlag = 0x20000000u;  // as gwsim::kExtFlag and VEXO_ID_EXT_FLAG
constexpr uint32_t kNoBitrate = 0;

enum class Kind : uint8_t {
    Data,    // a classic data frame: id, len, data are valid
    Remote,  // a classic remote frame
    Error,   // an error frame (from the driver or another program)
    Fd,      // a CAN FD frame
};

struct Received {
    Kind kind = Kind::Data;
    uint32_t id = 0;  // Data: 0..0x7FF or kExtFlag | 29 bits; Error: the class bits
    uint8_t len = 0;  // Data, Error: 0..8
    std::array<uint8_t, 8> data{};  // Data, Error
    bool own = false;       // our own frame, sent (MSG_CONFIRM)
    uint32_t dropped = 0;   // frames the kernel dropped for this socket since the previous read
};

// "remote frames", "error frames", "CAN FD frames".
const char* kindName(Kind k);

class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Binds a raw socket to the interface; false with *error ("vcan0: No
    // such device") when it cannot. ownEchoes: read our own frames back.
    bool open(const std::string& iface, bool ownEchoes, std::string* error);
    void close();
    int fd() const { return fd_; }
    const std::string& iface() const { return iface_; }

    // Waits up to timeoutMs for a frame. 1: *out holds one; 0: nothing in
    // time; -1: the socket failed (errno kept).
    int receive(Received* out, int timeoutMs);
    // Writes one classic data frame; waits (up to timeoutMs) while the
    // interface's queue is full. 0, or the errno of the failure.
    int send(uint32_t id, uint8_t len, const uint8_t* data, int timeoutMs = 1000);
    // Writes an error frame of the given class bits and data.
    int sendError(uint32_t classBits, const std::array<uint8_t, 8>& data, int timeoutMs = 1000);

private:
    int write(const void* frame, int timeoutMs);
    int fd_ = -1;
    std::string iface_;
    uint32_t lastDropCount_ = 0;
};

// The interface's nominal bit rate as its driver reports it (netlink), or
// kNoBitrate for one that has none (vcan) or when it cannot be asked.
uint32_t interfaceBitrate(const std::string& iface);

}  // namespace gwsim::cansock

#endif
