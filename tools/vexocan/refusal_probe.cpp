#include "vexocan/refusal_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vexocan/tool_common.h"

namespace vexocan {

bool connectionRefused(const std::string &host, uint16_t port, uint32_t timeoutMs,
                       const std::function<bool()> &giveUp) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return false;  // the plug-in names resolution failures itself
    int err = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        err = connect(fd, res->ai_addr, res->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            const uint64_t deadline = monotonicNs() + uint64_t(timeoutMs) * 1'000'000;
            while (!giveUp() && monotonicNs() < deadline) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 50) > 0) {
                    socklen_t len = sizeof err;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                    break;
                }
            }
        }
        close(fd);
    }
    freeaddrinfo(res);
    return err == ECONNREFUSED && !giveUp();
}

}  // namespace vexocan
