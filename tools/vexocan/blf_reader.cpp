// BLF binary logs, as python-can's BLFWriter writes them and its BLFReader
// reads them. All numbers are little-endian.
//
//   file header   "LOGG", u32 header size, ...      (objects start after it)
//   object        "LOBJ", u16 header size, u16 header version, u32 object
//                 size, u32 object type, then the rest of the object and
//                 padding to a multiple of 4 (object size % 4 bytes)
//   container     object type 10: u16 method (0 none, 2 zlib), 6 bytes, u32
//                 unpacked size, 4 bytes, then the packed bytes
//
// The containers' unpacked bytes, joined, are a stream of objects (one may
// continue in the next container), each "LOBJ" after up to 4 bytes of
// padding, with a header of version 1 (u32 flags, u16, u16, u64 time stamp)
// or 2 (u32 flags, u8, u8, u16, u64 time stamp, 8 bytes); flags 1 counts the
// time stamp in 10 µs, else in ns, from the start of the file. Frame objects:
//   1, 86   CAN message: u16 channel, u8 flags (0x80 remote), u8 dlc, u32 id
//           (bit 31: 29-bit), 8 data bytes
//   73      CAN error frame
//   100     CAN FD message: as 1 up to the id, u32, u8, u8 FD flags (bit 0:
//           FD), u8 valid bytes, 5 bytes, 64 data bytes
//   101     CAN FD message 64: u8 channel, u8 dlc, u8 valid bytes, u8, u32
//           id, u32, u32 flags (0x1000: FD, 0x10 remote), ..., data at 40
// Objects of other types are passed over.
#include "vexocan/log_formats.h"

#include <zlib.h>

#include <string>

namespace vexocan {

namespace {

constexpr uint32_t kContainer = 10;
constexpr uint32_t kCanMessage = 1, kCanMessage2 = 86, kCanError = 73, kCanFd = 100, kCanFd64 = 101;
constexpr size_t kBaseHeader = 16;
// A container unpacks to at most this much: python-can writes 128 KiB.
constexpr uint32_t kMaxUnpacked = 64u << 20;

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// One inner object that carries a frame; false (with *why) when malformed.
bool frameObject(uint32_t type, const uint8_t *body, size_t size, BlfRecord *rec, std::string *why) {
    auto need = [&](size_t n) {
        if (size >= n) return true;
        *why = "a frame object of type " + std::to_string(type) + " needs " + std::to_string(n) +
               " bytes, it has " + std::to_string(size);
        return false;
    };
    uint32_t channel = 0, id = 0;
    unsigned dlc = 0;
    const uint8_t *data = nullptr;
    bool remote = false, fd = false;
    switch (type) {
    case kCanMessage:
    case kCanMessage2:
        if (!need(16)) return false;
        channel = le16(body);
        remote = body[2] & 0x80;
        dlc = body[3];
        id = le32(body + 4);
        data = body + 8;
        break;
    case kCanFd:
        if (!need(20)) return false;
        channel = le16(body);
        remote = body[2] & 0x80;
        dlc = body[3];
        id = le32(body + 4);
        fd = body[13] & 0x01;
        if (!fd && !need(20 + 8)) return false;
        data = body + 20;
        break;
    case kCanFd64:
        if (!need(40)) return false;
        channel = body[0];
        dlc = body[1];
        id = le32(body + 4);
        fd = le32(body + 12) & 0x1000;
        remote = le32(body + 12) & 0x10;
        if (!fd && !need(40 + 8)) return false;
        data = body + 40;
        break;
    case kCanError:
        rec->kind = LogParse::Unsupported;
        rec->why = "error frame";
        return true;
    default: return true;
    }
    if (channel == 0) {
        *why = "channel 0 (channels count from 1)";
        return false;
    }
    rec->record.iface = std::to_string(channel - 1);
    if (fd || remote) {
        rec->kind = LogParse::Unsupported;
        rec->why = fd ? "CAN FD frame" : "remote frame";
        return true;
    }
    if (dlc > kMaxDataBytes) {
        *why = "length code " + std::to_string(dlc) + " is above 8";
        return false;
    }
    const bool extended = id & 0x80000000u;
    const uint32_t value = id & 0x7FFFFFFFu;
    if (value > (extended ? kMaxExtId : kMaxStdId)) {
        *why = "identifier " + std::to_string(value) + " out of range for " + (extended ? "29" : "11") +
               "-bit identifiers";
        return false;
    }
    rec->kind = LogParse::Record;
    rec->record.frame.id = value | (extended ? 0x20000000u : 0u);
    rec->record.frame.len = uint8_t(dlc);
    for (unsigned i = 0; i < dlc; ++i) rec->record.frame.data[i] = data[i];
    return true;
}

// The objects of the unpacked stream from *pos on, as far as they are whole.
bool innerObjects(const std::string &stream, size_t *pos, uint64_t *object, std::vector<BlfRecord> *out,
                  std::string *why) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(stream.data());
    for (;;) {
        size_t at = *pos;
        // Up to 4 bytes of padding before the next object.
        size_t skip = 0;
        while (skip < 4 && at + skip + 4 <= stream.size() && stream.compare(at + skip, 4, "LOBJ") != 0) ++skip;
        if (at + skip + kBaseHeader > stream.size()) return true;  // the rest comes in the next container
        if (stream.compare(at + skip, 4, "LOBJ") != 0) {
            *why = "object " + std::to_string(*object + 1) + ": no \"LOBJ\" where it should start";
            return false;
        }
        at += skip;
        const uint16_t headerVersion = le16(bytes + at + 6);
        const uint32_t size = le32(bytes + at + 8), type = le32(bytes + at + 12);
        const size_t headerSize = headerVersion == 1 ? 32 : headerVersion == 2 ? 40 : 0;
        if (headerSize == 0 || size < headerSize) {
            *why = "object " + std::to_string(*object + 1) + ": header version " + std::to_string(headerVersion) +
                   ", size " + std::to_string(size) + (headerSize ? " is smaller than its header" : " is unknown");
            return false;
        }
        if (at + size > stream.size()) return true;
        ++*object;
        const uint32_t flags = le32(bytes + at + 16);
        const uint64_t stamp = le64(bytes + at + 24);  // in both header versions
        BlfRecord rec;
        rec.object = *object;
        // A stamp beyond about 31 years from the file's start is damage, and
        // would wrap (10 us units) or not read back from a log line.
        constexpr uint64_t kMaxMicros = 1'000'000'000'000'000ull;
        const uint64_t micros = flags == 1 ? (stamp > kMaxMicros / 10 ? kMaxMicros + 1 : stamp * 10)
                                           : (stamp / 1000 + (stamp % 1000 >= 500));
        if (micros > kMaxMicros) {
            *why = "object " + std::to_string(*object) + ": time stamp " + std::to_string(stamp) + " is out of range";
            return false;
        }
        rec.record.micros = micros;
        rec.kind = LogParse::Skip;
        if (!frameObject(type, bytes + at + headerSize, size - headerSize, &rec, why)) {
            *why = "object " + std::to_string(*object) + ": " + *why;
            return false;
        }
        if (rec.kind != LogParse::Skip) out->push_back(std::move(rec));
        *pos = at + size;
    }
}

}  // namespace

bool readBlf(std::string_view file, std::vector<BlfRecord> *out, std::string *why) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.data());
    if (file.size() < 8 || file.substr(0, 4) != "LOGG") {
        *why = "not a BLF file (no \"LOGG\" at its start)";
        return false;
    }
    const uint32_t headerSize = le32(bytes + 4);
    if (headerSize < 8 || headerSize > file.size()) {
        *why = "its header size " + std::to_string(headerSize) + " does not fit the file of " +
               std::to_string(file.size()) + " bytes";
        return false;
    }
    std::string stream;  // the unpacked bytes not yet read as objects
    size_t streamPos = 0;
    uint64_t object = 0;
    for (size_t pos = headerSize; pos < file.size();) {
        const std::string at = " at byte " + std::to_string(pos);
        if (file.size() - pos < kBaseHeader) {
            // Padding at the end.
            if (file.find_first_not_of('\0', pos) == std::string_view::npos) break;
            *why = "the file ends inside an object header" + at;
            return false;
        }
        if (file.compare(pos, 4, "LOBJ") != 0) {
            *why = "no \"LOBJ\" where a container should start" + at;
            return false;
        }
        const uint32_t size = le32(bytes + pos + 8), type = le32(bytes + pos + 12);
        if (size < kBaseHeader || size > file.size() - pos) {
            *why = "an object of " + std::to_string(size) + " bytes" + at + " does not fit the file";
            return false;
        }
        if (type == kContainer) {
            if (size < kBaseHeader + 16) {
                *why = "a container of " + std::to_string(size) + " bytes" + at + " has no room for its header";
                return false;
            }
            const uint16_t method = le16(bytes + pos + kBaseHeader);
            const uint32_t unpacked = le32(bytes + pos + kBaseHeader + 8);
            const uint8_t *packed = bytes + pos + kBaseHeader + 16;
            const size_t packedSize = size - kBaseHeader - 16;
            // What is left of the stream moves to the front first.
            stream.erase(0, streamPos);
            streamPos = 0;
            if (method == 0) {
                stream.append(reinterpret_cast<const char *>(packed), packedSize);
            } else if (method == 2) {
                if (unpacked > kMaxUnpacked) {
                    *why = "a container" + at + " claims " + std::to_string(unpacked) + " unpacked bytes";
                    return false;
                }
                const size_t old = stream.size();
                stream.resize(old + unpacked);
                uLongf got = unpacked;
                if (uncompress(reinterpret_cast<Bytef *>(stream.data() + old), &got, packed, uLong(packedSize)) != Z_OK ||
                    got != unpacked) {
                    *why = "a container" + at + " does not unpack with zlib to its " + std::to_string(unpacked) +
                           " bytes";
                    return false;
                }
            } else {
                *why = "a container" + at + " is packed with method " + std::to_string(method) +
                       " (read: 0 none, 2 zlib)";
                return false;
            }
            if (!innerObjects(stream, &streamPos, &object, out, why)) return false;
        }
        pos += size + size % 4;
    }
    if (stream.size() > streamPos && stream.find_first_not_of('\0', streamPos) != std::string::npos) {
        *why = "the file ends inside object " + std::to_string(object + 1);
        return false;
    }
    return true;
}

}  // namespace vexocan
