/* Threads: detached pthreads, never joined; callers watch them through their
 * own flags. The name is set by the new thread itself before it runs the
 * caller's function, so it is already visible in /proc/self/task/<tid>/comm,
 * gdb and top -H when the function starts.
 *
 * Placement is explicit, never inherited from the creator: a thread made
 * from a pinned real-time control loop would otherwise take that loop's
 * core and policy. The policy and real-time priority and the CPU set are
 * pthread attributes, so the thread never runs a single instruction
 * elsewhere; the nice level of the normal policy has no attribute and is
 * set by the thread itself first thing, to the level the creator found
 * the process may set.
 *
 * ThreadAttr: `stackSize` is a hint; the stack is never smaller than
 * kMinStack (kMinStackSanitized in sanitizer builds, whose instrumented
 * frames need far more), since 64 KiB is not enough for libc's name
 * resolution or for a sanitizer. */
#include "platform/vorn.h"
#include "platform/vorn_private.h"

#include <errno.h>
#include <limits.h>
#include <linux/capability.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorn_detail {
namespace {

constexpr size_t kMinStack = 256 * 1024;
constexpr size_t kMinStackSanitized = 1024 * 1024;
constexpr size_t kMaxNameLen = 15; /* the kernel's limit without the NUL */
constexpr int kNiceMin = -20;
constexpr int kNiceMax = 19;

static_assert(sizeof(VornCpuSet) * 8 == CPU_SETSIZE, "VornCpuSet covers cpu_set_t");

/* The main thread's CPU set when the library was loaded. */
cpu_set_t gLoadCpus;

__attribute__((constructor)) void noteLoadCpus()
{
    if (sched_getaffinity(getpid(), sizeof gLoadCpus, &gLoadCpus) != 0 &&
        sched_getaffinity(0, sizeof gLoadCpus, &gLoadCpus) != 0) {
        CPU_ZERO(&gLoadCpus);
        long n = sysconf(_SC_NPROCESSORS_CONF);
        for (long i = 0; i < n && i < CPU_SETSIZE; ++i)
            CPU_SET(static_cast<int>(i), &gLoadCpus);
    }
}

struct ThreadStart {
    VornThreadFunc fn;
    void *arg;
    int nice; /* INT_MIN: the policy has none */
    char name[kMaxNameLen + 1];
};

void *threadMain(void *p)
{
    ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    if (start.nice != INT_MIN)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), start.nice);
    if (start.name[0] != '\0')
        pthread_setname_np(pthread_self(), start.name);
    start.fn(start.arg);
    return nullptr;
}

size_t stackSizeFor(const ThreadAttr *attr)
{
    size_t size = VORN_SANITIZED ? kMinStackSanitized : kMinStack;
    if (attr != nullptr && attr->stackSize > size)
        size = attr->stackSize;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        size = (size + static_cast<size_t>(page) - 1) & ~(static_cast<size_t>(page) - 1);
    return size;
}

bool haveCapSysNice()
{
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

int niceOf(const ThreadAttr *attr)
{
    uint32_t cls = attr != nullptr ? attr->priority : 0;
    if (cls == 0)
        return 0; /* an attribute left zero: the normal class */
    int64_t nice = static_cast<int64_t>(VORN_PRIORITY_NORMAL) - static_cast<int64_t>(cls);
    return nice < kNiceMin ? kNiceMin : nice > kNiceMax ? kNiceMax : static_cast<int>(nice);
}

/* The lowest nice level this thread may give a thread of its process: any
 * with the capability, else down to RLIMIT_NICE's or to its own level,
 * whichever is lower. */
int niceFloor()
{
    if (haveCapSysNice())
        return kNiceMin;
    struct rlimit rl;
    int floor = kNiceMax + 1;
    if (getrlimit(RLIMIT_NICE, &rl) == 0) {
        if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= 40)
            return kNiceMin;
        floor = 20 - static_cast<int>(rl.rlim_cur);
    }
    errno = 0;
    int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (errno == 0 && own < floor)
        floor = own;
    return floor;
}

/* The nice level the normal policy's class gives, raised to what the
 * process may set: a thread never fails to start for want of privilege to
 * run nicer than its creator. */
int allowedNice(const ThreadAttr *attr)
{
    int nice = niceOf(attr);
    int floor = niceFloor();
    return nice < floor ? floor : nice;
}

int cpuSetOf(const VornCpuSet *cpus, cpu_set_t *out)
{
    CPU_ZERO(out);
    bool any = false;
    if (cpus != nullptr) {
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (cpus->bits[i / 64] & (uint64_t{1} << (i % 64))) {
                CPU_SET(i, out);
                any = true;
            }
        }
    }
    if (!any)
        *out = gLoadCpus;
    return 0;
}

int schedOf(const ThreadAttr *attr, int *policy, struct sched_param *param)
{
    uint32_t kind = attr != nullptr ? (attr->flags & VORN_THREAD_POLICY) : VORN_THREAD_NORMAL;
    param->sched_priority = 0;
    switch (kind) {
    case VORN_THREAD_NORMAL:
        *policy = SCHED_OTHER;
        return 0;
    case VORN_THREAD_FIFO:
    case VORN_THREAD_RR:
        *policy = kind == VORN_THREAD_FIFO ? SCHED_FIFO : SCHED_RR;
        if (attr->priority < 1 || attr->priority > 99)
            return EINVAL;
        param->sched_priority = static_cast<int>(attr->priority);
        return 0;
    default:
        return EINVAL;
    }
}

} // namespace

int placeRunningThread(pthread_t t, pid_t tid, const ThreadAttr *attr, const VornCpuSet *cpus)
{
    int policy;
    struct sched_param param;
    int rc = schedOf(attr, &policy, &param);
    if (rc != 0)
        return rc;
    int nice = policy == SCHED_OTHER ? allowedNice(attr) : 0;
    cpu_set_t set;
    cpuSetOf(cpus, &set);
    int oldPolicy;
    struct sched_param oldParam;
    cpu_set_t oldSet;
    if (pthread_getschedparam(t, &oldPolicy, &oldParam) != 0 ||
        pthread_getaffinity_np(t, sizeof oldSet, &oldSet) != 0)
        return ESRCH;
    rc = pthread_setaffinity_np(t, sizeof set, &set);
    if (rc != 0)
        return rc;
    rc = pthread_setschedparam(t, policy, &param);
    if (rc != 0) {
        pthread_setaffinity_np(t, sizeof oldSet, &oldSet);
        return rc;
    }
    if (policy == SCHED_OTHER && tid > 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    return 0;
}

int createThread(pthread_t *out, const ThreadAttr *attr, const VornCpuSet *cpus,
                 VornThreadFunc fn, void *arg)
{
    if (fn == nullptr)
        return EINVAL;
    int policy;
    struct sched_param param;
    int rc = schedOf(attr, &policy, &param);
    if (rc != 0)
        return rc;
    int nice = policy == SCHED_OTHER ? allowedNice(attr) : INT_MIN;
    ThreadStart *start = new (std::nothrow) ThreadStart;
    if (start == nullptr)
        return ENOMEM;
    start->fn = fn;
    start->arg = arg;
    start->nice = nice;
    start->name[0] = '\0';
    if (attr != nullptr) {
        /* name[] need not be terminated; take at most what the kernel keeps. */
        size_t len = strnlen(attr->name, sizeof attr->name);
        if (len > kMaxNameLen)
            len = kMaxNameLen;
        memcpy(start->name, attr->name, len);
        start->name[len] = '\0';
    }
    cpu_set_t set;
    cpuSetOf(cpus, &set);

    pthread_attr_t pa;
    rc = pthread_attr_init(&pa);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
        if (rc == 0)
            rc = pthread_attr_setstacksize(&pa, stackSizeFor(attr));
        if (rc == 0)
            rc = pthread_attr_setinheritsched(&pa, PTHREAD_EXPLICIT_SCHED);
        if (rc == 0)
            rc = pthread_attr_setschedpolicy(&pa, policy);
        if (rc == 0)
            rc = pthread_attr_setschedparam(&pa, &param);
        if (rc == 0)
            rc = pthread_attr_setaffinity_np(&pa, sizeof set, &set);
        if (rc == 0)
            rc = pthread_create(out, &pa, threadMain, start);
        pthread_attr_destroy(&pa);
    }
    if (rc != 0)
        delete start;
    return rc;
}

} // namespace vorn_detail

using namespace vorn_detail;

extern "C" int vornThreadCreateOn(VornThreadId *id, const ThreadAttr *attr,
                                  const VornCpuSet *cpus, VornThreadFunc fn, void *arg)
{
    pthread_t tid;
    int rc = createThread(&tid, attr, cpus, fn, arg);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (id != nullptr)
        *id = static_cast<VornThreadId>(tid);
    return 0;
}

extern "C" int vornThreadCreate(VornThreadId *id, const ThreadAttr *attr,
                                VornThreadFunc fn, void *arg)
{
    return vornThreadCreateOn(id, attr, nullptr, fn, arg);
}
