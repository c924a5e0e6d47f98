// Thread creation: the name shows in /proc, the stack is never below what a
// thread needs, and failures come back as -1 with errno.
#include "platform/vorn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <errno.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What a started thread saw of itself, handed back to the test.
struct Observed {
    // Guards the fields below while the thread is still reporting.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string comm;
    size_t stackSize = 0;
    void *arg = nullptr;

    // Gives up after 10 s and returns false. Testing `done` under the lock means a report made
    // before the wait began is not missed. After true, the thread writes no more fields, so the
    // test reads them without the lock.
    bool waitDone()
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, 10s, [this] { return done; });
    }
};

int observe(void *p)
{
    auto *o = static_cast<Observed *>(p);
    std::string comm;
    // Read through the thread's own id, because /proc/self/comm would give the main thread's name.
    std::ifstream f("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::getline(f, comm);
    size_t stack = 0;
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the size is the one in effect and not the
    // one requested. If this fails, the size stays 0 and the stack test fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    std::lock_guard<std::mutex> lk(o->m);
    o->comm = comm;
    o->stackSize = stack;
    o->arg = p;
    o->done = true;
    // Notified with the lock held: waitDone can't return before the lock is released, so the test
    // can't destroy `o` during this call.
    o->cv.notify_all();
    return 0;
}

// Copies nameLen raw bytes and adds no NUL of its own. nameLen must not exceed the size of the
// name field or of the text with its NUL.
ThreadAttr makeAttr(const char *name, size_t nameLen, uint32_t stack)
{
    ThreadAttr attr;
    attr.priority = 9;
    attr.flags = 0;
    attr.stackSize = stack;
    std::memset(attr.name, 0, sizeof attr.name);
    std::memcpy(attr.name, name, nameLen);
    return attr;
}

struct NameCase {
    const char *given;
    size_t len; // bytes copied into name[20], NUL not necessarily included
    // Linux keeps 15 characters and a NUL, so the 20-byte name comes back as "abcdefghijklmno".
    const char *expected;
};

class ThreadNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadNameTest, ThreadSeesItsNameInProc)
{
    const NameCase &c = GetParam();
    Observed o;
    ThreadAttr attr = makeAttr(c.given, c.len, 65536);
    VornThreadId id = 0;
    ASSERT_EQ(0, vornThreadCreate(&id, &attr, observe, &o));
    ASSERT_TRUE(o.waitDone());
    EXPECT_EQ(c.expected, o.comm);
    EXPECT_EQ(&o, o.arg);
    // `id` started at 0, so this shows that the call stored something.
    EXPECT_NE(0u, id);
}

INSTANTIATE_TEST_SUITE_P(Names, ThreadNameTest,
                         ::testing::Values(NameCase{"rxThrd", 7, "rxThrd"},
                                           NameCase{"kpAlvThrd", 10, "kpAlvThrd"},
                                           NameCase{"exactly15chars!", 16, "exactly15chars!"},
                                           // 20 bytes, no terminating NUL
                                           NameCase{"abcdefghijklmnopqrst", 20, "abcdefghijklmno"}));

class ThreadStackTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ThreadStackTest, StackIsAtLeastTheHintAndAtLeast256KiB)
{
    const uint32_t hint = GetParam();
    Observed o;
    ThreadAttr attr = makeAttr("stk", 4, hint);
    VornThreadId id;
    ASSERT_EQ(0, vornThreadCreate(&id, &attr, observe, &o));
    ASSERT_TRUE(o.waitDone());
    EXPECT_GE(o.stackSize, size_t{256 * 1024});
    EXPECT_GE(o.stackSize, size_t{hint});
}

// 0 and 65536 lie below the 262144-byte floor and must be raised; 300000 and 4 MiB lie above it
// and must be met.
INSTANTIATE_TEST_SUITE_P(Hints, ThreadStackTest,
                         ::testing::Values(0u, 65536u, 300000u, 4u * 1024 * 1024));

TEST(ThreadCreateTest, NullFunctionFailsWithEinval)
{
    ThreadAttr attr = makeAttr("x", 2, 65536);
    VornThreadId id;
    errno = 0;
    EXPECT_EQ(-1, vornThreadCreate(&id, &attr, nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
}

// Runs in a child: caps the address space just above what is mapped now, so
// that a 512 MiB stack cannot be had, and exits 0 if the create reports it.
void createWithoutAddressSpace()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    // The first field of statm is the total mapped size, counted in pages.
    statm >> pages;
    rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // 64 MiB of headroom lets small allocations go on working but is far below the 512 MiB stack.
    struct rlimit lim = {mapped + (64u << 20), mapped + (64u << 20)};
    // Code 10 means the limit could not be set, 11 that the create gave the wrong result.
    if (setrlimit(RLIMIT_AS, &lim) != 0)
        _exit(10);
    ThreadAttr attr = makeAttr("big", 4, 512u << 20);
    Observed o;
    VornThreadId id;
    errno = 0;
    int rc = vornThreadCreate(&id, &attr, observe, &o);
    _exit(rc == -1 && (errno == EAGAIN || errno == ENOMEM) ? 0 : 11);
}

TEST(ThreadCreateTest, FailsWithErrnoWhenNoStackCanBeMapped)
{
    // This style runs the binary afresh for the child. The address space limit ends with that
    // child and doesn't reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createWithoutAddressSpace(), ::testing::ExitedWithCode(0), "");
}

} // namespace
