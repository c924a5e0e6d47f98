// An operation of the plug-in running on its own thread, for tests that
// act while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "plugin_env.h"

namespace vexo::test {

class Pending {
  public:
    using Clock = std::chrono::steady_clock;
    template <class Fn> explicit Pending(Fn fn) : t_([this, fn] {
        result_ = fn();
        end_ = Clock::now();
        done_ = true;
    }) {}
    ~Pending() {
        if (t_.joinable())
            t_.join();
    }
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
    // Waits up to limit; true when the operation has answered.
    bool wait(std::chrono::milliseconds limit) {
        bool ok = eventually([&] { return done_.load(); }, limit);
        if (ok)
            t_.join();
        return ok;
    }
    bool done() const { return done_.load(); }
    int result() const { return result_; }
    long msFrom(Clock::time_point t0) const {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(end_ - t0).count());
    }
    void join() { if (t_.joinable()) t_.join(); }

  private:
    std::atomic<int> result_{-100000};
    std::atomic<bool> done_{false};
    Clock::time_point end_;
    std::thread t_;
};

} // namespace vexo::test
