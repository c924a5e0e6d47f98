// Capture files written byte for byte by the tests, in the formats that
// capture tools write (pcap in both byte orders and time resolutions,
// pcapng in both byte orders), over the link layers they use, with TCP
// segments placed exactly where a test wants them: in order, sent again,
// overlapping, out of order or missing. Written here on its own, not with
// the simulator's capture writer or the reader under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::test {

using Bytes = std::vector<uint8_t>;

class CaptureBuilder {
  public:
    enum class Format { PcapMicros, PcapNanos, PcapSwapped, Pcapng, PcapngSwapped };
    enum class Link { Ethernet, EthernetVlan, CookedV1, CookedV2, RawIp, Loopback, Nflog };

    explicit CaptureBuilder(Link link = Link::Ethernet, bool ipv6 = false) : link_(link), ipv6_(ipv6) {}

    // A connection between a client port and a gateway port; with `syn`
    // its handshake is captured at timeNs. Answers its number.
    int connect(uint16_t clientPort, uint16_t gatewayPort, uint64_t timeNs, bool syn = true,
                uint32_t clientIsn = 1000, uint32_t gatewayIsn = 700000);
    // Appends bytes to a direction's stream without capturing them.
    void append(int conn, bool fromGateway, const Bytes &bytes);
    // Captures the stream's bytes [offset, offset + length) as one segment.
    void slice(int conn, bool fromGateway, uint64_t offset, size_t length, uint64_t timeNs);
    // append, then slice what was appended.
    void send(int conn, bool fromGateway, const Bytes &bytes, uint64_t timeNs);
    uint64_t streamSize(int conn, bool fromGateway) const;
    void fin(int conn, bool fromGateway, uint64_t timeNs);
    void reset(int conn, bool fromGateway, uint64_t timeNs);
    // A UDP datagram, which the reader must pass over.
    void udp(uint64_t timeNs, const Bytes &payload);

    Bytes file(Format format = Format::PcapMicros) const;
    void write(const std::string &path, Format format = Format::PcapMicros) const;

  private:
    struct Conn {
        uint16_t port[2];  // client, gateway
        uint32_t isn[2];
        Bytes stream[2];
        uint64_t finAt[2] = {0, 0};
    };
    struct Packet {
        uint64_t timeNs;
        Bytes frame;  // from the link header on
    };
    void tcp(int conn, bool fromGateway, uint32_t seq, uint8_t flags, const uint8_t *payload, size_t length,
             uint64_t timeNs);
    Bytes ipPacket(bool fromGateway, uint8_t proto, const Bytes &l4) const;
    Bytes linkFrame(const Bytes &ip) const;
    uint32_t linkType() const;

    Link link_;
    bool ipv6_;
    std::vector<Conn> conns_;
    std::vector<Packet> packets_;
};

// The protocol's messages, written by hand.
Bytes rxFrame(uint32_t id, uint8_t len, const Bytes &data, uint64_t stamp);  // kind 0 or 15 (id with 0x20000000)
Bytes rxEvent(unsigned n, uint64_t stamp);                                     // kind 13 or 10
Bytes rxEcho(uint32_t id, uint8_t len, const Bytes &data, uint16_t handleWord, uint64_t stamp);  // kind 5 or 16
Bytes txFrame(uint32_t id, uint8_t len, const Bytes &data, uint16_t handleWord);                // kind 0 or 15
Bytes reply(uint32_t txn, uint32_t code, uint32_t result, const Bytes &payload = {});

} // namespace vexo::test
