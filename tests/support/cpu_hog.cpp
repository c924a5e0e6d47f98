/*
 * Occupies one core with a spinning real-time thread in bounded bursts, and moves threads onto or
 * off a core. Callers and the worker share their state under one mutex, while the spin itself runs
 * unlocked and is watched and ended through atomics. A burst needs an earlier start that
 * succeeded.
 */
#include "cpu_hog.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

namespace vexo::test {

using Clock = std::chrono::steady_clock;

std::vector<int> usableCores() {
    std::vector<int> cores;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cores.push_back(c);
    return cores;
}

bool pinToCore(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

AvoidCore::AvoidCore(int core) {
    CPU_ZERO(&old_);
    if (pthread_getaffinity_np(pthread_self(), sizeof old_, &old_) != 0)
        return;
    cpu_set_t set = old_;
    CPU_CLR(core, &set);
    // Refuses to leave an empty set: cores {2,3} without 3 become {2}, but {3} alone stays
    // untouched and ok_ stays false.
    ok_ = CPU_COUNT(&set) > 0 && pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

AvoidCore::~AvoidCore() {
    // Acts on the thread that runs the destructor, so the object must die on the thread that made
    // it.
    if (ok_)
        pthread_setaffinity_np(pthread_self(), sizeof old_, &old_);
}

CpuHog::~CpuHog() {
    // Set first, because a spinning worker looks only at abort_; stop_ ends its waits on the
    // condition variable.
    abort_ = true;
    {
        std::lock_guard<std::mutex> l(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (t_.joinable())
        t_.join();
}

bool CpuHog::start(int core, std::string *why) {
    // Call once per object: assigning to a thread that is still joinable terminates the process.
    t_ = std::thread([this, core] { main(core); });
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return started_; });
    if (!ok_ && why)
        *why = why_;
    return ok_;
}

void CpuHog::main(int core) {
    bool ok = pinToCore(core);
    std::string why = ok ? "" : "cannot pin a thread to core " + std::to_string(core);
    // Pinning comes first, so the thread never has real-time priority on another core.
    if (ok) {
        sched_param p{};
        p.sched_priority = sched_get_priority_min(SCHED_FIFO);
        int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        ok = e == 0;
        if (!ok)
            why = std::string("SCHED_FIFO is not permitted: ") + std::strerror(e);
    }
    std::unique_lock<std::mutex> l(m_);
    started_ = true;
    ok_ = ok;
    why_ = why;
    cv_.notify_all();
    if (!ok)
        return;
    Clock::time_point restUntil{};
    for (;;) {
        cv_.wait(l, [&] { return stop_ || requested_ > served_; });
        if (stop_)
            return;
        // Never more than half of the core's time, whatever the caller asks.
        if (cv_.wait_until(l, restUntil, [&] { return stop_; }))
            return;
        // Copied under the lock, since a new burst call may change length_ during the spin.
        const auto length = length_;
        l.unlock();
        const auto began = Clock::now();
        const auto end = began + length;
        // Set before begun_ grows, so that a caller released by the counter does not find the
        // burst still unmarked.
        spinning_ = true;
        ++begun_;
        while (!abort_.load(std::memory_order_relaxed) && Clock::now() < end) {
        }
        spinning_ = false;
        const auto ended = Clock::now();
        restUntil = ended + length;
        l.lock();
        began_ = began;
        ended_ = ended;
        ++served_;
        cv_.notify_all();
    }
}

bool CpuHog::burst(std::chrono::milliseconds length, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    if (!ok_)
        return false;
    length_ = length;
    const uint64_t mine = ++requested_;
    cv_.notify_all();
    const auto deadline = Clock::now() + limit;
    l.unlock();
    // Polls because begun_ changes without a notification. After a false return the request stays
    // queued and may still run; limit must also cover the rest after an earlier burst.
    while (begun_.load() < mine) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Clock::time_point CpuHog::lastBegan() {
    std::lock_guard<std::mutex> l(m_);
    return began_;
}

Clock::time_point CpuHog::lastEnded() {
    std::lock_guard<std::mutex> l(m_);
    return ended_;
}

bool CpuHog::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    // Queued bursts count too, and with none requested this returns true at once.
    return cv_.wait_for(l, limit, [&] { return served_ == requested_; });
}

} // namespace vexo::test
