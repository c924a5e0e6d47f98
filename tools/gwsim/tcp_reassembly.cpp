// TCP stream reassembly of a capture (see tcp_reassembly.h).
#include "gwsim/tcp_reassembly.h"

namespace gwsim::capture {

namespace {

// The chunk's offset is the byte count before it is added, so chunks follow one another without
// holes. Empty payloads leave no chunk.
void append(Flow& f, uint64_t timeNs, uint64_t packet, const uint8_t* p, size_t n) {
    if (n == 0) return;
    f.chunks.push_back(Chunk{f.bytes, timeNs, packet, std::vector<uint8_t>(p, p + n)});
    f.bytes += n;
}

// Held segments that the bytes now reach are taken, their new part only.
void drain(Flow& f) {
    // The map is ordered by start offset, so the first entry is the next that can fit, and each
    // append may reach another. With 100 bytes known, a held segment from 90 to 120 gives its last
    // 20. One that is covered already is just dropped.
    while (!f.ahead.empty() && f.ahead.begin()->first <= f.bytes) {
        auto it = f.ahead.begin();
        const uint64_t end = it->first + it->second.bytes.size();
        if (end > f.bytes) {
            const size_t skip = size_t(f.bytes - it->first);
            // The bytes keep the time and packet of their own segment, not of the one that closed
            // the hole, so chunk times need not rise along the stream.
            append(f, it->second.timeNs, it->second.packet, it->second.bytes.data() + skip,
                   it->second.bytes.size() - skip);
        }
        f.ahead.erase(it);
    }
}

void data(Flow& f, const Segment& s) {
    // Where the segment starts relative to the first byte; sequence numbers
    // wrap, so the distance is taken from the next expected byte.
    const uint32_t nextSeq = uint32_t(f.base + f.bytes);
    // The signed 32-bit difference handles the wrap: with 1000 bytes known, nextSeq 0x10 and seq
    // 0xFFFFFFF0 it is -32, so start is 968. This holds for distances below 2 GiB.
    int64_t start = int64_t(f.bytes) + int32_t(s.seq - nextSeq);
    const uint8_t* p = s.payload;
    size_t n = s.length;
    // Only the part from offset 0 on is kept: with start -10 and 30 bytes, the first 10 are cut
    // and 20 remain.
    if (start < 0) {  // begins before the first byte we know of
        if (uint64_t(-start) >= n) {
            ++f.retransmitted;
            return;
        }
        p += size_t(-start);
        n -= size_t(-start);
        start = 0;
    }
    const uint64_t from = uint64_t(start), end = from + n;
    if (end <= f.bytes) {
        ++f.retransmitted;
    } else if (from <= f.bytes) {
        // Starting exactly at f.bytes is the normal case and not counted. For an overlap the bytes
        // that came first stay: with 500 known, a segment from 480 to 530 adds only its last 30.
        if (from < f.bytes) ++f.overlapping;
        const size_t skip = size_t(f.bytes - from);
        append(f, s.timeNs, s.packet, p + skip, n - skip);
        drain(f);
    } else {
        auto it = f.ahead.find(from);
        if (it == f.ahead.end()) {
            ++f.outOfOrder;
            f.ahead.emplace(from, Flow::Held{s.timeNs, s.packet, std::vector<uint8_t>(p, p + n)});
        } else if (it->second.bytes.size() < n) {
            // Of two held segments with the same start the longer is kept, as it may fill more of
            // the stream.
            ++f.retransmitted;
            it->second = Flow::Held{s.timeNs, s.packet, std::vector<uint8_t>(p, p + n)};
        } else {
            ++f.retransmitted;
        }
    }
}

// Bytes are missing if segments still wait behind a hole, or if the FIN lies beyond the last byte.
// In the second case nothing shows where data resumes, so resumesAt is 0.
void finishFlow(Flow& f, uint64_t startNs) {
    const bool cutBeforeFin = f.fin && f.finOffset > f.bytes;
    if (!f.ahead.empty() || cutBeforeFin) {
        f.gap.present = true;
        f.gap.offset = f.bytes;
        f.gap.resumesAt = f.ahead.empty() ? 0 : f.ahead.begin()->first;
        f.gap.seq = uint32_t(f.base + f.bytes);
        f.gap.afterPacket = f.chunks.empty() ? 0 : f.chunks.back().packet;
        f.gap.timeNs = f.chunks.empty() ? startNs : f.chunks.back().timeNs;
        // What follows a gap was never read by the receiver, nor is its end.
        f.fin = false;
    }
    f.ahead.clear();
}

}  // namespace

void Reassembler::add(const Segment& s) {
    // The endpoints are ordered so that both directions share one key; flow[0] is the direction of
    // the first packet seen, which need not be the client's.
    const bool forward = s.src < s.dst;
    const auto key = forward ? std::make_pair(s.src, s.dst) : std::make_pair(s.dst, s.src);
    const bool syn = (s.flags & kTcpSyn) != 0, synOnly = syn && !(s.flags & kTcpAck);
    auto it = current_.find(key);
    bool fresh = it == current_.end();
    // A bare SYN on a known address pair opens a new stream if the old one has ended or began with
    // another sequence number. The same number means a repeated SYN, which stays with its stream.
    if (!fresh && synOnly) {
        const Stream& old = streams_[it->second];
        const Flow& f = old.flow[old.flow[0].from == s.src ? 0 : 1];
        if (old.ended() || (f.sawSyn && f.isn != s.seq)) fresh = true;
    }
    if (fresh) {
        Stream st;
        st.index = streams_.size();
        st.firstPacket = s.packet;
        st.startNs = s.timeNs;
        st.flow[0].from = st.flow[1].to = s.src;
        st.flow[0].to = st.flow[1].from = s.dst;
        streams_.push_back(std::move(st));
        current_[key] = streams_.size() - 1;
        it = current_.find(key);
    }
    // Taken only now, because the push_back above may move the streams and leave earlier
    // references dangling.
    Stream& st = streams_[it->second];
    const int d = st.flow[0].from == s.src ? 0 : 1;
    Flow& f = st.flow[d];
    if (st.flow[0].reset || st.flow[1].reset) return;  // nothing counts after a reset
    ++f.segments;
    if (syn) {
        if (!f.sawSyn) {
            f.sawSyn = true;
            f.isn = s.seq;
            if (!f.based) {
                f.based = true;
                // A SYN uses up one sequence number, so the first data byte is the one after it.
                // If data was seen before the SYN, the base already set stays.
                f.base = s.seq + 1;
            }
            if (synOnly && st.connector < 0) st.connector = d;
        }
        // Data on a SYN follows its sequence number.
        if (s.length > 0) {
            Segment rest = s;
            rest.seq = s.seq + 1;
            data(f, rest);
        }
    } else if (s.length > 0) {
        // Without a SYN in the capture, the first payload seen defines offset 0; older bytes
        // arriving later fall before it and are cut by data.
        if (!f.based) {
            f.based = true;
            f.base = s.seq;
        }
        data(f, s);
    }
    if (s.flags & kTcpFin) {
        if (!f.based) {
            f.based = true;
            f.base = s.seq;
        }
        if (!f.fin) {
            f.fin = true;
            // The offset just past the FIN segment's payload, which was added above. It equals
            // f.bytes if nothing is missing; with 100 bytes known and 50 lost it is 150, which
            // finishFlow reports as a gap.
            f.finOffset = uint64_t(int64_t(f.bytes) + int32_t(s.seq + uint32_t(s.length) - uint32_t(f.base + f.bytes)));
            f.endTimeNs = s.timeNs;
            f.endPacket = s.packet;
        }
    }
    if (s.flags & kTcpRst) {
        // A reset replaces the end time and packet of an earlier FIN in this direction.
        f.reset = true;
        f.endTimeNs = s.timeNs;
        f.endPacket = s.packet;
    }
}

// To be called once after the last add: it gives the streams away, and current_ is cleared because
// its indexes would point at nothing.
std::vector<Stream> Reassembler::finish() {
    for (auto& st : streams_)
        for (auto& f : st.flow) finishFlow(f, st.startNs);
    current_.clear();
    return std::move(streams_);
}

Connections reassemble(const CaptureFile& file) {
    Connections out;
    Reassembler r;
    for (const auto& pk : file.packets) {
        ++out.packets;
        Segment s;
        switch (decodeTcp(pk, s)) {
        case Decoded::Tcp: r.add(s); break;
        case Decoded::Other: ++out.otherPackets; break;
        case Decoded::Malformed: ++out.malformedPackets; break;
        }
    }
    out.streams = r.finish();
    return out;
}

}  // namespace gwsim::capture
