// Stand-ins for a gateway that fails the open, each on a loopback port of
// its own:
//   Refuse  bound but not listening: the connect is refused.
//   Full    listening with a backlog of one that a first connection fills:
//           the kernel drops further SYNs, as for an address that does not
//           answer.
//   Mute    listening, never accepting: the kernel completes the connect and
//           nobody answers the handshake.
#ifndef VEXO_TESTS_TOOLS_RAW_GATEWAY_H
#define VEXO_TESTS_TOOLS_RAW_GATEWAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace vexo::tooltest {

class RawGateway {
  public:
    enum Kind { Refuse, Full, Mute };

    explicit RawGateway(Kind kind) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        if (kind == Refuse) return;
        EXPECT_EQ(listen(fd_, kind == Full ? 0 : 8), 0);
        if (kind == Full) {
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        }
    }
    ~RawGateway() {
        if (filler_ >= 0) close(filler_);
        close(fd_);
    }
    RawGateway(const RawGateway &) = delete;
    RawGateway &operator=(const RawGateway &) = delete;

    uint16_t port() const { return port_; }
    // Mute: true once a connection waits in the queue (it is never accepted).
    bool waitPending(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, int(timeout.count())) == 1;
    }

  private:
    int fd_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vexo::tooltest

#endif
