// Arbitrary bytes as a capture file given to `gwsim --replay`: the pcap and
// pcapng reader, the packet decoder, the TCP reassembly and the script built
// from the reassembled stream. Besides the sanitizers' checks, what the
// reassembly hands on must hold together: chunks back to back and counted,
// every anchor and reply index inside the script.
#include "gwsim/capture_reader.h"
#include "gwsim/replay_script.h"
#include "gwsim/tcp_reassembly.h"

#include <cstdlib>
#include <cstring>

using namespace gwsim;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkStreams(const capture::Connections &c) {
    for (const auto &s : c.streams)
        for (const auto &f : s.flow) {
            uint64_t at = 0;
            for (const auto &ch : f.chunks) {
                check(ch.offset == at && !ch.bytes.empty());
                at += ch.bytes.size();
            }
            check(at == f.bytes);
            check(!f.gap.present || f.gap.offset == f.bytes);
        }
}

void checkScript(const replay::Script &s) {
    for (const auto &it : s.items) {
        check(std::memcmp(it.bytes.data(), "CRXM", 4) == 0);
        check(it.anchor < int(s.replies.size()));
    }
    for (const auto &[code, list] : s.requests)
        for (const auto &r : list) check(r.reply < int(s.replies.size()));
    for (const auto &r : s.replies) check(r.bytes.size() >= 24 && std::memcmp(r.bytes.data(), "CECM", 4) == 0);
    check(s.endAnchor < int(s.replies.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    capture::CaptureFile file;
    std::string error;
    if (!capture::readCapture(data, size, file, &error)) {
        check(!error.empty());
        return 0;
    }
    const capture::Connections conns = capture::reassemble(file);
    check(conns.packets == file.packets.size());
    checkStreams(conns);
    for (int64_t stream : {int64_t(-1), int64_t(0), int64_t(1)}) {
        replay::ScriptOptions o;
        o.stream = stream;
        replay::Script s;
        if (replay::buildScript(conns, o, s, &error)) checkScript(s);
        else check(!error.empty());
    }
    return 0;
}
