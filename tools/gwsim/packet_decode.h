// The TCP segment inside a captured packet: the link layers that capture
// tools write (Ethernet with VLAN tags, Linux cooked v1 and v2, raw IP, BSD
// loopback, NFLOG), IPv4 and IPv6, then TCP. Every header is checked
// against the bytes the capture holds before it is read.
#ifndef GWSIM_PACKET_DECODE_H
#define GWSIM_PACKET_DECODE_H

#include "gwsim/capture_reader.h"

#include <array>
#include <cstdint>
#include <string>

namespace gwsim::capture {

struct Endpoint {
    uint8_t family = 4;             // 4 or 6
    std::array<uint8_t, 16> addr{}; // IPv4 in the first 4 bytes
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    auto operator<=>(const Endpoint&) const = default;
};
std::string endpointText(const Endpoint& e);  // "10.0.0.1:19227", "[::1]:19227"

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

struct Segment {
    uint64_t packet = 0;  // the packet's number
    uint64_t timeNs = 0;
    Endpoint src, dst;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    const uint8_t* payload = nullptr;  // into the packet's data
    size_t length = 0;                 // payload bytes the capture holds
};

enum class Decoded {
    Tcp,        // *out is the segment
    Other,      // not TCP (another protocol, a fragment, an unknown link type)
    Malformed,  // a header that the captured bytes do not hold
};

Decoded decodeTcp(const Packet& packet, Segment& out);

}  // namespace gwsim::capture

#endif
