// Timers under load, the plug-in's way: many threads create, arm, disarm and
// delete timers while their callbacks fire and take a shared gateway lock,
// which the deleting threads hold while they delete. The memory a callback
// reaches is freed only after the drain idiom (a fresh timer with the
// shortest expiry has run), so a callback that started after its delete, or
// a slot reused too early, shows up as a use after free under ASan.
#include "platform/vorn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kUs = 1000;

struct Gateway {
    VornMutex lock;
    uint64_t fires = 0; // guarded by lock
};

struct Ctx {
    Gateway *gw = nullptr;
    int id = -1;
    std::atomic<uint32_t> starts{0};
    bool deleted = false; // guarded by gw->lock
    int rearms = 0;       // guarded by gw->lock
    uint32_t startsAtDelete = 0;
};

void stressCallback(int id, void *arg)
{
    auto *c = static_cast<Ctx *>(arg);
    c->starts.fetch_add(1, std::memory_order_relaxed);
    vornMutexLock(&c->gw->lock);
    if (!c->deleted) {
        ++c->gw->fires;
        if (c->rearms > 0) {
            --c->rearms;
            VornTimerSpec spec = {50 * kUs, 0};
            vornTimerSet(id, 0, &spec, nullptr); // from inside the callback
        }
    }
    vornMutexUnlock(&c->gw->lock);
}

// Per worker: a timer whose callback tells the worker that every callback
// started before it was armed has returned.
class Drain {
public:
    Drain() : id_(vornTimerCreate(onFire, this)) {}
    ~Drain() { vornTimerDelete(id_); }
    bool ok() const { return id_ >= 0; }

    bool run()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            fired_ = false;
        }
        VornTimerSpec spec = {1, 0};
        if (vornTimerSet(id_, 0, &spec, nullptr) != 0)
            return false;
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, 20s, [this] { return fired_; });
    }

private:
    static void onFire(int, void *arg)
    {
        auto *d = static_cast<Drain *>(arg);
        std::lock_guard<std::mutex> lk(d->m_);
        d->fired_ = true;
        d->cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool fired_ = false;
    int id_;
};

struct WorkerResult {
    uint64_t ops = 0;
    uint64_t drains = 0;
    uint64_t lateStarts = 0; // callbacks that started after their delete returned
    bool failed = false;
};

void worker(Gateway &gw, unsigned seed, std::chrono::steady_clock::time_point end, WorkerResult &res)
{
    constexpr size_t kMaxLive = 64;
    std::mt19937 rng(seed);
    std::vector<Ctx *> live;
    std::vector<Ctx *> graveyard;
    Drain drain;
    if (!drain.ok()) {
        res.failed = true;
        return;
    }

    auto bury = [&](Ctx *c) {
        // Delete with the gateway lock held, as the plug-in's close does.
        vornMutexLock(&gw.lock);
        vornMutexLock(&gw.lock);
        c->deleted = true;
        if (vornTimerDelete(c->id) != 0)
            res.failed = true;
        c->startsAtDelete = c->starts.load();
        vornMutexUnlock(&gw.lock);
        vornMutexUnlock(&gw.lock);
        graveyard.push_back(c);
    };
    auto drainAndFree = [&] {
        if (!drain.run()) {
            res.failed = true;
            return;
        }
        ++res.drains;
        for (Ctx *c : graveyard) {
            // One callback may have been popped just before the delete.
            if (c->starts.load() > c->startsAtDelete + 1)
                ++res.lateStarts;
            delete c;
        }
        graveyard.clear();
    };

    while (std::chrono::steady_clock::now() < end) {
        ++res.ops;
        unsigned op = rng() % 100;
        if (live.empty() || (op < 15 && live.size() < kMaxLive)) {
            auto *c = new Ctx;
            c->gw = &gw;
            c->rearms = int(rng() % 3);
            c->id = vornTimerCreate(stressCallback, c);
            if (c->id < 0) {
                res.failed = true;
                delete c;
                return;
            }
            live.push_back(c);
            continue;
        }
        size_t pick = rng() % live.size();
        Ctx *c = live[pick];
        if (op < 60) {
            VornTimerSpec spec = {uint64_t(rng() % 300) * kUs + 1, 0};
            if (vornTimerSet(c->id, 0, &spec, nullptr) != 0)
                res.failed = true;
        } else if (op < 80) {
            VornTimerSpec spec = {0, 0};
            if (vornTimerSet(c->id, 0, &spec, nullptr) != 0)
                res.failed = true;
        } else if (op < 95) {
            live[pick] = live.back();
            live.pop_back();
            bury(c);
        } else {
            drainAndFree();
        }
    }
    for (Ctx *c : live)
        bury(c);
    drainAndFree();
}

TEST(TimerStressTest, ConcurrentUseWithCallbacksTakingTheDeletersLock)
{
    constexpr int kWorkers = 8;
    const auto runFor = 1500ms;
    Gateway gw;
    ASSERT_EQ(0, vornMutexInitX(&gw.lock, 1));

    // Bound the whole run: a deadlock ends the binary instead of hanging.
    std::mutex dogM;
    std::condition_variable dogCv;
    bool finished = false;
    std::thread dog([&] {
        std::unique_lock<std::mutex> lk(dogM);
        if (!dogCv.wait_for(lk, 120s, [&] { return finished; })) {
            std::fprintf(stderr, "timer stress: deadlock\n");
            std::abort();
        }
    });

    auto end = std::chrono::steady_clock::now() + runFor;
    std::vector<WorkerResult> results(kWorkers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i)
        threads.emplace_back(worker, std::ref(gw), 1234u + unsigned(i), end, std::ref(results[size_t(i)]));
    for (auto &t : threads)
        t.join();
    {
        std::lock_guard<std::mutex> lk(dogM);
        finished = true;
    }
    dogCv.notify_all();
    dog.join();

    uint64_t ops = 0, drains = 0;
    for (int i = 0; i < kWorkers; ++i) {
        const WorkerResult &r = results[size_t(i)];
        EXPECT_FALSE(r.failed) << "worker " << i;
        EXPECT_EQ(0u, r.lateStarts) << "worker " << i;
        ops += r.ops;
        drains += r.drains;
    }
    vornMutexLock(&gw.lock);
    uint64_t fires = gw.fires;
    vornMutexUnlock(&gw.lock);
    std::printf("timer stress: %llu ops, %llu drains, %llu callbacks\n", (unsigned long long)ops,
                (unsigned long long)drains, (unsigned long long)fires);
    EXPECT_GT(fires, 100u) << "the callbacks hardly ran: the test exercised nothing";
    EXPECT_GT(drains, uint64_t(kWorkers));
    EXPECT_EQ(0, vornMutexDestroy(&gw.lock));
}

} // namespace
