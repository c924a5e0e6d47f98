// Figures of this process read from /proc, for tests that must hold
// resident memory, descriptors and threads steady, and a small table
// printer for the figures they report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexo::test {

struct ProcStats {
    size_t rssKb = 0;        // VmRSS
    size_t descriptors = 0;  // entries of /proc/self/fd
    size_t threads = 0;      // entries of /proc/self/task
    uint64_t cpuUs = 0;      // user + system time of the whole process
};

ProcStats procStats();
size_t openDescriptorCount();
uint64_t processCpuUs();
// User + system time of this process's threads named name (live ones only).
uint64_t threadsCpuUs(const std::string &name);
// This process's TCP sockets (IPv4) whose remote port, or local port, is
// port: the client ends of connections to a simulator, or the simulator's
// own ends.
size_t tcpSocketsWithRemotePort(uint16_t port);
size_t tcpSocketsWithLocalPort(uint16_t port);
// The kernel queues of the TCP connection (IPv4) from localPort to
// remotePort, whichever process of this namespace holds it: bytes sent and
// not yet acknowledged (tx), bytes received and not yet read (rx). found is
// false when there is no such connection.
struct TcpQueues {
    bool found = false;
    unsigned state = 0;  // as /proc/net/tcp writes it: 1 established
    uint64_t tx = 0;
    uint64_t rx = 0;
};
TcpQueues tcpQueues(uint16_t localPort, uint16_t remotePort);
// The calling thread's id, and the scheduler state of one thread of this
// process ('R' running, 'S' sleeping, ...), or 0 when it is gone.
long currentTid();
char threadState(long tid);
// Raises the soft descriptor limit to at least n (up to the hard limit);
// answers the soft limit in force afterwards.
size_t raiseDescriptorLimit(size_t n);

// One line "tag key=value ..." on standard output and, when the environment
// variable VEXO_REPORT_FILE names a file, appended to it, so that long runs
// leave their figures behind.
void reportLine(const std::string &line);

} // namespace vexo::test
