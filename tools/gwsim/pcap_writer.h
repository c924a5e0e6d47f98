// A capture of the simulator's connections as a pcap file, written from the
// socket calls themselves, so that no capture rights are needed.
//
// Guarantees:
// - Every byte that a connection sent or read appears once, in the order of
//   the calls, as TCP payload with Ethernet, IPv4 and TCP headers made up
//   from the connection's addresses. One send or receive call is one segment
//   (a call of more than kMaxSegment bytes becomes several), so the segment
//   boundaries are the ones the simulator met.
// - Sequence numbers count the bytes of each direction from a handshake
//   (SYN, SYN-ACK, ACK) written when the connection was accepted; a FIN ends
//   each direction once. After every data segment the other side acknowledges
//   it, so that a reader's window and acknowledgement analysis stays quiet.
// - Time stamps are the host's wall clock at the call; records are written
//   and flushed under one lock, so the file is readable while it grows.
#ifndef GWSIM_PCAP_WRITER_H
#define GWSIM_PCAP_WRITER_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace gwsim {

class PcapWriter {
public:
    enum class Side { Client, Server };
    // Largest payload of one segment; an IPv4 packet holds at most 65535 bytes.
    static constexpr size_t kMaxSegment = 65000;

    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates the file and writes its header; false (and *error) when it cannot.
    bool open(const std::string& path, std::string* error);
    // A connection accepted: its handshake.
    void connect(uint64_t conn, const sockaddr_in& client, const sockaddr_in& server);
    // Bytes that one call sent (Side::Server) or read (Side::Client).
    void data(uint64_t conn, Side from, const uint8_t* bytes, size_t length);
    // The side's FIN and the other side's acknowledgement; once per side.
    void fin(uint64_t conn, Side from);
    // The connection is gone: the server's FIN if it has not been written.
    void close(uint64_t conn);

private:
    struct Flow {
        uint32_t addr[2];   // client, server (network order)
        uint16_t port[2];   // host order
        uint32_t next[2];   // next sequence number of each side
        bool finished[2] = {false, false};
    };
    void packet(const Flow& f, Side from, uint8_t flags, uint32_t seq, uint32_t ack,
                const uint8_t* payload, size_t length);

    std::mutex m_;
    std::FILE* file_ = nullptr;
    std::map<uint64_t, Flow> flows_;
    uint16_t ipId_ = 0;
    std::vector<uint8_t> buf_;
};

}  // namespace gwsim

#endif
