/*
 * Puts deadlines on a blocking TCP socket: fill waits for bytes and appends what has arrived to
 * buf_, and the receiving methods call it until they have enough, the time is up or the stream has
 * ended. off_ marks how much of buf_ has been handed out, so bytes that arrive together wait there
 * for the next call. A receive that times out takes nothing from the buffer and can be repeated.
 * None of this state has a lock, so receiving calls must not overlap.
 */
#include "gwsim/raw_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim {

RawClient::~RawClient() { close(); }

bool RawClient::connect(const std::string& host, uint16_t port) {
    close();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        // inet_pton does not set errno for text that is no dotted IPv4 address, so the promised
        // reason is set here. Host names are not looked up.
        errno = EINVAL;
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    buf_.clear();
    off_ = 0;
    eof_ = false;
    return true;
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::send(const std::vector<uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }

bool RawClient::send(const void* bytes, size_t length) {
    auto p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        // The kernel may take only a part, hence the loop. Without MSG_NOSIGNAL, sending to a
        // closed peer would raise SIGPIPE and by default end the process.
        ssize_t s = ::send(fd_, p, length, MSG_NOSIGNAL);
        if (s < 0 && errno == EINTR) continue;
        if (s <= 0) return false;
        p += s;
        length -= size_t(s);
    }
    return true;
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become 0 and poll would not wait at all; adding
    // one makes it wait past the deadline instead.
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (::poll(&p, 1, ms) <= 0) return false;
    if (off_ > 0 && off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    }
    uint8_t tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // An interrupted read counts as progress: the caller calls again, and the deadline is checked
    // anew.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.insert(buf_.end(), tmp, tmp + n);
    return true;
}

bool RawClient::recvExact(std::vector<uint8_t>& out, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffered() < n)
        if (!fill(deadline)) return false;
    out.assign(buf_.begin() + long(off_), buf_.begin() + long(off_ + n));
    off_ += n;
    return true;
}

std::vector<uint8_t> RawClient::recvMessage(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffered() < 4)
        if (!fill(deadline)) return {};
    const uint8_t* m = buf_.data() + off_;
    size_t need = 4;
    if (std::memcmp(m, "CECM", 4) == 0) {
        while (buffered() < 24)
            if (!fill(deadline)) return {};
        // fill may have made buf_ grow and move, so the pointer taken before the loop can no
        // longer be used.
        m = buf_.data() + off_;
        const uint32_t len = uint32_t(m[16]) << 24 | uint32_t(m[17]) << 16 | uint32_t(m[18]) << 8 | m[19];
        need = 24 + size_t(len);
    } else if (std::memcmp(m, "CRXM", 4) == 0 || std::memcmp(m, "CTXM", 4) == 0) {
        need = 36;
    }
    std::vector<uint8_t> out;
    // This can be negative by now. It is raised to zero below, and recvExact still succeeds then
    // if the whole message is already buffered.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!recvExact(out, need, std::max(left, std::chrono::milliseconds(0)))) return {};
    return out;
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout, size_t* bytesBefore) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // fill returns false both when time is up and when the stream ends; eof_ tells the two apart.
    while (!eof_)
        if (!fill(deadline) && !eof_) return false;
    if (bytesBefore) *bytesBefore = buffered();
    return true;
}

}  // namespace gwsim
