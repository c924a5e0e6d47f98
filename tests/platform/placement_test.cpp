// Placement of libvorn's threads: the policy, priority and CPU set a thread
// runs with are the attribute's, never its creator's; the same holds for a
// timer queue's thread, also when it is placed again; a real-time waiter
// lends its priority to a mutex's holder. Rows that need real-time
// privilege or a second core are skipped with the reason.
#include "platform/vorn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

long gettid_() { return syscall(SYS_gettid); }

// How a thread runs, as the kernel reports it.
struct Placement {
    int policy = -1;
    int rtPriority = -1;
    int nice = 99;
    cpu_set_t cpus;
};

Placement placementOf(long tid)
{
    Placement p;
    CPU_ZERO(&p.cpus);
    p.policy = sched_getscheduler(pid_t(tid));
    sched_param sp{};
    if (sched_getparam(pid_t(tid), &sp) == 0)
        p.rtPriority = sp.sched_priority;
    errno = 0;
    int n = getpriority(PRIO_PROCESS, id_t(tid));
    if (errno == 0)
        p.nice = n;
    sched_getaffinity(pid_t(tid), sizeof p.cpus, &p.cpus);
    return p;
}

bool realTimeAllowed(std::string *why)
{
    sched_param sp{};
    sp.sched_priority = 1;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&a, SCHED_FIFO);
    pthread_attr_setschedparam(&a, &sp);
    pthread_t t;
    int rc = pthread_create(&t, &a, [](void *) -> void * { return nullptr; }, nullptr);
    pthread_attr_destroy(&a);
    if (rc != 0) {
        *why = std::string("SCHED_FIFO is not permitted here: ") + strerror(rc);
        return false;
    }
    pthread_join(t, nullptr);
    return true;
}

std::vector<int> allowedCpus()
{
    cpu_set_t s;
    std::vector<int> v;
    if (sched_getaffinity(0, sizeof s, &s) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &s))
                v.push_back(i);
    return v;
}

VornCpuSet only(int cpu)
{
    VornCpuSet s{};
    s.bits[cpu / 64] |= uint64_t{1} << (cpu % 64);
    return s;
}

// The thread a test starts reports its kernel id and waits to be let go.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    long tid = 0;
    bool go = false;
    bool left = false; // the thread touches nothing of this after it
};

int reportAndWait(void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    std::unique_lock<std::mutex> lk(s->m);
    s->tid = gettid_();
    s->cv.notify_all();
    s->cv.wait_for(lk, 20s, [s] { return s->go; });
    s->left = true;
    s->cv.notify_all();
    return 0;
}

// Keeps the calling thread on one CPU and a real-time or nice setting for
// the scope, to show that nothing of it is inherited.
struct CreatorPinned {
    cpu_set_t old;
    bool ok = false;
    explicit CreatorPinned(int cpu)
    {
        sched_getaffinity(0, sizeof old, &old);
        cpu_set_t s;
        CPU_ZERO(&s);
        CPU_SET(cpu, &s);
        ok = sched_setaffinity(0, sizeof s, &s) == 0;
    }
    ~CreatorPinned() { sched_setaffinity(0, sizeof old, &old); }
};

struct ThreadRow {
    const char *name;
    uint32_t priority, flags;
    bool oneCpu;     // a CPU set of one CPU, else the set at load
    bool realTime;   // needs the privilege
    int policy, rtPriority, nice;
};

void PrintTo(const ThreadRow &r, std::ostream *os) { *os << r.name; }

class ThreadPlacement : public ::testing::TestWithParam<ThreadRow> {};

TEST_P(ThreadPlacement, RunsAsTheAttributeSaysWhateverItsCreator)
{
    const ThreadRow &r = GetParam();
    std::string why;
    if (r.realTime && !realTimeAllowed(&why))
        GTEST_SKIP() << why;
    auto cpus = allowedCpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "fewer than two usable cores";
    const int target = cpus.front(), creatorCpu = cpus.back();
    cpu_set_t loadSet;
    ASSERT_EQ(sched_getaffinity(getpid(), sizeof loadSet, &loadSet), 0);

    Seen seen;
    VornCpuSet set = only(target);
    ThreadAttr attr = {r.priority, r.flags, 65536, "placed"};
    {
        CreatorPinned pin(creatorCpu); // the creator's CPU must not carry over
        ASSERT_TRUE(pin.ok);
        VornThreadId id;
        ASSERT_EQ(vornThreadCreateOn(&id, &attr, r.oneCpu ? &set : nullptr, reportAndWait, &seen), 0)
            << strerror(errno);
    }
    long tid;
    {
        std::unique_lock<std::mutex> lk(seen.m);
        ASSERT_TRUE(seen.cv.wait_for(lk, 10s, [&] { return seen.tid != 0; }));
        tid = seen.tid;
    }
    Placement p = placementOf(tid);
    {
        std::lock_guard<std::mutex> lk(seen.m);
        seen.go = true;
        seen.cv.notify_all();
    }
    EXPECT_EQ(p.policy, r.policy);
    EXPECT_EQ(p.rtPriority, r.rtPriority);
    if (r.policy == SCHED_OTHER) {
        EXPECT_EQ(p.nice, r.nice);
    }
    if (r.oneCpu) {
        EXPECT_EQ(CPU_COUNT(&p.cpus), 1);
        EXPECT_TRUE(CPU_ISSET(target, &p.cpus));
    } else {
        EXPECT_TRUE(CPU_EQUAL(&p.cpus, &loadSet)) << "not the CPU set the process had at load";
    }
    std::unique_lock<std::mutex> lk(seen.m);
    EXPECT_TRUE(seen.cv.wait_for(lk, 20s, [&] { return seen.left; })); // before seen goes
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadPlacement,
    ::testing::Values(
        ThreadRow{"normal_class_9_nice_0_at_load_set", 9, VORN_THREAD_NORMAL, false, false, SCHED_OTHER, 0, 0},
        ThreadRow{"attribute_left_zero_is_class_9", 0, VORN_THREAD_NORMAL, false, false, SCHED_OTHER, 0, 0},
        ThreadRow{"normal_class_4_is_nice_5", 4, VORN_THREAD_NORMAL, true, false, SCHED_OTHER, 0, 5},
        ThreadRow{"fifo_30_on_one_cpu", 30, VORN_THREAD_FIFO, true, true, SCHED_FIFO, 30, 0},
        ThreadRow{"rr_5_at_load_set", 5, VORN_THREAD_RR, false, true, SCHED_RR, 5, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusedRow {
    const char *name;
    uint32_t priority, flags;
    int cpu; // -1: the set at load; else a CPU number
    int err;
};

void PrintTo(const RefusedRow &r, std::ostream *os) { *os << r.name; }

class RefusedPlacement : public ::testing::TestWithParam<RefusedRow> {};

int noop(void *) { return 0; }

TEST_P(RefusedPlacement, FailsWithErrnoAndStartsNothing)
{
    const RefusedRow &r = GetParam();
    ThreadAttr attr = {r.priority, r.flags, 65536, "refused"};
    VornCpuSet set{};
    if (r.cpu >= 0)
        set = only(r.cpu);
    VornThreadId id = 0;
    errno = 0;
    EXPECT_EQ(vornThreadCreateOn(&id, &attr, r.cpu >= 0 ? &set : nullptr, noop, nullptr), -1);
    EXPECT_EQ(errno, r.err);
    EXPECT_EQ(id, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPlacement,
    ::testing::Values(RefusedRow{"fifo_priority_0", 0, VORN_THREAD_FIFO, -1, EINVAL},
                      RefusedRow{"rr_priority_100", 100, VORN_THREAD_RR, -1, EINVAL},
                      RefusedRow{"unknown_policy_bits", 9, VORN_THREAD_POLICY, -1, EINVAL},
                      RefusedRow{"cpu_beyond_the_machine", 9, VORN_THREAD_NORMAL, 1023, EINVAL}),
    [](const auto &info) { return std::string(info.param.name); });

// A timer queue's thread takes its placement at creation and again when
// placed, and the callbacks run on it.
TEST(TimerQueuePlacement, CallbacksRunOnTheQueuesThreadWhereverItIsPlaced)
{
    auto cpus = allowedCpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "fewer than two usable cores";
    struct Fired {
        std::mutex m;
        std::condition_variable cv;
        long tid = 0;
        int cpu = -1;
    } fired;
    auto cb = [](int, void *arg) {
        auto *f = static_cast<Fired *>(arg);
        std::lock_guard<std::mutex> lk(f->m);
        f->tid = gettid_();
        f->cpu = sched_getcpu();
        f->cv.notify_all();
    };
    auto fireOnce = [&](int queue) {
        {
            std::lock_guard<std::mutex> lk(fired.m);
            fired.tid = 0;
        }
        int id = vornTimerCreateOn(queue, cb, &fired);
        EXPECT_GE(id, 0);
        VornTimerSpec spec = {1000, 0};
        vornTimerSet(id, 0, &spec, nullptr);
        std::unique_lock<std::mutex> lk(fired.m);
        EXPECT_TRUE(fired.cv.wait_for(lk, 10s, [&] { return fired.tid != 0; }));
        lk.unlock();
        vornTimerDelete(id);
    };
    ThreadAttr attr = {9, VORN_THREAD_NORMAL, 0, "queueTest"};
    VornCpuSet first = only(cpus.front()), second = only(cpus.back());
    int q;
    {
        CreatorPinned pin(cpus.back());
        ASSERT_TRUE(pin.ok);
        q = vornTimerQueueCreate(&attr, &first);
    }
    ASSERT_GT(q, 0) << strerror(errno);
    fireOnce(q);
    EXPECT_EQ(fired.cpu, cpus.front());
    Placement p = placementOf(fired.tid);
    EXPECT_EQ(CPU_COUNT(&p.cpus), 1);
    EXPECT_TRUE(CPU_ISSET(cpus.front(), &p.cpus));
    const long queueTid = fired.tid;

    ThreadAttr nicer = {4, VORN_THREAD_NORMAL, 0, ""};
    ASSERT_EQ(vornTimerQueuePlace(q, &nicer, &second), 0);
    fireOnce(q);
    EXPECT_EQ(fired.tid, queueTid) << "the same thread runs the queue";
    EXPECT_EQ(fired.cpu, cpus.back());
    EXPECT_EQ(placementOf(queueTid).nice, 5);

    // A refused placement changes nothing.
    ThreadAttr bad = {0, VORN_THREAD_FIFO, 0, ""};
    EXPECT_EQ(vornTimerQueuePlace(q, &bad, &first), EINVAL);
    p = placementOf(queueTid);
    EXPECT_TRUE(CPU_ISSET(cpus.back(), &p.cpus));
    EXPECT_EQ(CPU_COUNT(&p.cpus), 1);
    EXPECT_EQ(vornTimerQueuePlace(9999, &attr, nullptr), EINVAL);

    // Released, the queue is handed out again, with the new placement,
    // rather than another thread started; until then it is no one's.
    ASSERT_EQ(vornTimerQueueRelease(q), 0);
    EXPECT_EQ(vornTimerQueueRelease(q), EINVAL);
    EXPECT_EQ(vornTimerQueuePlace(q, &attr, &first), EINVAL);
    EXPECT_EQ(vornTimerQueueRelease(0), EINVAL);
    const int again = vornTimerQueueCreate(&attr, &first);
    EXPECT_EQ(again, q);
    fireOnce(again);
    EXPECT_EQ(fired.tid, queueTid);
    EXPECT_EQ(fired.cpu, cpus.front());
    EXPECT_EQ(placementOf(queueTid).nice, 0);
    EXPECT_EQ(vornTimerQueueRelease(again), 0);
}

// Priority inheritance: a mutex's holder at the normal policy runs at the
// priority of a SCHED_FIFO thread that waits for the mutex.
TEST(MutexInheritance, ARealTimeWaiterLendsItsPriorityToTheHolder)
{
    std::string why;
    if (!realTimeAllowed(&why))
        GTEST_SKIP() << why;
    VornMutex m;
    ASSERT_EQ(vornMutexInitX(&m, 1), 0);
    std::atomic<long> holderTid{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        vornMutexLock(&m);
        holderTid = gettid_();
        for (auto end = std::chrono::steady_clock::now() + 20s;
             !release && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
        vornMutexUnlock(&m);
    });
    while (holderTid == 0)
        std::this_thread::sleep_for(1ms);
    struct Waiter {
        VornMutex *m;
        std::atomic<bool> got{false};
    } w{&m};
    ThreadAttr fifo = {40, VORN_THREAD_FIFO, 0, "piWaiter"};
    ASSERT_EQ(vornThreadCreate(nullptr, &fifo,
                               [](void *a) {
                                   auto *w = static_cast<Waiter *>(a);
                                   vornMutexLock(w->m);
                                   vornMutexUnlock(w->m);
                                   w->got = true;
                                   return 0;
                               },
                               &w),
              0);
    // The holder's effective priority (field 18 of its stat): -41 once
    // boosted to real-time priority 40.
    auto effective = [&] {
        std::ifstream f("/proc/self/task/" + std::to_string(holderTid.load()) + "/stat");
        std::string line;
        std::getline(f, line);
        std::istringstream in(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 18; ++i)
            in >> field;
        return std::stoi(field);
    };
    int seen = 0;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        seen = effective();
        if (seen == -41)
            break;
        std::this_thread::sleep_for(1ms);
    }
    release = true;
    holder.join();
    EXPECT_EQ(seen, -41) << "the holder kept its own priority";
    for (auto end = std::chrono::steady_clock::now() + 10s; !w.got && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(w.got);
    EXPECT_EQ(vornMutexDestroy(&m), 0);
}

} // namespace
