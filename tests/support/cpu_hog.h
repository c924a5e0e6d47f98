// A real-time busy task for isolation tests: a thread pinned to one core at
// the lowest SCHED_FIFO priority, which takes that core from every normal
// thread pinned there for bursts of a given length. It always stops: a burst
// ends at its deadline or when the hog is destroyed, and bursts are spaced
// by at least their own length, so that the core is never taken for more
// than half of any stretch of time.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::test {

// The cores this process may run on.
std::vector<int> usableCores();
// Pins the calling thread to one core; false when refused.
bool pinToCore(int core);
// Keeps the calling thread (and the threads it starts from now on) off one
// core while it lives, then gives it back the cores it had.
class AvoidCore {
  public:
    explicit AvoidCore(int core);
    ~AvoidCore();
    AvoidCore(const AvoidCore &) = delete;
    AvoidCore &operator=(const AvoidCore &) = delete;
    bool ok() const { return ok_; }

  private:
    cpu_set_t old_;
    bool ok_ = false;
};

class CpuHog {
  public:
    CpuHog() = default;
    ~CpuHog();
    CpuHog(const CpuHog &) = delete;
    CpuHog &operator=(const CpuHog &) = delete;

    // Starts the thread on core; false (and *why) when it cannot be pinned
    // or may not use SCHED_FIFO.
    bool start(int core, std::string *why);
    // Starts a burst and returns once the hog spins; false when it did not
    // start within limit.
    bool burst(std::chrono::milliseconds length, std::chrono::milliseconds limit);
    // True while a burst runs.
    bool spinning() const { return spinning_.load(); }
    // Waits until the current burst is over.
    bool waitIdle(std::chrono::milliseconds limit);
    // When the last burst began and ended (steady clock), once it is over.
    std::chrono::steady_clock::time_point lastBegan();
    std::chrono::steady_clock::time_point lastEnded();

  private:
    void main(int core);

    std::thread t_;
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false, ok_ = false, stop_ = false;
    std::string why_;
    uint64_t requested_ = 0, served_ = 0;
    std::chrono::milliseconds length_{0};
    std::chrono::steady_clock::time_point began_{}, ended_{};
    std::atomic<bool> spinning_{false};
    std::atomic<uint64_t> begun_{0};
    std::atomic<bool> abort_{false};
};

} // namespace vexo::test
