/*
 * Builds TCP conversations in memory and renders them as capture files, and lays out the protocol
 * messages to put in them. Each connection holds one growing byte stream per direction; a range
 * cut from a stream becomes a segment, which is wrapped in TCP, IP and link headers and stored as
 * a finished frame with its time. Rendering adds the container around the stored frames and keeps
 * the order of the calls, not of the times.
 */
#include "capture_builder.h"

#include "cmd_request.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vexo::test {

namespace {

void be16(Bytes &b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void be32(Bytes &b, uint32_t v) {
    be16(b, uint16_t(v >> 16));
    be16(b, uint16_t(v));
}
void set16(Bytes &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void set32(Bytes &b, size_t at, uint32_t v) {
    set16(b, at, uint16_t(v >> 16));
    set16(b, at + 2, uint16_t(v));
}
void set64(Bytes &b, size_t at, uint64_t v) {
    set32(b, at, uint32_t(v >> 32));
    set32(b, at + 4, uint32_t(v));
}

// Numbers of the file's own byte order.
struct Out {
    Bytes b;
    // With swap the most significant byte goes first, otherwise the least, so 0xA1B2C3D4 starts
    // with A1 or with D4. One setting must serve a whole file, since readers take the order from
    // its magic number.
    bool swap;
    void u16(uint16_t v) {
        if (swap) be16(b, v);
        else {
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        }
    }
    void u32(uint32_t v) {
        if (swap) be32(b, v);
        else
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void bytes(const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); }
    // Rounds up the whole buffer, not just the last block, which works because each block starts
    // at a multiple of 4.
    void pad() {
        while (b.size() % 4) b.push_back(0);
    }
};

Bytes frameHead(const char *magic, uint32_t word, uint8_t kind) {
    Bytes b(36, 0);
    std::memcpy(b.data(), magic, 4);
    set32(b, 4, word);
    b[8] = kind;
    return b;
}

void idFields(Bytes &b, uint32_t id) {
    // With the 0x20000000 bit set the id is stored in two halves, the flag staying in the upper
    // one: 0x20012345 puts 0x2001 at offset 10 and 0x2345 at offset 24. Without it only the low 16
    // bits are stored.
    if (id & 0x20000000u) {
        set16(b, 10, uint16_t(id >> 16));
        set16(b, 24, uint16_t(id));
    } else {
        set16(b, 10, uint16_t(id));
    }
}

} // namespace

// Each ISN is the number of the first stream byte, and the SYN takes the one before it: with cIsn
// 1000 the SYN carries 999 and the SYN-ACK acknowledges 1000. The connection is stored before the
// handshake because tcp looks it up by number.
int CaptureBuilder::connect(uint16_t clientPort, uint16_t gatewayPort, uint64_t t, bool syn, uint32_t cIsn,
                            uint32_t gIsn) {
    Conn c;
    c.port[0] = clientPort;
    c.port[1] = gatewayPort;
    c.isn[0] = cIsn;
    c.isn[1] = gIsn;
    conns_.push_back(c);
    const int n = int(conns_.size()) - 1;
    if (syn) {
        tcp(n, false, cIsn - 1, 0x02, nullptr, 0, t);
        tcp(n, true, gIsn - 1, 0x12, nullptr, 0, t + 1000);
        tcp(n, false, cIsn, 0x10, nullptr, 0, t + 2000);
    }
    return n;
}

void CaptureBuilder::append(int conn, bool gw, const Bytes &bytes) {
    auto &s = conns_.at(size_t(conn)).stream[gw];
    s.insert(s.end(), bytes.begin(), bytes.end());
}

// Leaves the stream as it is, so a range can be cut twice for a retransmission or skipped for a
// gap. The sequence number is cut to 32 bits and so wraps as TCP does; ISN 1000 and offset 10 give
// 1010.
void CaptureBuilder::slice(int conn, bool gw, uint64_t offset, size_t length, uint64_t t) {
    const Conn &c = conns_.at(size_t(conn));
    if (offset + length > c.stream[gw].size()) throw std::out_of_range("slice beyond the stream");
    tcp(conn, gw, uint32_t(c.isn[gw] + offset), 0x18, c.stream[gw].data() + offset, length, t);
}

void CaptureBuilder::send(int conn, bool gw, const Bytes &bytes, uint64_t t) {
    // Taken before append moves the end, as this is where the new bytes will start.
    const uint64_t at = streamSize(conn, gw);
    append(conn, gw, bytes);
    slice(conn, gw, at, bytes.size(), t);
}

uint64_t CaptureBuilder::streamSize(int conn, bool gw) const { return conns_.at(size_t(conn)).stream[gw].size(); }

void CaptureBuilder::fin(int conn, bool gw, uint64_t t) {
    const Conn &c = conns_.at(size_t(conn));
    tcp(conn, gw, uint32_t(c.isn[gw] + c.stream[gw].size()), 0x11, nullptr, 0, t);
}

void CaptureBuilder::reset(int conn, bool gw, uint64_t t) {
    const Conn &c = conns_.at(size_t(conn));
    tcp(conn, gw, uint32_t(c.isn[gw] + c.stream[gw].size()), 0x14, nullptr, 0, t);
}

void CaptureBuilder::tcp(int conn, bool gw, uint32_t seq, uint8_t flags, const uint8_t *payload, size_t length,
                         uint64_t t) {
    const Conn &c = conns_.at(size_t(conn));
    Bytes l4;
    be16(l4, c.port[gw]);
    be16(l4, c.port[!gw]);
    be32(l4, seq);
    // Acknowledges all that the other side has appended so far, captured or not: ISN 700000 with
    // 50 bytes gives 700050. Segments without the ACK flag carry 0.
    be32(l4, (flags & 0x10) ? uint32_t(c.isn[!gw] + c.stream[!gw].size()) : 0);
    l4.push_back(0x50);
    l4.push_back(flags);
    be16(l4, 65535);
    be32(l4, 0);  // checksum (not checked by readers of captures), urgent pointer
    if (length) l4.insert(l4.end(), payload, payload + length);
    packets_.push_back({t, linkFrame(ipPacket(gw, 6, l4))});
}

void CaptureBuilder::udp(uint64_t t, const Bytes &payload) {
    Bytes l4;
    be16(l4, 5353);
    be16(l4, 5353);
    be16(l4, uint16_t(8 + payload.size()));
    be16(l4, 0);
    l4.insert(l4.end(), payload.begin(), payload.end());
    packets_.push_back({t, linkFrame(ipPacket(false, 17, l4))});
}

Bytes CaptureBuilder::ipPacket(bool gw, uint8_t proto, const Bytes &l4) const {
    Bytes ip;
    // The IPv6 length field leaves out its own header while the IPv4 one counts its 20 bytes, so a
    // 25-byte segment gives 25 or 45.
    if (ipv6_) {
        be32(ip, 0x60000000u);
        be16(ip, uint16_t(l4.size()));
        ip.push_back(proto);
        ip.push_back(64);
        for (bool side : {gw, !gw}) {
            Bytes a(16, 0);
            a[0] = 0xFD;
            a[15] = side ? 1 : 2;
            ip.insert(ip.end(), a.begin(), a.end());
        }
    } else {
        ip = {0x45, 0};
        be16(ip, uint16_t(20 + l4.size()));
        be32(ip, 0x00004000u);  // id 0, don't fragment
        ip.push_back(64);
        ip.push_back(proto);
        be16(ip, 0);
        for (bool side : {gw, !gw}) be32(ip, side ? 0x0A4D0001u : 0x0A4D0002u);
    }
    ip.insert(ip.end(), l4.begin(), l4.end());
    return ip;
}

Bytes CaptureBuilder::linkFrame(const Bytes &ip) const {
    const uint16_t type = ipv6_ ? 0x86DD : 0x0800;
    Bytes f;
    switch (link_) {
    case Link::Ethernet:
    case Link::EthernetVlan:
        f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
        if (link_ == Link::EthernetVlan) {
            be16(f, 0x8100);
            be16(f, 7);
        }
        be16(f, type);
        break;
    case Link::CookedV1:
        f = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
        be16(f, type);
        break;
    case Link::CookedV2:
        be16(f, type);
        f.insert(f.end(), {0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0});
        break;
    case Link::RawIp:
        break;
    case Link::Loopback:
        f = {uint8_t(ipv6_ ? 10 : 2), 0, 0, 0};
        break;
    case Link::Nflog: {
        f = {uint8_t(ipv6_ ? 10 : 2), 0, 0, 7};
        // A prefix attribute first (type 10), then the payload (type 9);
        // lengths and types little-endian, attributes padded to 4 bytes.
        const Bytes prefix = {'r', 'i', 'g', 0};
        f.insert(f.end(), {uint8_t(4 + prefix.size()), 0, 10, 0});
        f.insert(f.end(), prefix.begin(), prefix.end());
        // The length counts the 4-byte attribute header but not the padding: a 45-byte packet
        // gives 49, the frame reaches 61 bytes and three zeros bring it to 64. The packet is then
        // already inside, so this case returns without the common insert below.
        const size_t len = 4 + ip.size();
        f.insert(f.end(), {uint8_t(len), uint8_t(len >> 8), 9, 0});
        f.insert(f.end(), ip.begin(), ip.end());
        while (f.size() % 4) f.push_back(0);
        return f;
    }
    }
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
}

uint32_t CaptureBuilder::linkType() const {
    switch (link_) {
    case Link::Ethernet: case Link::EthernetVlan: return 1;
    case Link::CookedV1: return 113;
    case Link::CookedV2: return 276;
    case Link::RawIp: return 101;
    case Link::Loopback: return 0;
    case Link::Nflog: return 239;
    }
    return 1;
}

Bytes CaptureBuilder::file(Format format) const {
    const bool ng = format == Format::Pcapng || format == Format::PcapngSwapped;
    Out o{{}, format == Format::PcapSwapped || format == Format::PcapngSwapped};
    if (!ng) {
        o.u32(format == Format::PcapNanos ? 0xA1B23C4Du : 0xA1B2C3D4u);
        o.u16(2);
        o.u16(4);
        o.u32(0);
        o.u32(0);
        o.u32(262144);
        o.u32(linkType());
        for (const auto &p : packets_) {
            // A time of 1500002345 ns becomes 1 s and 500002345, or 500002 in the microsecond
            // formats, which drop the rest.
            const uint64_t frac = format == Format::PcapNanos ? p.timeNs % 1000000000u : p.timeNs % 1000000000u / 1000u;
            o.u32(uint32_t(p.timeNs / 1000000000u));
            o.u32(uint32_t(frac));
            o.u32(uint32_t(p.frame.size()));
            o.u32(uint32_t(p.frame.size()));
            o.bytes(p.frame);
        }
        return o.b;
    }
    auto block = [&](uint32_t type, const Bytes &body) {
        // The total stands before and after the body and covers both copies, the type and the
        // padding: a 45-byte frame makes a 65-byte packet body, padded to 68, and a total of 80.
        const uint32_t total = uint32_t(12 + ((body.size() + 3) & ~size_t(3)));
        o.u32(type);
        o.u32(total);
        o.bytes(body);
        o.pad();
        o.u32(total);
    };
    Out body{{}, o.swap};
    body.u32(0x1A2B3C4Du);
    body.u16(1);
    body.u16(0);
    body.u32(0xFFFFFFFFu);
    body.u32(0xFFFFFFFFu);
    // This type reads the same in both byte orders, so a reader can recognise the block before the
    // mark inside it settles the order.
    block(0x0A0D0D0Au, body.b);
    // A name block no reader needs, then the interface with nanosecond stamps.
    body = Out{{}, o.swap};
    body.u32(0);
    block(4, body.b);
    body = Out{{}, o.swap};
    body.u16(uint16_t(linkType()));
    body.u16(0);
    body.u32(262144);
    body.u16(9);  // if_tsresol: 10^-9
    body.u16(1);
    body.b.insert(body.b.end(), {9, 0, 0, 0});
    body.u16(0);
    body.u16(0);
    block(1, body.b);
    for (const auto &p : packets_) {
        body = Out{{}, o.swap};
        body.u32(0);
        // The upper half comes first in either byte order; only the bytes within each half change
        // places.
        body.u32(uint32_t(p.timeNs >> 32));
        body.u32(uint32_t(p.timeNs));
        body.u32(uint32_t(p.frame.size()));
        body.u32(uint32_t(p.frame.size()));
        body.bytes(p.frame);
        block(6, body.b);
    }
    return o.b;
}

void CaptureBuilder::write(const std::string &path, Format format) const {
    const Bytes b = file(format);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

Bytes rxFrame(uint32_t id, uint8_t len, const Bytes &data, uint64_t stamp) {
    Bytes b = frameHead("CRXM", id, (id & 0x20000000u) ? 15 : 0);
    idFields(b, id);
    b[13] = len;
    // Data must stay within 8 bytes to keep clear of the fields from offset 22 on. The length byte
    // is stored as given, whatever the size of data.
    std::copy(data.begin(), data.end(), b.begin() + 14);
    set64(b, 28, stamp);
    return b;
}

Bytes rxEvent(unsigned n, uint64_t stamp) {
    // Numbers from 128 on get the other kind, and byte 25 keeps the low seven bits: 130 gives kind
    // 10, 0x0082 at offset 10 and 2 in byte 25.
    Bytes b = frameHead("CRXM", 0x40000000u + n, n < 128 ? 13 : 10);
    set16(b, 10, uint16_t(n));
    b[25] = uint8_t(n & 0x7F);
    set64(b, 28, stamp);
    return b;
}

Bytes rxEcho(uint32_t id, uint8_t len, const Bytes &data, uint16_t handleWord, uint64_t stamp) {
    Bytes b = rxFrame(id, len, data, stamp);
    b[8] = (id & 0x20000000u) ? 16 : 5;
    set16(b, 22, handleWord);
    return b;
}

Bytes txFrame(uint32_t id, uint8_t len, const Bytes &data, uint16_t handleWord) {
    Bytes b = frameHead("CTXM", id, (id & 0x20000000u) ? 15 : 0);
    idFields(b, id);
    b[13] = len;
    std::copy(data.begin(), data.end(), b.begin() + 14);
    set16(b, 22, handleWord);
    return b;
}

Bytes reply(uint32_t txn, uint32_t code, uint32_t result, const Bytes &payload) {
    Bytes b = cmdRequest(txn, code, payload);
    // cmdRequest ends its 24-byte header with a zero word at offset 20; the result replaces it,
    // ahead of the payload.
    set32(b, 20, result);
    return b;
}

} // namespace vexo::test
