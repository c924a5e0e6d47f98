/* Threads: detached pthreads, never joined; callers watch them through their
 * own flags. The name is set by the new thread itself before it runs the
 * caller's function, so it is already visible in /proc/self/task/<tid>/comm,
 * gdb and top -H when the function starts.
 *
 * ThreadAttr: `stackSize` is a hint; the stack is never smaller than
 * kMinStack (kMinStackSanitized in sanitizer builds, whose instrumented
 * frames need far more), since 64 KiB is not enough for libc's name
 * resolution or for a sanitizer. `priority` and `flags` are ignored: the
 * threads run with the default scheduling policy. */
#include "platform/vorn.h"
#include "platform/vorn_private.h"

#include <errno.h>
#include <limits.h>
#include <new>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

namespace vorn_detail {
namespace {

constexpr size_t kMinStack = 256 * 1024;
constexpr size_t kMinStackSanitized = 1024 * 1024;
constexpr size_t kMaxNameLen = 15; /* the kernel's limit without the NUL */

struct ThreadStart {
    VornThreadFunc fn;
    void *arg;
    char name[kMaxNameLen + 1];
};

void *threadMain(void *p)
{
    ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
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

} // namespace
} // namespace vorn_detail

using namespace vorn_detail;

extern "C" int vornThreadCreate(VornThreadId *id, const ThreadAttr *attr,
                                VornThreadFunc fn, void *arg)
{
    if (fn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    ThreadStart *start = new (std::nothrow) ThreadStart;
    if (start == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    start->fn = fn;
    start->arg = arg;
    start->name[0] = '\0';
    if (attr != nullptr) {
        /* name[] need not be terminated; take at most what the kernel keeps. */
        size_t len = strnlen(attr->name, sizeof attr->name);
        if (len > kMaxNameLen)
            len = kMaxNameLen;
        memcpy(start->name, attr->name, len);
        start->name[len] = '\0';
    }

    pthread_attr_t pa;
    int rc = pthread_attr_init(&pa);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
        if (rc == 0)
            rc = pthread_attr_setstacksize(&pa, stackSizeFor(attr));
        pthread_t tid;
        if (rc == 0)
            rc = pthread_create(&tid, &pa, threadMain, start);
        if (rc == 0 && id != nullptr)
            *id = static_cast<VornThreadId>(tid);
        pthread_attr_destroy(&pa);
    }
    if (rc != 0) {
        delete start;
        errno = rc;
        return -1;
    }
    return 0;
}
