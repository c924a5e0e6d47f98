// pcap records of the simulator's connections (see pcap_writer.h).
#include "gwsim/pcap_writer.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace gwsim {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4u;  // microsecond time stamps, our byte order
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kSnapLen = 262144;
constexpr size_t kEthLen = 14, kIpLen = 20, kTcpLen = 20;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

// The index of a side in the arrays of Flow; 1 minus it is the other side.
int idx(PcapWriter::Side s) { return s == PcapWriter::Side::Client ? 0 : 1; }

void be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void be32(uint8_t* p, uint32_t v) { be16(p, uint16_t(v >> 16)); be16(p + 2, uint16_t(v)); }

// One's complement sum of 16-bit words, as IPv4 and TCP checksums use it.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
    // acc carries the sum of an earlier piece on. The largest segment adds about 32,500 words of
    // at most 65535, which fits in 32 bits without overflow.
    for (; n > 1; p += 2, n -= 2) acc += uint32_t(p[0]) << 8 | p[1];
    // An odd last byte counts as the high half of a word filled up with zero, so only the last
    // piece of a chained sum may have an odd length.
    if (n) acc += uint32_t(p[0]) << 8;
    return acc;
}
// Adds the carries above bit 15 back in until none is left, then inverts: 0x2FFFE becomes 0x10000,
// then 1, and the result is 0xFFFE.
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc);
}

// Initial sequence numbers: fixed per connection and side, so that two
// captures of the same run are alike.
uint32_t initialSeq(uint64_t conn, int side) { return uint32_t(conn * 0x9E3779B1u) ^ (side ? 0x5A5A0000u : 0x1000u); }

}  // namespace

PcapWriter::~PcapWriter() {
    if (file_) std::fclose(file_);
}

bool PcapWriter::open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> l(m_);
    file_ = std::fopen(path.c_str(), "wb");
    // With file_ null, connect, data and fin return without writing, so a caller may go on after a
    // failed open.
    if (!file_) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Magic, version 2.4, zone 0, accuracy 0, snapshot length, link type;
    // in our byte order, which the magic tells the reader.
    struct {
        uint32_t magic = kPcapMagic;
        uint16_t major = 2, minor = 4;
        int32_t zone = 0;
        uint32_t sigfigs = 0, snaplen = kSnapLen, link = kLinkEthernet;
    } head;
    // The header is written as it lies in memory, so padding between its fields would shift what a
    // reader finds.
    static_assert(sizeof head == 24);
    const auto* out = &head;
    if (std::fwrite(out, sizeof head, 1, file_) != 1 || std::fflush(file_) != 0) {
        // The error text is made before fclose, which may change errno.
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

// Builds one frame in the shared buf_ and appends it as a record. The caller holds m_, has checked
// file_ and moves the flow's sequence numbers on itself, since f is only read here.
void PcapWriter::packet(const Flow& f, Side from, uint8_t flags, uint32_t seq, uint32_t ack,
                        const uint8_t* payload, size_t length) {
    const int s = idx(from), d = 1 - s;
    const size_t total = kEthLen + kIpLen + kTcpLen + length;
    // Clears what the last packet left. Fields not set below stay zero, and both checksum fields
    // must be zero while their sums are taken.
    buf_.assign(total, 0);
    uint8_t* eth = buf_.data();
    // Locally administered MAC addresses: 02:00:00:00:00:01 the client, :02 the server.
    eth[0] = 0x02;
    // The destination comes first: a frame from the client has s = 0 and d = 1, so it goes to
    // address 2 from address 1.
    eth[5] = uint8_t(d + 1);
    eth[6] = 0x02;
    eth[11] = uint8_t(s + 1);
    be16(eth + 12, 0x0800);

    uint8_t* ip = eth + kEthLen;
    ip[0] = 0x45;
    be16(ip + 2, uint16_t(kIpLen + kTcpLen + length));
    be16(ip + 4, ipId_++);
    be16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_TCP;
    // The addresses are already in network order and are copied as bytes, while the ports are in
    // host order and go through be16.
    std::memcpy(ip + 12, &f.addr[s], 4);
    std::memcpy(ip + 16, &f.addr[d], 4);
    be16(ip + 10, fold(sum16(ip, kIpLen)));

    uint8_t* tcp = ip + kIpLen;
    be16(tcp, f.port[s]);
    be16(tcp + 2, f.port[d]);
    be32(tcp + 4, seq);
    be32(tcp + 8, (flags & kAck) ? ack : 0);
    // The header length counts 32-bit words in the upper four bits: 20 bytes are 5 words, giving
    // 0x50.
    tcp[12] = uint8_t(kTcpLen / 4) << 4;
    tcp[13] = flags;
    be16(tcp + 14, 65535);
    if (length) std::memcpy(tcp + kTcpLen, payload, length);
    // The TCP checksum also covers this pseudo header of addresses, protocol and TCP length. It is
    // summed first and never written to the file.
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[9] = IPPROTO_TCP;
    be16(pseudo + 10, uint16_t(kTcpLen + length));
    be16(tcp + 16, fold(sum16(tcp, kTcpLen + length, sum16(pseudo, sizeof pseudo))));

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds, microseconds, captured length and original length; the last two are equal because
    // no packet is cut short.
    const uint32_t rec[4] = {uint32_t(now.tv_sec), uint32_t(now.tv_nsec / 1000), uint32_t(total),
                             uint32_t(total)};
    std::fwrite(rec, sizeof rec, 1, file_);
    std::fwrite(buf_.data(), total, 1, file_);
}

void PcapWriter::connect(uint64_t conn, const sockaddr_in& client, const sockaddr_in& server) {
    std::lock_guard<std::mutex> l(m_);
    if (!file_) return;
    Flow f{};
    f.addr[0] = client.sin_addr.s_addr;
    f.addr[1] = server.sin_addr.s_addr;
    f.port[0] = ntohs(client.sin_port);
    f.port[1] = ntohs(server.sin_port);
    const uint32_t c = initialSeq(conn, 0), s = initialSeq(conn, 1);
    packet(f, Side::Client, kSyn, c, 0, nullptr, 0);
    packet(f, Side::Server, kSyn | kAck, s, c + 1, nullptr, 0);
    packet(f, Side::Client, kAck, c + 1, s + 1, nullptr, 0);
    // A SYN takes one sequence number, so the first data byte of each side is numbered one above
    // its initial value.
    f.next[0] = c + 1;
    f.next[1] = s + 1;
    flows_[conn] = f;
    std::fflush(file_);
}

void PcapWriter::data(uint64_t conn, Side from, const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> l(m_);
    auto it = flows_.find(conn);
    if (!file_ || it == flows_.end() || length == 0) return;
    Flow& f = it->second;
    const int s = idx(from);
    const Side other = from == Side::Client ? Side::Server : Side::Client;
    while (length > 0) {
        const size_t n = length < kMaxSegment ? length : kMaxSegment;
        // A call of 150000 bytes becomes segments of 65000, 65000 and 20000 bytes.
        packet(f, from, kPsh | kAck, f.next[s], f.next[1 - s], bytes, n);
        // Moved on before the acknowledgement below, which has to name the byte after this
        // segment. The number wraps at 32 bits, as TCP's own does.
        f.next[s] += uint32_t(n);
        packet(f, other, kAck, f.next[1 - s], f.next[s], nullptr, 0);
        bytes += n;
        length -= n;
    }
    std::fflush(file_);
}

void PcapWriter::fin(uint64_t conn, Side from) {
    std::lock_guard<std::mutex> l(m_);
    auto it = flows_.find(conn);
    if (!file_ || it == flows_.end()) return;
    Flow& f = it->second;
    const int s = idx(from);
    // close asks for the server's FIN even when one was written before, and this keeps it from
    // appearing twice.
    if (f.finished[s]) return;
    f.finished[s] = true;
    packet(f, from, kFin | kAck, f.next[s], f.next[1 - s], nullptr, 0);
    ++f.next[s];  // a FIN takes one sequence number
    packet(f, from == Side::Client ? Side::Server : Side::Client, kAck, f.next[1 - s], f.next[s], nullptr, 0);
    std::fflush(file_);
}

void PcapWriter::close(uint64_t conn) {
    // Must come before the lock is taken: fin locks m_ itself, and a std::mutex cannot be locked
    // twice by one thread.
    fin(conn, Side::Server);
    std::lock_guard<std::mutex> l(m_);
    flows_.erase(conn);
}

}  // namespace gwsim
