// The gateway simulator in a process of its own, so that the benchmark
// process's CPU time counts only the plug-in (or the limit client) and the
// reading application. The parent steers it with one-line commands over a
// socket pair; every command is answered with one line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct SimCounters {
    uint64_t frames = 0, echoes = 0, injected = 0, delivered = 0, dropped = 0, open = 0, accepted = 0;
};

// Where the simulators listen: loopback by default; with a network namespace
// the child enters it (by its name under /run/netns) before it binds.
struct SimPlace {
    std::string netns;
    std::string host = "127.0.0.1";
};

class SimChild {
  public:
    // Forks a child with `gateways` simulators on ephemeral loopback ports.
    // Call while this process has a single thread.
    explicit SimChild(int gateways, const SimPlace &place = {});
    ~SimChild();  // stops the child
    SimChild(const SimChild &) = delete;
    SimChild &operator=(const SimChild &) = delete;

    bool ok() const { return !ports_.empty(); }
    uint16_t port(int i = 0) const { return ports_.at(size_t(i)); }
    pid_t pid() const { return pid_; }

    // Starts putting count frames (counter data, sequence from 0) on gateway
    // g's bus as fast as the clients take them, and answers at once;
    // blastWait answers how many went out once all are queued.
    void blastStart(int g, uint32_t id, uint64_t count);
    uint64_t blastWait();
    // A generator with counter data; gapUs 0 with pacing: back to back.
    uint64_t startGenerator(int g, uint32_t id, uint8_t len, uint64_t gapUs);
    void stopGenerators();
    // Drops the link of every client of gateway g.
    void dropLinks(int g);
    void setPacing(uint64_t bitrate);
    SimCounters counters(int g);
    // CPU time of the child so far (user+system), nanoseconds.
    uint64_t cpuNs();

  private:
    std::string call(const std::string &line);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::vector<uint16_t> ports_;
};

} // namespace bench
