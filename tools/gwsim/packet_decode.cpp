// Link, network and transport headers of one captured packet (see packet_decode.h).
#include "gwsim/packet_decode.h"

#include <arpa/inet.h>
#include <cstring>

namespace gwsim::capture {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

constexpr uint16_t kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD;

Decoded tcp(const uint8_t* p, size_t n, Segment& out) {
    if (n < 20) return Decoded::Malformed;
    const size_t hl = size_t(p[12] >> 4) * 4;
    if (hl < 20 || hl > n) return Decoded::Malformed;
    out.src.port = be16(p);
    out.dst.port = be16(p + 2);
    out.seq = be32(p + 4);
    out.ack = be32(p + 8);
    out.flags = p[13];
    out.payload = p + hl;
    out.length = n - hl;
    return Decoded::Tcp;
}

// `n` is what the capture holds; the packet's own length fields may say
// more (a snapshot length cut it), in which case the payload is what is there.
Decoded ipv4(const uint8_t* p, size_t n, Segment& out) {
    if (n < 20 || p[0] >> 4 != 4) return Decoded::Malformed;
    const size_t ihl = size_t(p[0] & 0x0F) * 4;
    const size_t total = be16(p + 2);
    if (ihl < 20 || ihl > n || total < ihl) return Decoded::Malformed;
    if (p[9] != 6) return Decoded::Other;
    if ((be16(p + 6) & 0x3FFF) != 0) return Decoded::Other;  // a fragment
    out.src.family = out.dst.family = 4;
    out.src.addr = out.dst.addr = {};
    std::memcpy(out.src.addr.data(), p + 12, 4);
    std::memcpy(out.dst.addr.data(), p + 16, 4);
    const size_t have = total < n ? total : n;
    return tcp(p + ihl, have - ihl, out);
}

Decoded ipv6(const uint8_t* p, size_t n, Segment& out) {
    if (n < 40 || p[0] >> 4 != 6) return Decoded::Malformed;
    const size_t total = 40 + size_t(be16(p + 4));
    const size_t have = total < n ? total : n;
    out.src.family = out.dst.family = 6;
    std::memcpy(out.src.addr.data(), p + 8, 16);
    std::memcpy(out.dst.addr.data(), p + 24, 16);
    uint8_t next = p[6];
    size_t off = 40;
    // Hop-by-hop, routing and destination options may precede TCP.
    while (next == 0 || next == 43 || next == 60) {
        if (have - off < 8) return Decoded::Malformed;
        const size_t len = (size_t(p[off + 1]) + 1) * 8;
        if (len > have - off) return Decoded::Malformed;
        next = p[off];
        off += len;
    }
    if (next != 6) return Decoded::Other;
    return tcp(p + off, have - off, out);
}

Decoded byEtherType(uint16_t type, const uint8_t* p, size_t n, Segment& out) {
    if (type == kEtherIpv4) return ipv4(p, n, out);
    if (type == kEtherIpv6) return ipv6(p, n, out);
    return Decoded::Other;
}

Decoded byVersion(const uint8_t* p, size_t n, Segment& out) {
    if (n < 1) return Decoded::Malformed;
    if (p[0] >> 4 == 4) return ipv4(p, n, out);
    if (p[0] >> 4 == 6) return ipv6(p, n, out);
    return Decoded::Other;
}

Decoded ethernet(const uint8_t* p, size_t n, Segment& out) {
    if (n < 14) return Decoded::Malformed;
    size_t off = 12;
    uint16_t type = be16(p + off);
    // 802.1Q and 802.1ad tags, possibly stacked.
    while (type == 0x8100 || type == 0x88A8) {
        if (n - off < 6) return Decoded::Malformed;
        off += 4;
        type = be16(p + off);
    }
    off += 2;
    return byEtherType(type, p + off, n - off, out);
}

// NFLOG: family, version, resource id, then type-length-value attributes
// (lengths and types in the byte order of the capturing host, which is
// little-endian on every host we run on), padded to 4 bytes; type 9 is the
// packet from its network header on.
Decoded nflog(const uint8_t* p, size_t n, Segment& out) {
    if (n < 4) return Decoded::Malformed;
    size_t off = 4;
    while (n - off >= 4) {
        const size_t len = size_t(p[off]) | size_t(p[off + 1]) << 8;
        const uint16_t type = uint16_t(p[off + 2] | p[off + 3] << 8) & 0x7FFF;
        if (len < 4 || len > n - off) return Decoded::Malformed;
        if (type == 9) return byVersion(p + off + 4, len - 4, out);
        off += (len + 3) & ~size_t(3);
        if (off > n) break;
    }
    return Decoded::Other;
}

}  // namespace

std::string endpointText(const Endpoint& e) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(e.family == 6 ? AF_INET6 : AF_INET, e.addr.data(), buf, sizeof buf);
    const std::string port = std::to_string(e.port);
    return e.family == 6 ? "[" + std::string(buf) + "]:" + port : std::string(buf) + ":" + port;
}

Decoded decodeTcp(const Packet& pk, Segment& out) {
    out = Segment{};
    out.packet = pk.number;
    out.timeNs = pk.timeNs;
    const uint8_t* p = pk.data.data();
    const size_t n = pk.data.size();
    switch (pk.linkType) {
    case 1: return ethernet(p, n, out);
    case 101: case 228: case 14: return n && p[0] >> 4 == 4 ? ipv4(p, n, out) : Decoded::Other;
    case 229: return ipv6(p, n, out);
    case 12: return byVersion(p, n, out);
    case 0: {  // BSD loopback: the address family in the capturing host's byte order
        if (n < 4) return Decoded::Malformed;
        uint32_t fam;
        std::memcpy(&fam, p, 4);
        if (fam > 0xFFFF) fam = __builtin_bswap32(fam);
        if (fam == 2) return ipv4(p + 4, n - 4, out);
        if (fam == 10 || fam == 24 || fam == 28 || fam == 30) return ipv6(p + 4, n - 4, out);
        return Decoded::Other;
    }
    case 113:  // Linux cooked capture v1: 16 bytes, protocol at 14
        if (n < 16) return Decoded::Malformed;
        return byEtherType(be16(p + 14), p + 16, n - 16, out);
    case 276:  // Linux cooked capture v2: 20 bytes, protocol at 0
        if (n < 20) return Decoded::Malformed;
        return byEtherType(be16(p), p + 20, n - 20, out);
    case 239: return nflog(p, n, out);
    default: return Decoded::Other;
    }
}

}  // namespace gwsim::capture
