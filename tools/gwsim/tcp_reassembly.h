// TCP connections of a capture, each direction reassembled into the byte
// stream its receiver read, as Wireshark does it:
// - connections are numbered in the order of their first packet, as
//   tshark's tcp.stream numbers them; the same addresses and ports opened
//   again by a SYN after the earlier connection ended (or with another
//   initial sequence number) are a new connection;
// - bytes sent again (retransmissions, overlapping segments) are taken once,
//   at their first capture; segments that arrive ahead of a gap are held and
//   put in order when the gap fills;
// - a gap that never fills ends the direction's bytes there: the bytes held
//   behind it are not used, and the gap is reported with the packet and time
//   after which it opens.
// Sequence numbers wrap; positions are 64-bit offsets from the first byte.
#ifndef GWSIM_TCP_REASSEMBLY_H
#define GWSIM_TCP_REASSEMBLY_H

#include "gwsim/packet_decode.h"

#include <cstdint>
#include <map>
#include <vector>

namespace gwsim::capture {

// Bytes that became readable in order with one packet.
struct Chunk {
    uint64_t offset = 0;  // of the first byte in the direction's stream
    uint64_t timeNs = 0;  // the packet that made them readable
    uint64_t packet = 0;
    std::vector<uint8_t> bytes;
};

struct Gap {
    bool present = false;
    uint64_t offset = 0;      // the first missing byte
    uint64_t resumesAt = 0;   // the first byte held behind it (0: none was)
    uint32_t seq = 0;         // the missing byte's sequence number
    uint64_t afterPacket = 0; // the last packet whose bytes came before it (0: none)
    uint64_t timeNs = 0;      // that packet's time (the stream's start when none)
};

struct Flow {
    Endpoint from, to;
    std::vector<Chunk> chunks;  // in order, back to back
    uint64_t bytes = 0;         // readable in order
    uint64_t segments = 0, retransmitted = 0, overlapping = 0, outOfOrder = 0;
    bool fin = false, reset = false;
    uint64_t endTimeNs = 0, endPacket = 0;  // of the FIN or reset
    Gap gap;

    // Internal state of the reassembly.
    bool based = false, sawSyn = false;
    uint32_t base = 0, isn = 0;
    uint64_t finOffset = 0;
    struct Held {
        uint64_t timeNs, packet;
        std::vector<uint8_t> bytes;
    };
    std::map<uint64_t, Held> ahead;
};

struct Stream {
    uint64_t index = 0;
    uint64_t firstPacket = 0;
    uint64_t startNs = 0;
    int connector = -1;  // the flow whose SYN opened the connection; -1: not captured
    Flow flow[2];        // flow[0] from the endpoint of the first packet
    bool ended() const {
        return flow[0].reset || flow[1].reset || (flow[0].fin && flow[1].fin);
    }
};

class Reassembler {
public:
    void add(const Segment& s);
    // The connections in the order of their first packet; the gaps found.
    std::vector<Stream> finish();

private:
    std::vector<Stream> streams_;
    std::map<std::pair<Endpoint, Endpoint>, size_t> current_;  // by (lower, higher) endpoint
};

// Reads a capture into its connections; counts the packets that are not TCP
// and those whose headers the capture does not hold.
struct Connections {
    std::vector<Stream> streams;
    uint64_t packets = 0, otherPackets = 0, malformedPackets = 0;
};
Connections reassemble(const CaptureFile& file);

}  // namespace gwsim::capture

#endif
