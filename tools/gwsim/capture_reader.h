// Capture files as tcpdump, dumpcap/tshark and `gwsim --pcap` write them:
// pcap (either byte order, microsecond or nanosecond stamps) and pcapng
// (sections of either byte order, any number of interfaces with their own
// link type and time resolution; enhanced, simple and obsolete packet
// blocks; every other block is skipped).
//
// A capture file is untrusted input: every length is checked against what
// the file holds before it is used, and a file that ends inside a header, a
// record or a block is refused with where it ends rather than read in part.
#ifndef GWSIM_CAPTURE_READER_H
#define GWSIM_CAPTURE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gwsim::capture {

struct Packet {
    uint64_t number = 0;    // 1-based, as Wireshark numbers frames
    uint64_t timeNs = 0;    // since the epoch
    uint32_t linkType = 0;  // LINKTYPE_* of its interface
    uint32_t originalLength = 0;
    std::vector<uint8_t> data;  // the captured bytes (may be fewer than originalLength)
};

struct CaptureFile {
    std::string format;  // "pcap" or "pcapng"
    std::vector<Packet> packets;
};

// False with *error when the bytes are no capture or a damaged one.
bool readCapture(const uint8_t* bytes, size_t length, CaptureFile& out, std::string* error);
// Errors name the problem, not the file: callers put the path before them.
bool readCaptureFile(const std::string& path, CaptureFile& out, std::string* error);

}  // namespace gwsim::capture

#endif
