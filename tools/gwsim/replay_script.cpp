// A captured connection turned into what the replay plays (see replay_script.h).
#include "gwsim/replay_script.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

namespace gwsim::replay {

namespace {

using capture::Flow;
using capture::Stream;

// A CECM message is 24 bytes of header plus a payload of the length it states at offset 16; CRXM
// and CTXM messages are always 36 bytes.
constexpr size_t kHeader = 24, kFrame = 36;
// Checked before the stated length is used, so a corrupt length is reported as a broken stream and
// does not swallow the messages behind it.
constexpr uint32_t kMaxPayload = 1024;
// The command code whose successful reply carries, in its first payload word, the number the
// client's tag is made from.
constexpr uint32_t kHandleTag = 5;

// The commands after whose replies the gateway sends the client something
// else: the handshake's and the identifier enables and disables.
bool anchors(uint32_t code) { return code == 4 || code == 5 || code == 12 || code == 7 || code == 8; }

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

// Returns false so that a caller can report and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, const std::string& what) {
    if (error) *error = what;
    return false;
}

// Cuts to whole microseconds without rounding: 1234567890 ns gives "1.234567 s".
std::string seconds(uint64_t ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%llu.%06llu s", (unsigned long long)(ns / 1000000000u),
                  (unsigned long long)(ns / 1000u % 1000000u));
    return b;
}

std::string hexStart(const std::vector<uint8_t>& b, size_t at) {
    std::string s;
    char h[4];
    for (size_t i = at; i < b.size() && i < at + 4; ++i) {
        std::snprintf(h, sizeof h, i > at ? " %02X" : "%02X", b[i]);
        s += h;
    }
    return s;
}

// A direction's bytes in one piece, and when each became readable.
struct Bytes {
    std::vector<uint8_t> data;
    // The end offsets are running totals, so they never decrease; timeAt's binary search relies on
    // that.
    std::vector<std::pair<uint64_t, uint64_t>> ends;  // (end offset of a chunk, its time)
    // Finds the first chunk that ends beyond the byte. With chunks of 10 and 20 bytes the ends are
    // 10 and 30: byte 9 belongs to the first, byte 10 to the second. An offset past the data gets
    // the last chunk's time, and an empty direction gets 0.
    uint64_t timeAt(uint64_t lastByte) const {
        size_t lo = 0, hi = ends.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (ends[mid].first <= lastByte) lo = mid + 1;
            else hi = mid;
        }
        return lo < ends.size() ? ends[lo].second : (ends.empty() ? 0 : ends.back().second);
    }
};

Bytes flatten(const Flow& f) {
    Bytes b;
    b.data.reserve(f.bytes);
    for (const auto& c : f.chunks) {
        b.data.insert(b.data.end(), c.bytes.begin(), c.bytes.end());
        b.ends.emplace_back(b.data.size(), c.timeNs);
    }
    return b;
}

// The offset must not exceed the size: the subtraction is unsigned and would wrap to a huge count.
bool magicAt(const std::vector<uint8_t>& b, size_t at, const char* m) {
    return b.size() - at >= 4 && std::memcmp(b.data() + at, m, 4) == 0;
}

// Gathers chunks until four bytes are there, because a magic may be split over several of them.
bool startsWithMagic(const Flow& f) {
    if (f.chunks.empty()) return false;
    std::vector<uint8_t> head;
    for (const auto& c : f.chunks) {
        head.insert(head.end(), c.bytes.begin(), c.bytes.end());
        if (head.size() >= 4) break;
    }
    return head.size() >= 4 &&
           (magicAt(head, 0, "CECM") || magicAt(head, 0, "CRXM") || magicAt(head, 0, "CTXM"));
}

// A direction with fewer than four bytes proves nothing and does not rule the stream out, but at
// least one direction must have enough to be recognized.
bool speaks(const Stream& s) {
    const bool any = s.flow[0].bytes >= 4 || s.flow[1].bytes >= 4;
    for (const auto& f : s.flow)
        if (f.bytes >= 4 && !startsWithMagic(f)) return false;
    return any;
}

std::string streamName(const Stream& s) {
    return "stream " + std::to_string(s.index) + " (" + capture::endpointText(s.flow[0].from) + " <-> " +
           capture::endpointText(s.flow[0].to) + ")";
}

// Which flow the gateway sent.
int gatewayFlow(const Stream& s, uint16_t port) {
    // The port decides only when exactly one side uses it. If both or neither do, the evidence
    // below is tried in order: first magic, who connected, who spoke first.
    const bool p0 = s.flow[0].from.port == port, p1 = s.flow[1].from.port == port;
    if (p0 != p1) return p0 ? 0 : 1;
    for (int i = 0; i < 2; ++i) {
        const auto& f = s.flow[i];
        if (f.bytes >= 4) {
            const Bytes b = flatten(f);
            // Only the first message is looked at. CECM travels in both directions and tells
            // nothing, while CRXM comes from the gateway alone and CTXM from the client alone.
            if (magicAt(b.data, 0, "CRXM")) return i;
            if (magicAt(b.data, 0, "CTXM")) return 1 - i;
        }
    }
    if (s.connector >= 0) return 1 - s.connector;
    // The client speaks first: the handshake is its requests.
    const auto& a = s.flow[0];
    const auto& b = s.flow[1];
    // A silent direction is taken as the gateway's, since the client would have spoken first.
    if (a.chunks.empty()) return 0;
    if (b.chunks.empty()) return 1;
    return a.chunks.front().timeNs <= b.chunks.front().timeNs ? 1 : 0;
}

// Walks the whole messages of one direction. `each(offset, length)`;
// answers false with *error for bytes of another protocol or a stream that
// ends inside a message without a gap to explain it.
template <typename Each>
bool walk(const Bytes& b, const Flow& f, bool fromGateway, const std::string& name, std::string* error,
          Each each) {
    const char* who = fromGateway ? "the gateway's" : "the client's";
    size_t off = 0;
    const size_t n = b.data.size();
    while (off < n) {
        // Stays 0 while too few bytes are left to tell the length: under four for the magic, or
        // under 24 for a command's header.
        size_t len = 0;
        const char* known = nullptr;
        if (n - off >= 4) {
            if (magicAt(b.data, off, "CECM")) known = "CECM";
            else if (magicAt(b.data, off, fromGateway ? "CRXM" : "CTXM")) known = fromGateway ? "CRXM" : "CTXM";
            if (!known)
                return fail(error, name + ": " + who + " byte " + std::to_string(off) +
                                       " starts no message of the protocol (" + hexStart(b.data, off) +
                                       "): the capture holds another protocol or a broken stream");
        }
        if (known && std::strcmp(known, "CECM") == 0) {
            if (n - off >= kHeader) {
                const uint32_t plen = be32(b.data.data() + off + 16);
                if (plen > kMaxPayload)
                    return fail(error, name + ": " + who + " command message at byte " + std::to_string(off) +
                                           " claims a payload of " + std::to_string(plen) +
                                           " bytes (at most 1024): a broken stream");
                // A payload of 8 bytes, for example, makes a message of 32.
                len = kHeader + plen;
            }
        } else if (known) {
            len = kFrame;
        }
        // Covers a cut magic, a cut header and a cut body alike. Only a gap in this direction
        // excuses the remainder, and then the whole messages before it have already been handed
        // on.
        if (len == 0 || n - off < len) {
            if (f.gap.present) return true;  // stops at the gap; reported there
            return fail(error, name + ": " + who + " bytes end in the middle of a message: " +
                                   std::to_string(n - off) + " bytes of " +
                                   (known ? std::string("a ") + known + " message" : std::string("a message")) +
                                   " at byte " + std::to_string(off) +
                                   (len ? " of " + std::to_string(len) : std::string()) +
                                   " (the capture was cut)");
        }
        // Called only for messages that lie wholly in the data, so the callbacks may read up to
        // the message's length without checks of their own.
        each(off, len);
        off += len;
    }
    return true;
}

std::string gapMessage(const Stream& s, const Flow& f, bool fromGateway) {
    std::string m = streamName(s) + ": the capture misses " +
                    std::string(fromGateway ? "the gateway's" : "the client's") + " bytes from byte " +
                    std::to_string(f.gap.offset) + " (sequence number " + std::to_string(f.gap.seq) + ")";
    // The last missing byte is named: a gap at 100 that resumes at 150 reads "from byte 100 to
    // 149". With resumesAt at 0 no end is given.
    if (f.gap.resumesAt) m += " to " + std::to_string(f.gap.resumesAt - 1);
    m += f.gap.afterPacket ? ", after packet " + std::to_string(f.gap.afterPacket) : std::string(", from the start");
    m += ", " + seconds(f.gap.timeNs - s.startNs) + " into the connection: the replay stops there";
    return m;
}

}  // namespace

int routeOfItem(const uint8_t* m) {
    switch (m[8]) {
    case 0:
    case 5: return be16(m + 10) & 0x7FF;  // a frame, or another client's echo of one
    case 15:
    case 16: return 2048;
    case 10:
    case 13: return 2049 + (be16(m + 10) & 0xFF);
    default: return kNoRoute;
    }
}

int routeOfIdCode(uint32_t code) {
    const uint32_t v = code & 0x7FFFFFFF;
    if (v <= 0x7FF) return int(v);
    if ((v & 0x60000000) == 0x20000000) return 2048;
    if ((v & 0x7FFFFF00) == 0x40000000) return 2049 + int(v & 0xFF);
    return kNoRoute;
}

std::string routeText(int route) {
    char b[16];
    if (route < 2048) std::snprintf(b, sizeof b, "%03X", unsigned(route));
    else if (route == 2048) return "all 29-bit";
    else std::snprintf(b, sizeof b, "ev:%d", route - 2049);
    return b;
}

std::string routesText(const std::vector<bool>& on) {
    std::string out;
    auto add = [&](const std::string& t) { out += (out.empty() ? "" : ", ") + t; };
    // Runs of 11-bit identifiers and of events as ranges.
    for (const auto& [from, to] : {std::pair{0, 2048}, std::pair{2048, 2049}, std::pair{2049, kRouteCount}})
        for (int r = from; r < to; ++r) {
            if (!on[size_t(r)]) continue;
            int last = r;
            while (last + 1 < to && on[size_t(last + 1)]) ++last;
            if (last == r) add(routeText(r));
            else if (r >= 2049) add(routeText(r) + "-" + std::to_string(last - 2049));
            else add(routeText(r) + "-" + routeText(last));
            r = last;
        }
    return out.empty() ? "none" : out;
}

bool buildScript(const capture::Connections& conns, const ScriptOptions& o, Script& out, std::string* error) {
    out = Script{};
    out.packets = conns.packets;
    out.streams = conns.streams.size();
    if (conns.packets == 0) return fail(error, "the capture holds no packets");
    const Stream* s = nullptr;
    if (o.stream >= 0) {
        if (uint64_t(o.stream) >= conns.streams.size())
            return fail(error, "the capture has no stream " + std::to_string(o.stream) + " (it holds " +
                                   std::to_string(conns.streams.size()) + " TCP connection" +
                                   (conns.streams.size() == 1 ? "" : "s") + ", numbered from 0)");
        s = &conns.streams[size_t(o.stream)];
        if (!speaks(*s))
            return fail(error, streamName(*s) + " does not speak the gateway protocol");
    } else {
        for (const auto& st : conns.streams)
            if (speaks(st)) {
                s = &st;
                break;
            }
        if (!s)
            return fail(error, "no connection in the capture speaks the gateway protocol (" +
                                   std::to_string(conns.packets) + " packets, " +
                                   std::to_string(conns.streams.size()) + " TCP connection" +
                                   (conns.streams.size() == 1 ? "" : "s") + ")");
    }
    const std::string name = streamName(*s);
    const int g = gatewayFlow(*s, o.gatewayPort);
    const Flow& gf = s->flow[g];
    const Flow& cf = s->flow[1 - g];
    out.stream = s->index;
    out.gateway = capture::endpointText(gf.from);
    out.client = capture::endpointText(cf.from);
    out.gatewayAt = gf.from;
    out.clientAt = cf.from;
    for (const Flow* f : {&gf, &cf}) {
        out.retransmitted += f->retransmitted;
        out.overlapping += f->overlapping;
        out.outOfOrder += f->outOfOrder;
    }
    const uint64_t t0 = s->startNs;
    auto since = [t0](uint64_t t) { return t > t0 ? t - t0 : 0; };

    // The client's requests, and whether it transmitted frames (and with which tag).
    const Bytes cb = flatten(cf);
    std::map<uint32_t, std::deque<std::pair<uint32_t, size_t>>> open;  // trans id -> (code, index)
    uint64_t clientFrames = 0;
    bool tagKnown = false;
    uint16_t tag = 0;
    if (!walk(cb, cf, false, name, error, [&](size_t off, size_t len) {
            const uint8_t* m = cb.data.data() + off;
            if (std::memcmp(m, "CECM", 4) == 0) {
                const uint32_t code = be32(m + 8), trans = be32(m + 4);
                auto& list = out.requests[code];
                list.push_back(CapturedRequest{trans, since(cb.timeAt(off + len - 1)), -1});
                open[trans].emplace_back(code, list.size() - 1);
            } else if (m[8] == 0 || m[8] == 15) {
                ++clientFrames;
                tag = be16(m + 22) & 0xFC00;
                tagKnown = true;
            }
        }))
        return false;

    // The gateway's messages.
    const Bytes gb = flatten(gf);
    int anchor = -1;
    // The captured client's filter, as the gateway kept it (enables counted),
    // and the reply that last turned each route on.
    std::vector<int> enabled(kRouteCount, 0), onBy(kRouteCount, -1);
    std::map<uint32_t, uint32_t> idCodeOf;  // request transaction id -> identifier code (7 and 8)
    for (size_t off = 0; off + kHeader <= cb.data.size();) {
        const uint8_t* m = cb.data.data() + off;
        if (std::memcmp(m, "CECM", 4) != 0) {
            off += kFrame;
            continue;
        }
        const uint32_t plen = be32(m + 16);
        if (plen > kMaxPayload || off + kHeader + plen > cb.data.size()) break;
        const uint32_t code = be32(m + 8);
        if ((code == 7 || code == 8) && plen >= 4) idCodeOf[be32(m + 4)] = be32(m + kHeader);
        off += kHeader + plen;
    }
    uint64_t clientCut = cf.gap.present ? since(cf.gap.timeNs) : UINT64_MAX;
    if (!walk(gb, gf, true, name, error, [&](size_t off, size_t len) {
            const uint8_t* m = gb.data.data() + off;
            const uint64_t at = since(gb.timeAt(off + len - 1));
            if (std::memcmp(m, "CECM", 4) == 0) {
                auto it = open.find(be32(m + 4));
                if (it == open.end() || it->second.empty()) {
                    ++out.strayReplies;
                    return;
                }
                const auto [code, index] = it->second.front();
                it->second.pop_front();
                CapturedRequest& req = out.requests[code][index];
                req.reply = int(out.replies.size());
                out.replies.push_back(CapturedReply{std::vector<uint8_t>(m, m + len), at,
                                                    at > req.atNs ? at - req.atNs : 0});
                if (code == kHandleTag && be32(m + 20) == 0 && len >= kHeader + 4) {
                    tag = uint16_t(be32(m + kHeader) << 10) & 0xFC00;
                    tagKnown = true;
                }
                if (anchors(code)) anchor = req.reply;
                if ((code == 7 || code == 8) && be32(m + 20) == 0) {
                    const auto idc = idCodeOf.find(req.transId);
                    const int route = idc == idCodeOf.end() ? kNoRoute : routeOfIdCode(idc->second);
                    if (route != kNoRoute) {
                        int& n = enabled[size_t(route)];
                        if (code == 8) n = std::max(0, n - 1);
                        else if (n++ == 0) onBy[size_t(route)] = req.reply;
                        if (code == 7) out.capturedRoutes[size_t(route)] = true;
                    }
                }
                return;
            }
            const uint8_t kind = m[8];
            if ((kind == 5 || kind == 16) && tagKnown && (be16(m + 22) & 0xFC00) == tag) {
                ++out.ownEchoes;
                return;
            }
            if (at > clientCut) {
                ++out.cutItems;
                return;
            }
            Item item;
            item.atNs = at;
            item.anchor = anchor;
            // A frame of an identifier the client had enabled follows that
            // enable and goes by the live client's filter. One the capture
            // does not show enabled (the capture began after the enables)
            // is played as it came.
            const int route = routeOfItem(m);
            if (route != kNoRoute && enabled[size_t(route)] > 0) {
                item.route = route;
                item.anchor = onBy[size_t(route)];
            }
            std::memcpy(item.bytes.data(), m, kFrame);
            out.items.push_back(item);
        }))
        return false;
    for (const auto& [code, list] : out.requests)
        for (const auto& r : list) out.unanswered += r.reply < 0;
    out.confirms = !(clientFrames > 0 && out.ownEchoes == 0);

    // The end.
    out.endAnchor = anchor;
    const Flow* gapFlow = nullptr;
    if (gf.gap.present) gapFlow = &gf;
    if (cf.gap.present && (!gapFlow || cf.gap.timeNs < gapFlow->gap.timeNs)) gapFlow = &cf;
    if (gapFlow) {
        out.end = End::Gap;
        out.endAtNs = since(gapFlow->gap.timeNs);
        out.endNote = gapMessage(*s, *gapFlow, gapFlow == &gf);
    } else if ((gf.reset || gf.fin) && !((cf.reset || cf.fin) && cf.endPacket < gf.endPacket)) {
        out.end = gf.reset ? End::Reset : End::Close;
        out.endAtNs = since(gf.endTimeNs);
        out.endNote = std::string(gf.reset ? "the gateway reset" : "the gateway closed") +
                      " the connection (packet " + std::to_string(gf.endPacket) + ")";
    } else if (cf.reset || cf.fin) {
        // The client ended it (the gateway's FIN, if any, answered that):
        // the live client will end its own, when it is done.
        out.end = End::Silence;
        out.endNote = std::string(cf.reset ? "the client reset" : "the client closed") +
                      " the connection (packet " + std::to_string(cf.endPacket) +
                      "); the replay leaves that to the live client";
    } else {
        out.end = End::Silence;
        out.endNote = "the capture ends with the connection open";
    }
    if (out.end != End::Gap && out.endAnchor >= 0 && out.replies[size_t(out.endAnchor)].atNs > out.endAtNs)
        out.endAtNs = out.replies[size_t(out.endAnchor)].atNs;
    return true;
}

// Only a failure on the first connection is an error, and it leaves the list empty. A later one
// that cannot be built ends the list with a note, and the scripts before it are still returned.
bool buildScripts(const capture::Connections& conns, const ScriptOptions& o, std::vector<Script>& out,
                  std::string* error, std::string* note) {
    out.clear();
    Script first;
    if (!buildScript(conns, o, first, error)) return false;
    out.push_back(std::move(first));
    // By value: out grows below.
    const uint64_t headStream = out.front().stream;
    const capture::Endpoint gatewayAt = out.front().gatewayAt, clientAt = out.front().clientAt;
    // When a connection began to end: its first FIN or reset, either way
    // (the other side's may follow much later); else its last bytes.
    auto endOf = [](const Stream& st) {
        // If one side sends its FIN at 5 s and the other at 65 s, the end is 5 s, so a
        // reconnection at 6 s is accepted.
        uint64_t first = UINT64_MAX, last = st.startNs;
        for (const auto& f : st.flow) {
            if (f.fin || f.reset) first = std::min(first, f.endTimeNs);
            if (!f.chunks.empty()) last = std::max(last, f.chunks.back().timeNs);
        }
        return first != UINT64_MAX ? first : last;
    };
    // The stream's index serves as its position in the list here, so the two must agree.
    uint64_t previousEnd = endOf(conns.streams[size_t(headStream)]);
    for (size_t i = size_t(headStream) + 1; i < conns.streams.size(); ++i) {
        const Stream& st = conns.streams[i];
        // A reconnection begins once the connection before it has ended;
        // one that overlaps it is another program of that host.
        if (st.startNs < previousEnd) continue;
        // Either direction may have come first in the capture.
        const auto& a = st.flow[0].from;
        const auto& b = st.flow[1].from;
        // The gateway must match in address and port, the client in address only, as a
        // reconnection normally comes from a new port.
        const bool same = (a == gatewayAt && b.family == clientAt.family && b.addr == clientAt.addr) ||
                          (b == gatewayAt && a.family == clientAt.family && a.addr == clientAt.addr);
        if (!same || !speaks(st)) continue;
        ScriptOptions next = o;
        next.stream = int64_t(i);
        // The port found for the first connection replaces the option, so the gateway's side is
        // recognized the same way in each later one.
        next.gatewayPort = gatewayAt.port;
        Script s;
        std::string why;
        if (!buildScript(conns, next, s, &why)) {
            if (note) *note = "the client's later connections are not played: " + why;
            // Stops instead of skipping: scripts are matched to live connections by order, and
            // leaving one out would shift those after it.
            break;
        }
        out.push_back(std::move(s));
        // Only a connection that was added moves the end; skipped ones do not hold back the next
        // candidate.
        previousEnd = endOf(st);
    }
    return true;
}

bool loadScripts(const std::string& path, const ScriptOptions& o, std::vector<Script>& out, std::string* error,
                 std::string* note) {
    capture::CaptureFile file;
    std::string why;
    if (!capture::readCaptureFile(path, file, &why)) return fail(error, path + ": " + why);
    const auto conns = capture::reassemble(file);
    if (!buildScripts(conns, o, out, &why, note)) return fail(error, path + ": " + why);
    // A packet of a played connection that the capture cut short (a snap
    // length) leaves a hole in its bytes that no replay can fill: refused
    // here rather than met as a gap by every client.
    for (const auto& pk : file.packets) {
        if (pk.data.size() >= pk.originalLength) continue;
        capture::Segment seg;
        const capture::Decoded d = capture::decodeTcp(pk, seg);
        if (d == capture::Decoded::Other) continue;
        bool ours = d == capture::Decoded::Malformed;  // cut inside its headers: it may be ours
        for (const auto& s : out)
            ours = ours || (seg.src == s.gatewayAt && seg.dst == s.clientAt) ||
                   (seg.src == s.clientAt && seg.dst == s.gatewayAt);
        if (ours)
            return fail(error, path + ": packet " + std::to_string(pk.number) + " holds " +
                                   std::to_string(pk.data.size()) + " of its " + std::to_string(pk.originalLength) +
                                   " bytes: the capture was cut to a snap length; capture whole packets "
                                   "(tcpdump -s 0, dumpcap without -s)");
    }
    return true;
}

// Takes just the chosen connection; loadScripts also follows the client's reconnections.
bool loadScript(const std::string& path, const ScriptOptions& o, Script& out, std::string* error) {
    capture::CaptureFile file;
    std::string why;
    if (!capture::readCaptureFile(path, file, &why)) return fail(error, path + ": " + why);
    const auto conns = capture::reassemble(file);
    if (!buildScript(conns, o, out, &why)) return fail(error, path + ": " + why);
    return true;
}

}  // namespace gwsim::replay
