// An operation of the plug-in running on its own thread, for tests that
// act while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <thread>

#include "api/can_api.h"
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

// Runs fn when the scope ends, also when an assertion left it early.
struct AtExit {
    std::function<void()> fn;
    ~AtExit() {
        if (fn)
            fn();
    }
};

// A take answers 273 while a read of the handle is under way.
inline bool readBusy(vexohost::Handle &h) {
    return eventually([&] {
        CanMsg m{};
        int32_t n = 0;
        return h.take(&m, &n) == VEXO_READ_BUSY;
    }, std::chrono::milliseconds(2000));
}

// Blocking reads until got holds n messages: 0, or the first result that
// is not 0.
inline int readFrames(vexohost::Handle &q, int n, std::vector<CanMsg> *got) {
    while (int(got->size()) < n) {
        CanMsg m[64];
        int32_t count = 64;
        int r = q.read(m, &count);
        if (r != 0)
            return r;
        got->insert(got->end(), m, m + count);
    }
    return 0;
}

} // namespace vexo::test
