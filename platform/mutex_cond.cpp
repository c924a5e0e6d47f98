/* Mutexes and condition variables.
 *
 * Recursion is done here rather than with PTHREAD_MUTEX_RECURSIVE because a
 * caller may wait on a condition while holding its mutex several times: a
 * recursive pthread mutex would be released only one level by
 * pthread_cond_wait and the waker could never take it. So a VornMutex is a
 * plain pthread mutex plus the owner's id and a recursion count; the wait
 * drops every level, and restores owner and count once it has the mutex back.
 *
 * Priority inheritance: the pthread mutex uses PTHREAD_PRIO_INHERIT where
 * the system has it, so that a real-time thread waiting for a lock lends its
 * priority to a holder that a busier task preempted, instead of waiting for
 * that task to end. Without it (ENOTSUP) the mutex is a plain one.
 *
 * No spin before the sleep: a bounded trylock spin (4 us, watching the
 * owner) was measured with unpaced transmission on a shared machine with
 * three times more runnable threads than CPUs, and it cost 10 to 25 % of
 * the rate (the spinners take CPU from the threads they wait for), so a
 * lock that finds the mutex held sleeps in the kernel at once.
 *
 * Locking rule: `count` is read and written only by the owner while it holds
 * `mtx`; `owner` is atomic because other threads read it to learn that they
 * are not the owner (a thread can only ever see its own id there if it put it
 * there itself). */
#include "platform/vorn.h"
#include "platform/vorn_private.h"

#include <atomic>
#include <errno.h>
#include <new>
#include <pthread.h>

namespace vorn_detail {
namespace {

struct RecMutex {
    pthread_mutex_t mtx;
    std::atomic<uint64_t> owner; /* 0: nobody */
    uint32_t count;
    uint32_t recursive;
};

struct Cond {
    pthread_cond_t cv;
};

static_assert(sizeof(RecMutex) <= sizeof(VornMutex::opaque), "VornMutex storage too small");
static_assert(alignof(RecMutex) <= alignof(VornMutex), "VornMutex storage misaligned");
static_assert(sizeof(Cond) <= sizeof(VornCond::opaque), "VornCond storage too small");
static_assert(alignof(Cond) <= alignof(VornCond), "VornCond storage misaligned");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "owner must be lock-free");

/* Ids are never reused, unlike pthread_t or tids, so a thread that ended
 * while holding a mutex can't be mistaken for a later one. */
std::atomic<uint64_t> nextThreadId{1};

int initMutex(pthread_mutex_t *mtx)
{
    pthread_mutexattr_t ma;
    int rc = pthread_mutexattr_init(&ma);
    if (rc != 0)
        return rc;
    bool inherit = pthread_mutexattr_setprotocol(&ma, PTHREAD_PRIO_INHERIT) == 0;
    rc = pthread_mutex_init(mtx, &ma);
    if (rc != 0 && inherit) /* the attribute was accepted but not the mutex */
        rc = pthread_mutex_init(mtx, nullptr);
    pthread_mutexattr_destroy(&ma);
    return rc;
}

/* The id lives in the static TLS block (initial-exec), not in TLS that a
 * library loaded at run time gets by default: dynamic TLS is allocated per
 * thread on first use and is reached only through the thread's DTV, which
 * LeakSanitizer does not scan reliably: a process that got this library
 * through the plug-in's dlopen crashed it at exit. Zero-initialised plain
 * __thread needs no guard word; the id is drawn on first use. */
__thread uint64_t tSelfId __attribute__((tls_model("initial-exec")));

uint64_t selfId()
{
    if (tSelfId == 0)
        tSelfId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return tSelfId;
}

RecMutex *asMutex(VornMutex *m)
{
    return std::launder(reinterpret_cast<RecMutex *>(m->opaque));
}

Cond *asCond(VornCond *c)
{
    return std::launder(reinterpret_cast<Cond *>(c->opaque));
}

} // namespace
} // namespace vorn_detail

using namespace vorn_detail;

extern "C" {

int vornMutexInitX(VornMutex *m, int recursive)
{
    if (m == nullptr)
        return EINVAL;
    RecMutex *rm = new (m->opaque) RecMutex;
    int rc = initMutex(&rm->mtx);
    if (rc != 0)
        return rc;
    rm->owner.store(0, std::memory_order_relaxed);
    rm->count = 0;
    rm->recursive = recursive ? 1 : 0;
    return 0;
}

int vornMutexLock(VornMutex *m)
{
    if (m == nullptr)
        return EINVAL;
    RecMutex *rm = asMutex(m);
    uint64_t me = selfId();
    if (rm->owner.load(std::memory_order_relaxed) == me) {
        if (!rm->recursive)
            return EDEADLK; /* a plain mutex taken twice would hang forever */
        ++rm->count;
        return 0;
    }
    int rc = pthread_mutex_lock(&rm->mtx);
    if (rc != 0)
        return rc;
    rm->owner.store(me, std::memory_order_relaxed);
    rm->count = 1;
    return 0;
}

int vornMutexUnlock(VornMutex *m)
{
    if (m == nullptr)
        return EINVAL;
    RecMutex *rm = asMutex(m);
    if (rm->owner.load(std::memory_order_relaxed) != selfId())
        return EPERM; /* refuse rather than release someone else's hold */
    if (--rm->count > 0)
        return 0;
    rm->owner.store(0, std::memory_order_relaxed);
    return pthread_mutex_unlock(&rm->mtx);
}

/* Not part of the platform library the plug-in is written against: the
 * plug-in's checked builds use it (weakly) to check that a lock is held. */
VORN_API int vornMutexHeld(const VornMutex *m);
int vornMutexHeld(const VornMutex *m)
{
    if (m == nullptr)
        return 0;
    const RecMutex *rm = reinterpret_cast<const RecMutex *>(m->opaque);
    return rm->owner.load(std::memory_order_relaxed) == selfId() ? 1 : 0;
}

int vornMutexDestroy(VornMutex *m)
{
    if (m == nullptr)
        return EINVAL;
    RecMutex *rm = asMutex(m);
    if (rm->owner.load(std::memory_order_relaxed) != 0)
        return EBUSY;
    int rc = pthread_mutex_destroy(&rm->mtx);
    if (rc == 0)
        rm->~RecMutex();
    return rc;
}

int vornCondInit(VornCond *c)
{
    if (c == nullptr)
        return EINVAL;
    Cond *cd = new (c->opaque) Cond;
    return pthread_cond_init(&cd->cv, nullptr);
}

int vornCondSignal(VornCond *c)
{
    if (c == nullptr)
        return EINVAL;
    return pthread_cond_signal(&asCond(c)->cv);
}

int vornCondWait(VornCond *c, VornMutex *m)
{
    if (c == nullptr || m == nullptr)
        return EINVAL;
    RecMutex *rm = asMutex(m);
    uint64_t me = selfId();
    if (rm->owner.load(std::memory_order_relaxed) != me)
        return EPERM;
    /* Give up every recursion level for the wait; the waker needs the mutex.
     * pthread_cond_wait is a cancellation point: a thread cancelled in it
     * (or leaving it through pthread_exit in a signal handler) gets the
     * mutex back and unwinds. Owner and count are restored on that way out
     * too, so that the caller's clean-up can release the mutex; otherwise it
     * stays locked, with no owner, for good. */
    struct Restore {
        RecMutex *rm;
        uint64_t me;
        uint32_t saved;
        ~Restore()
        {
            rm->owner.store(me, std::memory_order_relaxed);
            rm->count = saved;
        }
    } restore{rm, me, rm->count};
    rm->count = 0;
    rm->owner.store(0, std::memory_order_relaxed);
    /* pthread_cond_wait returns with the mutex held, even on error. */
    return pthread_cond_wait(&asCond(c)->cv, &rm->mtx);
}

int vornCondDestroy(VornCond *c)
{
    if (c == nullptr)
        return EINVAL;
    Cond *cd = asCond(c);
    int rc = pthread_cond_destroy(&cd->cv);
    if (rc == 0)
        cd->~Cond();
    return rc;
}

} // extern "C"
