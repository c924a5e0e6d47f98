#include "gwsim/can_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim::cansock {

namespace {

// Bursts from a fast writer wait here rather than being dropped.
constexpr int kReceiveBuffer = 4 << 20;

bool setOpt(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// poll that restarts after a signal and keeps its deadline roughly.
int waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

const char* kindName(Kind k) {
    switch (k) {
    case Kind::Data: return "data frames";
    case Kind::Remote: return "remote frames";
    case Kind::Error: return "error frames";
    case Kind::Fd: return "CAN FD frames";
    }
    return "frames";
}

Socket::~Socket() { close(); }

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Socket::open(const std::string& iface, bool ownEchoes, std::string* error) {
    close();
    iface_ = iface;
    auto fail = [&](const char* what) {
        if (error) *error = iface + ": " + what + ": " + std::strerror(errno);
        close();
        return false;
    };
    if (iface.empty() || iface.size() >= IFNAMSIZ) {
        errno = ENODEV;
        return fail("not an interface name");
    }
    fd_ = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd_ < 0) return fail("CAN socket");
    const unsigned index = ::if_nametoindex(iface.c_str());
    if (index == 0) return fail("no such interface");
    const can_err_mask_t errors = CAN_ERR_MASK;
    if (!setOpt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1) ||
        ::setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) != 0 ||
        !setOpt(fd_, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, ownEchoes ? 1 : 0) ||
        !setOpt(fd_, SOL_SOCKET, SO_RXQ_OVFL, 1))
        return fail("socket options");
    // Root may go past rmem_max; others get what the system allows.
    if (!setOpt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, kReceiveBuffer))
        setOpt(fd_, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = int(index);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    lastDropCount_ = 0;
    return true;
}

int Socket::receive(Received* out, int timeoutMs) {
    const int w = waitFor(fd_, POLLIN, timeoutMs);
    if (w < 0) return -1;
    if (w == 0) return 0;
    canfd_frame frame{};
    iovec iov{&frame, sizeof frame};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t)) * 2];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    *out = Received{};
    // The kernel's count is a running total: the difference is ours.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t total;
            std::memcpy(&total, CMSG_DATA(c), sizeof total);
            out->dropped = total - lastDropCount_;
            lastDropCount_ = total;
        }
    }
    out->own = (msg.msg_flags & MSG_CONFIRM) != 0;
    if (size_t(n) == CANFD_MTU) {
        out->kind = Kind::Fd;
        return 1;
    }
    if (size_t(n) != CAN_MTU) {
        out->kind = Kind::Fd;  // nothing a classic frame can be
        return 1;
    }
    if (frame.can_id & CAN_ERR_FLAG) {
        out->kind = Kind::Error;
        out->id = frame.can_id & CAN_ERR_MASK;
        out->len = std::min<uint8_t>(frame.len, CAN_MAX_DLEN);
        std::memcpy(out->data.data(), frame.data, out->len);
        return 1;
    }
    if (frame.can_id & CAN_RTR_FLAG) {
        out->kind = Kind::Remote;
        return 1;
    }
    out->kind = Kind::Data;
    out->id = (frame.can_id & CAN_EFF_FLAG) ? kExtFlag | (frame.can_id & CAN_EFF_MASK) : frame.can_id & CAN_SFF_MASK;
    out->len = std::min<uint8_t>(frame.len, CAN_MAX_DLEN);
    std::memcpy(out->data.data(), frame.data, out->len);
    return 1;
}

int Socket::write(const void* frame, int timeoutMs) {
    for (;;) {
        const ssize_t n = ::write(fd_, frame, CAN_MTU);
        if (n == ssize_t(CAN_MTU)) return 0;
        if (n < 0 && errno == EINTR) continue;
        // A real interface's queue fills up at the bus rate: ENOBUFS
        // rather than a blocking write, and poll says writable all the
        // while. Pause a millisecond and try again.
        if (n < 0 && (errno == ENOBUFS || errno == EAGAIN) && timeoutMs > 0) {
            ::poll(nullptr, 0, 1);
            --timeoutMs;
            continue;
        }
        return n < 0 ? errno : EIO;
    }
}

int Socket::send(uint32_t id, uint8_t len, const uint8_t* data, int timeoutMs) {
    can_frame f{};
    f.can_id = (id & kExtFlag) ? CAN_EFF_FLAG | (id & CAN_EFF_MASK) : id & CAN_SFF_MASK;
    f.len = std::min<uint8_t>(len, CAN_MAX_DLEN);
    std::memcpy(f.data, data, f.len);
    return write(&f, timeoutMs);
}

int Socket::sendError(uint32_t classBits, const std::array<uint8_t, 8>& data, int timeoutMs) {
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | (classBits & CAN_ERR_MASK);
    f.len = CAN_ERR_DLC;
    std::memcpy(f.data, data.data(), CAN_ERR_DLC);
    return write(&f, timeoutMs);
}

uint32_t interfaceBitrate(const std::string& iface) {
    const unsigned index = ::if_nametoindex(iface.c_str());
    if (index == 0) return kNoBitrate;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return kNoBitrate;
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.h.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = int(index);
    uint32_t bitrate = kNoBitrate;
    alignas(nlmsghdr) char buf[16384];
    if (::send(fd, &req, req.h.nlmsg_len, 0) >= 0 && waitFor(fd, POLLIN, 1000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        if (n > 0 && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == RTM_NEWLINK) {
            // IFLA_LINKINFO > IFLA_INFO_DATA > IFLA_CAN_BITTIMING, whose
            // first field is the bit rate.
            int len = int(IFLA_PAYLOAD(h));
            for (rtattr* a = IFLA_RTA(static_cast<ifinfomsg*>(NLMSG_DATA(h))); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type != IFLA_LINKINFO) continue;
                int l2 = int(RTA_PAYLOAD(a));
                for (rtattr* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, l2); b = RTA_NEXT(b, l2)) {
                    if (b->rta_type != IFLA_INFO_DATA) continue;
                    int l3 = int(RTA_PAYLOAD(b));
                    for (rtattr* c = static_cast<rtattr*>(RTA_DATA(b)); RTA_OK(c, l3); c = RTA_NEXT(c, l3)) {
                        if (c->rta_type == IFLA_CAN_BITTIMING && RTA_PAYLOAD(c) >= sizeof(can_bittiming)) {
                            can_bittiming bt;
                            std::memcpy(&bt, RTA_DATA(c), sizeof bt);
                            bitrate = bt.bitrate;
                        }
                    }
                }
            }
        }
    }
    ::close(fd);
    return bitrate;
}

}  // namespace gwsim::cansock
