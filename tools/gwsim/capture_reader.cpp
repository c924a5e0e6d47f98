// pcap and pcapng files read into packets (see capture_reader.h).
#include "gwsim/capture_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gwsim::capture {

namespace {

// Past this a record's length is taken for damage, not for a packet: the
// largest snapshot length any of the writers uses is 262144.
constexpr uint32_t kMaxPacket = 16u << 20;

// Reads fields in the file's byte order. Nothing here checks at against n, so callers must have
// made sure that the bytes exist. The memcpy is needed because fields may lie at unaligned
// addresses.
struct Cursor {
    const uint8_t* p;
    size_t n;
    bool swap;  // the file's byte order is not ours
    uint16_t u16(size_t at) const {
        uint16_t v;
        std::memcpy(&v, p + at, 2);
        return swap ? uint16_t(v >> 8 | v << 8) : v;
    }
    uint32_t u32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, p + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    }
};

// At most four bytes, separated by spaces. The buffer just fits a space, two digits and the
// terminator.
std::string hex4(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n && i < 4; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Returns false so that a caller can report and leave in one statement. A null error drops the
// text.
bool fail(std::string* error, const std::string& what) {
    if (error) *error = what;
    return false;
}

// Walks the records after the 24-byte header, each a 16-byte record header followed by its data.
// Packets read before an error stay in out.
bool readPcap(const uint8_t* p, size_t n, CaptureFile& out, std::string* error) {
    if (n < 24) return fail(error, "truncated file: " + std::to_string(n) + " bytes, a pcap header takes 24");
    uint32_t magic;
    std::memcpy(&magic, p, 4);
    // The magic was read in our byte order, so finding it reversed means that the other fields are
    // reversed too. The second value of each test marks the nanosecond variant.
    const bool swap = magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u;
    const bool nanos = magic == 0xA1B23C4Du || magic == 0x4D3CB2A1u;
    Cursor c{p, n, swap};
    // The upper bits of the link-type word carry FCS information.
    const uint32_t link = c.u32(20) & 0x0FFFFFFFu;
    out.format = "pcap";
    size_t off = 24;
    uint64_t number = 0;
    while (off < n) {
        ++number;
        // The loop condition keeps off below n, so this subtraction cannot wrap. The checks
        // compare what is left rather than adding to off.
        if (n - off < 16)
            return fail(error, "truncated file: packet " + std::to_string(number) + " at byte " +
                                   std::to_string(off) + " has " + std::to_string(n - off) +
                                   " bytes of its 16-byte record header");
        const uint32_t sec = c.u32(off), frac = c.u32(off + 4), incl = c.u32(off + 8), orig = c.u32(off + 12);
        if (incl > kMaxPacket)
            return fail(error, "damaged file: packet " + std::to_string(number) + " at byte " +
                                   std::to_string(off) + " claims " + std::to_string(incl) + " bytes");
        if (n - off - 16 < incl)
            return fail(error, "truncated file: packet " + std::to_string(number) + " at byte " +
                                   std::to_string(off) + " needs " + std::to_string(incl) + " bytes, " +
                                   std::to_string(n - off - 16) + " are left");
        Packet pk;
        pk.number = number;
        // The fraction is microseconds unless the magic said nanoseconds: 1 s and 500000 us give
        // 1500000000 ns.
        pk.timeNs = uint64_t(sec) * 1000000000u + (nanos ? frac : uint64_t(frac) * 1000u);
        pk.linkType = link;
        // May exceed the size of data when the capture kept only the start of a packet.
        pk.originalLength = orig;
        pk.data.assign(p + off + 16, p + off + 16 + incl);
        out.packets.push_back(std::move(pk));
        off += 16 + size_t(incl);
    }
    return true;
}

// What a packet block needs from its interface. Packets name it by its position among the
// section's descriptions, so the order in the vector matters.
struct Interface {
    uint32_t linkType = 0;
    // Time stamp units per second: 10^6 unless if_tsresol says otherwise.
    uint64_t unitsPerSecond = 1000000;
    int64_t offsetSeconds = 0;  // if_tsoffset
};

uint64_t toNs(uint64_t ts, const Interface& i) {
    // The product needs 128 bits: in 64 it would overflow from about 1.8e10 units, roughly five
    // hours in microseconds. The divisor is never zero, as interfaceOptions stores only positive
    // values.
    const unsigned __int128 ns = (unsigned __int128)ts * 1000000000u / i.unitsPerSecond;
    return uint64_t(ns) + uint64_t(i.offsetSeconds * 1000000000);
}

// The options of an interface description block, from `at` to `end`.
void interfaceOptions(const Cursor& c, size_t at, size_t end, Interface& itf) {
    // Block lengths are multiples of 4, and so is the distance from at to end. Rounding up an
    // option that fits therefore never carries at past end, and the subtraction cannot wrap.
    while (end - at >= 4) {
        const uint16_t code = c.u16(at), len = c.u16(at + 2);
        at += 4;
        // Code 0 ends the list. An option longer than the block ends it too, without an error;
        // what was read so far stands and the rest keeps its defaults.
        if (code == 0 || len > end - at) break;
        if (code == 9 && len >= 1) {  // if_tsresol
            const uint8_t r = c.p[at];
            // The top bit chooses the base, the other seven the exponent: 9 means 10^9 units per
            // second, 0x8A means 2^10, or 1024.
            const unsigned e = r & 0x7F;
            uint64_t u = 1;
            if (r & 0x80) {
                if (e <= 63) u = uint64_t(1) << e;
            } else {
                // Stops at 10^19, the largest power of ten that fits in 64 bits.
                for (unsigned k = 0; k < e && k < 19; ++k) u *= 10;
            }
            if (u > 0) itf.unitsPerSecond = u;
        } else if (code == 14 && len >= 8) {  // if_tsoffset
            uint64_t w;
            std::memcpy(&w, c.p + at, 8);
            itf.offsetSeconds = int64_t(c.swap ? __builtin_bswap64(w) : w);
        }
        // Values are padded to four bytes, which the length leaves out: a length of 1 advances by
        // 4, a length of 8 by 8.
        at += (size_t(len) + 3) & ~size_t(3);
    }
}

// Reads block after block. The byte order and the interface list belong to the current section and
// change with each section header, while packet numbers run on through the whole file.
bool readPcapng(const uint8_t* p, size_t n, CaptureFile& out, std::string* error) {
    out.format = "pcapng";
    Cursor c{p, n, false};
    std::vector<Interface> itfs;
    size_t off = 0;
    uint64_t number = 0, block = 0;
    while (off < n) {
        ++block;
        const std::string where = "block " + std::to_string(block) + " at byte " + std::to_string(off);
        // Type, length and the repeated length at the end take four bytes each.
        if (n - off < 12)
            return fail(error, "truncated file: " + where + " has " + std::to_string(n - off) +
                                   " bytes of its 12-byte frame");
        uint32_t type;
        std::memcpy(&type, p + off, 4);  // the section header's type reads the same both ways
        if (type == 0x0A0D0D0Au) {
            if (n - off < 28) return fail(error, "truncated file: " + where + " is a cut section header");
            uint32_t bom;
            std::memcpy(&bom, p + off + 8, 4);
            if (bom == 0x1A2B3C4Du) c.swap = false;
            else if (bom == 0x4D3C2B1Au) c.swap = true;
            else return fail(error, "damaged file: " + where + ": section header byte-order mark " + hex4(p + off + 8, 4));
            // Interface numbers start again from 0 in each section.
            itfs.clear();
        } else if (block == 1) {
            return fail(error, "damaged file: a pcapng file starts with a section header");
        } else {
            // Read again through the cursor, now that the section's byte order is known.
            type = c.u32(off);
        }
        const uint32_t total = c.u32(off + 4);
        // The lower limit also guarantees that off advances, so a length of 0 cannot keep the loop
        // in place.
        if (total < 12 || total % 4 != 0 || total > kMaxPacket + 64)
            return fail(error, "damaged file: " + where + " claims a length of " + std::to_string(total));
        if (total > n - off)
            return fail(error, "truncated file: " + where + " needs " + std::to_string(total) + " bytes, " +
                                   std::to_string(n - off) + " are left");
        // Only after the check above is the trailing length known to lie within the file.
        if (c.u32(off + total - 4) != total)
            return fail(error, "damaged file: " + where + ": its two length fields differ");
        const size_t body = off + 8, end = off + total - 4;
        const size_t blen = end - body;
        // Shared by the three packet block types. Each caller checks blen before it passes data,
        // so data is at most end and the subtraction below cannot wrap.
        auto packet = [&](uint32_t itf, uint64_t ts, uint32_t cap, uint32_t orig, size_t data) -> bool {
            if (itf >= itfs.size())
                return fail(error, "damaged file: " + where + " names interface " + std::to_string(itf) +
                                       ", which the section has not described");
            if (cap > end - data)
                return fail(error, "damaged file: " + where + " claims " + std::to_string(cap) +
                                       " captured bytes, the block holds " + std::to_string(end - data));
            Packet pk;
            pk.number = ++number;
            pk.timeNs = toNs(ts, itfs[itf]);
            pk.linkType = itfs[itf].linkType;
            pk.originalLength = orig;
            pk.data.assign(p + data, p + data + cap);
            out.packets.push_back(std::move(pk));
            return true;
        };
        switch (type) {
        case 1: {  // interface description
            if (blen < 8) return fail(error, "damaged file: " + where + " is a cut interface description");
            Interface itf;
            itf.linkType = c.u16(body);
            interfaceOptions(c, body + 8, end, itf);
            itfs.push_back(itf);
            break;
        }
        case 6: {  // enhanced packet
            if (blen < 20) return fail(error, "damaged file: " + where + " is a cut packet block");
            // The high half of the time stamp comes first in either byte order; only the bytes
            // within each half are swapped.
            const uint64_t ts = uint64_t(c.u32(body + 4)) << 32 | c.u32(body + 8);
            if (!packet(c.u32(body), ts, c.u32(body + 12), c.u32(body + 16), body + 20)) return false;
            break;
        }
        case 3: {  // simple packet: interface 0, no time stamp
            if (blen < 4) return fail(error, "damaged file: " + where + " is a cut packet block");
            const uint32_t orig = c.u32(body);
            // This block has no captured length, so it is the smaller of the original length and
            // the space left: 1500 with 96 bytes of room gives 96.
            const size_t room = blen - 4;
            if (!packet(0, 0, uint32_t(orig < room ? orig : room), orig, body + 4)) return false;
            break;
        }
        case 2: {  // obsolete packet block
            if (blen < 20) return fail(error, "damaged file: " + where + " is a cut packet block");
            const uint64_t ts = uint64_t(c.u32(body + 4)) << 32 | c.u32(body + 8);
            // The interface number is only 16 bits wide here, against 32 in the enhanced block.
            if (!packet(c.u16(body), ts, c.u32(body + 12), c.u32(body + 16), body + 20)) return false;
            break;
        }
        // Other block types are skipped whole by their length.
        default:
            break;
        }
        off += total;
    }
    return true;
}

}  // namespace

// Empties out first, so nothing of an earlier capture remains even when this one fails.
bool readCapture(const uint8_t* p, size_t n, CaptureFile& out, std::string* error) {
    out = CaptureFile{};
    if (n == 0) return fail(error, "empty file");
    if (n < 4) return fail(error, "truncated file: " + std::to_string(n) + " bytes");
    uint32_t magic;
    std::memcpy(&magic, p, 4);
    switch (magic) {
    // Both byte orders are listed because the magic is compared as read. The pcapng type is the
    // same in either, so readPcapng settles the order from the byte-order mark.
    case 0xA1B2C3D4u: case 0xD4C3B2A1u: case 0xA1B23C4Du: case 0x4D3CB2A1u:
        return readPcap(p, n, out, error);
    case 0x0A0D0D0Au:
        return readPcapng(p, n, out, error);
    default:
        return fail(error, "not a pcap or pcapng file (it starts with " + hex4(p, 4) + ")");
    }
}

bool readCaptureFile(const std::string& path, CaptureFile& out, std::string* error) {
    // POSIX reads: a folder, or a read error half-way, is an answer here,
    // not an exception of the stream library.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, std::strerror(errno));
    struct stat st {};
    // Opening a folder for reading succeeds, so it has to be recognised here to get a clear
    // message.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(error, std::strerror(EISDIR));
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came; trying again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because close may change errno.
            const int e = errno;
            ::close(fd);
            return fail(error, std::strerror(e));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    // An empty file may give a null pointer here, which readCapture never touches when the size is
    // 0.
    return readCapture(bytes.data(), bytes.size(), out, error);
}

}  // namespace gwsim::capture
