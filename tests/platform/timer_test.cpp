// One-shot timers: firing, re-arming, disarming, deletion from anywhere,
// expiry order, stale ids, the drain idiom and the cost of a set.
#include "platform/vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <errno.h>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Nanoseconds in a millisecond; timer delays are given in nanoseconds.
constexpr uint64_t kMs = 1000000;
// Bounds the waits for callbacks, so that a lost one fails the test instead of hanging it.
constexpr auto kWaitLimit = 10s;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers with the macros above, Clang through __has_feature. The latter is
// tested in a nested #if because a preprocessor without it could not parse the call. The result
// selects the time limit in the cost test.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

uint64_t now()
{
    uint64_t t;
    vornTimeGet(&t);
    return t;
}

// Callbacks in the order they ran, with the time they ran at.
class Recorder {
public:
    // Tag and time go in under one lock, so the same index in both vectors describes the same run.
    void record(int tag)
    {
        std::lock_guard<std::mutex> lk(m_);
        tags_.push_back(tag);
        times_.push_back(now());
        cv_.notify_all();
    }
    // Counts from the start of the test, since records are never removed. Waiting for a further
    // run therefore needs a higher `times`, not a second call with the same one.
    bool waitFor(int tag, size_t times = 1)
    {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kWaitLimit, [&] { return countLocked(tag) >= times; });
    }
    size_t count(int tag)
    {
        std::lock_guard<std::mutex> lk(m_);
        return countLocked(tag);
    }
    // Returns a copy, so the caller can compare it without the lock while callbacks go on
    // recording.
    std::vector<int> tags()
    {
        std::lock_guard<std::mutex> lk(m_);
        return tags_;
    }
    // Returns 0 if the tag has not run, so callers wait for the tag first.
    uint64_t firstTime(int tag)
    {
        std::lock_guard<std::mutex> lk(m_);
        for (size_t i = 0; i < tags_.size(); ++i)
            if (tags_[i] == tag)
                return times_[i];
        return 0;
    }

private:
    // The caller must hold m_. waitFor's predicate runs with it held, so taking it here would lock
    // it twice.
    size_t countLocked(int tag) const { return size_t(std::count(tags_.begin(), tags_.end(), tag)); }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> tags_;
    std::vector<uint64_t> times_;
};

// The argument of a test timer. `action` runs inside the callback before the
// run is recorded.
struct Probe {
    // Must be set before the timer is armed, because the callback dereferences it unchecked.
    Recorder *rec = nullptr;
    int tag = 0;
    // Written on the callback's thread and read by the test, hence atomic; -1 until the first run.
    std::atomic<int> seenId{-1};
    // Assigned before arming, as the callback reads it without a lock.
    std::function<void(Probe &)> action;
};

// The order matters. The id is stored first so that the action can use it, and the run is recorded
// last, so once waitFor returns, the action's effects are complete and visible to the test.
void probeCallback(int id, void *arg)
{
    auto *p = static_cast<Probe *>(arg);
    p->seenId = id;
    if (p->action)
        p->action(*p);
    p->rec->record(p->tag);
}

// One-shot, `ns` from now. A delay of 0 would disarm the timer, so the shortest usable value is 1.
int arm(int id, uint64_t ns)
{
    VornTimerSpec spec = {ns, 0};
    return vornTimerSet(id, 0, &spec, nullptr);
}

// A first expiry of 0 is what disarms. It returns 0 for an idle timer too, and -1 for a stale id.
int disarm(int id)
{
    VornTimerSpec spec = {0, 0};
    return vornTimerSet(id, 0, &spec, nullptr);
}

// Tests make probes, arm their timers and wait on the shared recorder. To show that something did
// not fire, they call fence with a delay beyond the unwanted expiry and then check the count.
class TimerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (int id : ids_)
            vornTimerDelete(id); // some are already gone: -1 is fine here
        // Probes may still be reached by a callback that started: drain first.
        fence(0);
    }

    // A timer whose callback records `tag`.
    int makeTimer(Probe &p, int tag)
    {
        // Filled in before the timer exists, so the callback can't see a half-made probe. The
        // timer keeps the probe's address, so the probe must stay in place while callbacks can
        // reach it.
        p.rec = &rec_;
        p.tag = tag;
        int id = vornTimerCreate(probeCallback, &p);
        // EXPECT, because ASSERT would need a function that returns void.
        EXPECT_GE(id, 0);
        ids_.push_back(id);
        return id;
    }

    // Arms a fresh timer `ns` from now and waits for its callback. Since
    // callbacks run in expiry order, everything due before it has run too.
    void fence(uint64_t ns)
    {
        // Held by pointer, so that a probe keeps its address when the vector grows.
        fences_.push_back(std::make_unique<Probe>());
        Probe &p = *fences_.back();
        // Fences take the tags -1, -2 and so on. These can't clash with the positive tags of the
        // tests, and each fence waits for its own run.
        int tag = -int(fences_.size());
        int id = makeTimer(p, tag);
        // 0 stands for the shortest delay and becomes 1, because 0 would disarm the fence and the
        // wait would time out.
        ASSERT_EQ(0, arm(id, ns == 0 ? 1 : ns));
        ASSERT_TRUE(rec_.waitFor(tag)) << "fence timer never fired";
    }

    Recorder rec_;
    std::vector<int> ids_;
    std::vector<std::unique_ptr<Probe>> fences_;
};

TEST_F(TimerTest, FiresOnceNotBeforeItsExpiry)
{
    Probe p;
    int id = makeTimer(p, 1);
    // Read before arming, so the measured span includes the whole delay and the lower bound holds.
    uint64_t armedAt = now();
    ASSERT_EQ(0, arm(id, 20 * kMs));
    ASSERT_TRUE(rec_.waitFor(1));
    EXPECT_GE(rec_.firstTime(1) - armedAt, 20 * kMs);
    EXPECT_EQ(id, p.seenId.load()) << "callback gets its timer's id";
    // Leaves time for a wrong second fire to be recorded before the count is checked.
    fence(40 * kMs);
    EXPECT_EQ(1u, rec_.count(1));
}

TEST_F(TimerTest, CanBeReArmedAfterFiring)
{
    Probe p;
    int id = makeTimer(p, 1);
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(0, arm(id, 2 * kMs));
        // The count is cumulative, so round n waits for the nth record.
        ASSERT_TRUE(rec_.waitFor(1, n));
    }
    fence(10 * kMs);
    EXPECT_EQ(3u, rec_.count(1));
}

TEST_F(TimerTest, DisarmedTimerDoesNotFire)
{
    Probe p;
    int id = makeTimer(p, 1);
    ASSERT_EQ(0, arm(id, 20 * kMs));
    ASSERT_EQ(0, disarm(id));
    // The fence is due well after the 20 ms expiry, so a timer that was still armed would have run
    // by now.
    fence(60 * kMs);
    EXPECT_EQ(0u, rec_.count(1));
    EXPECT_EQ(0, disarm(id)) << "disarming an idle timer is fine";
}

TEST_F(TimerTest, ReArmReplacesThePendingExpiryAndReportsTheOldOne)
{
    Probe p;
    int id = makeTimer(p, 1);
    ASSERT_EQ(0, arm(id, 10000 * kMs));
    VornTimerSpec spec = {5 * kMs, 0};
    VornTimerSpec old = {};
    ASSERT_EQ(0, vornTimerSet(id, 0, &spec, &old));
    // The old value is the time that was left, not the delay once set: just under 10 s, as the
    // timer was armed a moment ago.
    EXPECT_GT(old.first, 9000 * kMs);
    EXPECT_LE(old.first, 10000 * kMs);
    EXPECT_EQ(0u, old.repeat);
    ASSERT_TRUE(rec_.waitFor(1));
    fence(20 * kMs);
    EXPECT_EQ(1u, rec_.count(1));
    // Not armed any more: the old value reads as disarmed.
    VornTimerSpec zero = {0, 0};
    // `old` still holds nearly 10 s from the call above, so a 0 afterwards was really written by
    // this one.
    ASSERT_EQ(0, vornTimerSet(id, 0, &zero, &old));
    EXPECT_EQ(0u, old.first);
}

TEST_F(TimerTest, OldValueMayShareTheRecordWithTheNewOne)
{
    Probe p;
    int id = makeTimer(p, 1);
    ASSERT_EQ(0, arm(id, 10000 * kMs));
    VornTimerSpec both = {2 * kMs, 0};
    // One record serves as input and output, so the new delay has to be read before the old one is
    // stored. Afterwards `both` holds nearly 10 s while the timer runs on 2 ms.
    ASSERT_EQ(0, vornTimerSet(id, 0, &both, &both));
    EXPECT_GT(both.first, 9000 * kMs) << "old value not reported";
    ASSERT_TRUE(rec_.waitFor(1)) << "armed with the old value instead of 2 ms";
}

TEST_F(TimerTest, DeleteFromAnotherThreadPreventsTheFire)
{
    Probe p;
    int id = makeTimer(p, 1);
    ASSERT_EQ(0, arm(id, 20 * kMs));
    // -2 is neither success nor failure, so a call that didn't happen can't pass for one that did.
    int rc = -2;
    std::thread([&] { rc = vornTimerDelete(id); }).join();
    EXPECT_EQ(0, rc);
    fence(60 * kMs);
    EXPECT_EQ(0u, rec_.count(1));
    errno = 0;
    EXPECT_EQ(-1, arm(id, 1));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, vornTimerDelete(id));
}

TEST_F(TimerTest, DeleteInsideItsOwnCallback)
{
    Probe p;
    std::atomic<int> rc{-2};
    std::atomic<int> rearm{-2};
    p.action = [&](Probe &self) {
        // The action is written before the timer exists, so it takes the id from the probe, where
        // the callback has just put it.
        rc = vornTimerDelete(self.seenId);
        rearm = arm(self.seenId, 1); // already stale
    };
    int id = makeTimer(p, 1);
    ASSERT_EQ(0, arm(id, 1 * kMs));
    ASSERT_TRUE(rec_.waitFor(1));
    fence(5 * kMs);
    // Both results are final here, because the run was recorded after the action had finished.
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(-1, rearm.load());
    EXPECT_EQ(-1, arm(id, 1));
    EXPECT_EQ(1u, rec_.count(1));
}

TEST_F(TimerTest, ReArmAndDisarmInsideItsOwnCallback)
{
    Probe p;
    std::atomic<int> runs{0};
    p.action = [&](Probe &self) {
        // Runs 1 and 2 arm the timer again and run 3 doesn't, which makes three in all.
        if (++runs < 3)
            arm(self.seenId, 1 * kMs);
    };
    int id = makeTimer(p, 1);
    ASSERT_EQ(0, arm(id, 1 * kMs));
    ASSERT_TRUE(rec_.waitFor(1, 3));
    fence(10 * kMs);
    EXPECT_EQ(3u, rec_.count(1));
}

TEST_F(TimerTest, CallbackSetsAndDeletesOtherTimers)
{
    Probe victim, killer, rearmed;
    int victimId = makeTimer(victim, 1);
    int rearmedId = makeTimer(rearmed, 3);
    killer.action = [&](Probe &) {
        vornTimerDelete(victimId);
        // The test itself never arms this timer, so a record with tag 3 proves that a set made
        // inside a callback works.
        arm(rearmedId, 1 * kMs);
    };
    int killerId = makeTimer(killer, 2);
    ASSERT_EQ(0, arm(victimId, 30 * kMs));
    ASSERT_EQ(0, arm(killerId, 1 * kMs));
    ASSERT_TRUE(rec_.waitFor(3));
    // Outlasts the victim's 30 ms, so a delete that failed would show up in the count.
    fence(60 * kMs);
    EXPECT_EQ(0u, rec_.count(1));
    EXPECT_EQ(1u, rec_.count(2));
}

TEST_F(TimerTest, RepeatIsHonouredUntilDisarmed)
{
    Probe p;
    std::atomic<int> runs{0};
    p.action = [&](Probe &self) {
        // Stops the repetition from inside the third run. The runs are due at about 1, 3 and 5 ms,
        // and the 20 ms fence below would let several more through if the disarm had no effect.
        if (++runs == 3)
            disarm(self.seenId);
    };
    int id = makeTimer(p, 1);
    VornTimerSpec spec = {1 * kMs, 2 * kMs};
    ASSERT_EQ(0, vornTimerSet(id, 0, &spec, nullptr));
    ASSERT_TRUE(rec_.waitFor(1, 3));
    fence(20 * kMs);
    EXPECT_EQ(3u, rec_.count(1));
}

// Delays in ms, in the order the timers are armed.
class TimerOrderTest : public TimerTest, public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(TimerOrderTest, CallbacksRunInExpiryOrder)
{
    const std::vector<int> &delays = GetParam();
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<int> ids;
    for (size_t i = 0; i < delays.size(); ++i) {
        probes.push_back(std::make_unique<Probe>());
        // The delay doubles as the tag, so the recorded tags must equal the sorted delays. The
        // delays of one case must differ, or the wait below would return after the first of two
        // equal ones.
        ids.push_back(makeTimer(*probes.back(), delays[i]));
    }
    // Armed in a loop of its own, so that creating timers doesn't stretch the gaps. The closest
    // expiries, 10 and 15 ms in the last case, are 5 ms apart.
    for (size_t i = 0; i < delays.size(); ++i)
        ASSERT_EQ(0, arm(ids[i], uint64_t(delays[i]) * kMs));
    for (int d : delays)
        ASSERT_TRUE(rec_.waitFor(d));
    std::vector<int> expected = delays;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, rec_.tags());
}

INSTANTIATE_TEST_SUITE_P(Arming, TimerOrderTest,
                         ::testing::Values(std::vector<int>{10, 20, 30, 40, 50},
                                           std::vector<int>{50, 40, 30, 20, 10},
                                           std::vector<int>{30, 10, 50, 20, 40, 60, 15}));

TEST_F(TimerTest, StaleIdsAreRefusedAfterTheirSlotIsReused)
{
    // Enough create/delete cycles that slots are handed out again.
    constexpr int kCycles = 5000;
    Probe p;
    // Set by hand, because these timers are deleted right here and needn't enter ids_.
    p.rec = &rec_;
    p.tag = 1;
    std::set<int> seen;
    std::vector<int> stale;
    for (int i = 0; i < kCycles; ++i) {
        int id = vornTimerCreate(probeCallback, &p);
        ASSERT_GE(id, 0);
        // insert reports false for a value already in the set, so all 5000 ids must differ even
        // where slots are shared.
        ASSERT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
        ASSERT_EQ(0, vornTimerDelete(id));
        stale.push_back(id);
    }
    // Created after the deletes, so its slot may be one that a stale id once named.
    Probe live;
    int liveId = makeTimer(live, 2);
    for (int id : stale) {
        // Reset for each id, so that EINVAL must come from this very call.
        errno = 0;
        ASSERT_EQ(-1, arm(id, 1)) << id;
        ASSERT_EQ(EINVAL, errno);
        ASSERT_EQ(-1, vornTimerDelete(id));
    }
    // A stale id that was accepted would have armed something for 1 ns, which is long past after 5
    // ms.
    fence(5 * kMs);
    EXPECT_EQ(0u, rec_.count(1));
    EXPECT_EQ(0u, rec_.count(2)) << "a stale id armed the live timer";
    EXPECT_EQ(0, arm(liveId, 1));
    EXPECT_TRUE(rec_.waitFor(2));
}

TEST(TimerArgsTest, BadArgumentsFailWithEinval)
{
    errno = 0;
    EXPECT_EQ(-1, vornTimerCreate(nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
    int id = vornTimerCreate([](int, void *) {}, nullptr);
    ASSERT_GE(id, 0);
    VornTimerSpec spec = {kMs, 0};
    // The last entry flips one high bit of a valid id and keeps the low bits, which catches a
    // lookup that compares only part of the id.
    const int badIds[] = {-1, INT_MIN, INT_MAX, id ^ (1 << 30)};
    for (int bad : badIds) {
        errno = 0;
        EXPECT_EQ(-1, vornTimerSet(bad, 0, &spec, nullptr)) << bad;
        EXPECT_EQ(EINVAL, errno) << bad;
        EXPECT_EQ(-1, vornTimerDelete(bad)) << bad;
    }
    errno = 0;
    // The id is valid here, so the null record is the sole reason to refuse.
    EXPECT_EQ(-1, vornTimerSet(id, 0, nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
    // Success also shows that the bad ids above did not delete this timer.
    EXPECT_EQ(0, vornTimerDelete(id));
}

// The plug-in's situation: a callback blocks on the gateway lock that the
// deleting thread holds. Set and delete must return at once, and the drain
// idiom (a fresh timer with the shortest expiry) must wait for the blocked
// callback to have returned.
TEST_F(TimerTest, DeleteDoesNotWaitForARunningCallbackAndTheDrainDoes)
{
    VornMutex gwLock;
    ASSERT_EQ(0, vornMutexInitX(&gwLock, 1));
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    Probe blocked;
    // Runs on the callback's thread and can't get past the lock until the test has released both
    // levels.
    blocked.action = [&](Probe &) {
        entered = true;
        vornMutexLock(&gwLock);
        vornMutexUnlock(&gwLock);
        std::this_thread::sleep_for(20ms); // make a too-early drain visible
        returned = true;
    };
    int blockedId = makeTimer(blocked, 1);
    Probe other;
    int otherId = makeTimer(other, 2);

    ASSERT_EQ(0, vornMutexLock(&gwLock));
    ASSERT_EQ(0, vornMutexLock(&gwLock));
    ASSERT_EQ(0, arm(blockedId, 1));
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // Waits until the callback is really running; otherwise the disarm below might just cancel it
    // and the test would show nothing.
    while (!entered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
    // Each of these would deadlock if it waited for the callback.
    EXPECT_EQ(0, disarm(blockedId));
    EXPECT_EQ(0, arm(otherId, 10000 * kMs));
    EXPECT_EQ(0, disarm(otherId));
    EXPECT_EQ(0, vornTimerDelete(blockedId));
    EXPECT_EQ(0, vornTimerDelete(otherId));
    Probe drain;
    std::atomic<bool> blockedDoneAtDrain{false};
    // Takes the value at the moment the drain runs. Reading `returned` after the wait could give
    // true even for a drain that came too early.
    drain.action = [&](Probe &) { blockedDoneAtDrain = returned.load(); };
    int drainId = makeTimer(drain, 3);
    ASSERT_EQ(0, arm(drainId, 1));
    // The test still holds the lock, so the callback can't have finished, although its timer is
    // already deleted.
    EXPECT_FALSE(returned);
    ASSERT_EQ(0, vornMutexUnlock(&gwLock));
    ASSERT_EQ(0, vornMutexUnlock(&gwLock));

    ASSERT_TRUE(rec_.waitFor(3));
    EXPECT_TRUE(blockedDoneAtDrain) << "drain ran before the running callback returned";
    EXPECT_EQ(0u, rec_.count(2));
    // Succeeds because the callback has released the lock: the drain ran after it returned.
    ASSERT_EQ(0, vornMutexDestroy(&gwLock));
}

TEST_F(TimerTest, HoldsTheGatewayMaximumOfLiveTimers)
{
    // 20 gateways x 512 handles x 2 timers + one per gateway, with margin.
    constexpr int kTimers = 40000;
    constexpr int kArmed = 1000;
    Probe p;
    p.rec = &rec_;
    p.tag = 1;
    std::vector<int> ids;
    ids.reserve(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        int id = vornTimerCreate(probeCallback, &p);
        ASSERT_GE(id, 0) << "timer " << i << " errno " << errno;
        ids.push_back(id);
    }
    // A set drops duplicates, so equal sizes mean that the ids are distinct.
    EXPECT_EQ(size_t(kTimers), std::set<int>(ids.begin(), ids.end()).size());
    // Arms one timer in 40, spread over the whole range: ids[0], ids[40], up to ids[39960]. Their
    // delays grow by 1 us, from 1 ms to 1.999 ms.
    for (int i = 0; i < kArmed; ++i)
        ASSERT_EQ(0, arm(ids[size_t(i) * (kTimers / kArmed)], 1 * kMs + uint64_t(i) * 1000));
    // The timers share one probe and so one tag, which makes this a wait for the total of 1000
    // runs.
    EXPECT_TRUE(rec_.waitFor(1, kArmed));
    for (int id : ids)
        ASSERT_EQ(0, vornTimerDelete(id));
    fence(1);
    EXPECT_EQ(size_t(kArmed), rec_.count(1));
}

TEST_F(TimerTest, ArmAndDisarmAreCheapWithManyTimersArmed)
{
    constexpr int kBackground = 20000;
    constexpr int kPairs = 200000;
    Probe p;
    p.rec = &rec_;
    p.tag = 1;
    std::vector<int> background;
    for (int i = 0; i < kBackground; ++i) {
        int id = vornTimerCreate(probeCallback, &p);
        ASSERT_GE(id, 0);
        background.push_back(id);
        // An hour away, so the background timers stay armed throughout the measurement.
        ASSERT_EQ(0, arm(id, 3600000 * kMs + uint64_t(i)));
    }
    Probe hot;
    int hotId = makeTimer(hot, 2);
    uint64_t t0 = now();
    for (int i = 0; i < kPairs; ++i) {
        // The delays go from 1000 to 1976 ms and start over, so each arm is undone long before it
        // is due.
        arm(hotId, 1000 * kMs + uint64_t(i % 977) * kMs); // lands amid the others
        disarm(hotId);
    }
    // Each pair is two calls, 400000 in all. The cost of the loop itself is included.
    double perCall = double(now() - t0) / (2.0 * kPairs);
    for (int id : background)
        vornTimerDelete(id);
    std::printf("vornTimerSet: %.0f ns per call with %d timers armed\n", perCall, kBackground);
    // At most 1 us per call, or 20 us under a sanitizer, whose checks slow each call down.
    EXPECT_LT(perCall, kSanitized ? 20000.0 : 1000.0);
    EXPECT_EQ(0u, rec_.count(2));
}

} // namespace
