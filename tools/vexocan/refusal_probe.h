// A person waiting for an open to a gateway that refuses would wait out the
// whole connect time-out, with the plug-in retrying. The tools try one
// connection of their own once an open is slow, and report a refusal at
// once; the plug-in itself keeps to its contract (384 after the time-out).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vexocan {

// An open that has not finished after this long has its gateway probed. A
// healthy gateway on a near network answers well within it, so it never
// sees the probe's connection.
constexpr uint64_t kProbeAfterNs = 400'000'000;

// True when a connection to host:port is refused within timeoutMs. Waits in
// slices so that giveUp() (the open finished, Ctrl-C) ends it; a probe that
// connects is closed at once.
bool connectionRefused(const std::string &host, uint16_t port, uint32_t timeoutMs,
                       const std::function<bool()> &giveUp);

}  // namespace vexocan
