/* Portability library: locks, conditions, threads, one-shot timers, sleep,
 * clock and version information. The plug-in imports every operation from
 * libvorn.so.2; a real platform library can be swapped in at that seam. */
#ifndef VORN_H
#define VORN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_API __attribute__((visibility("default")))

/* Opaque storage, large enough for the POSIX objects behind them.
 * 16-byte aligned; written as an attribute because C's _Alignas is not C++. */
typedef struct VornMutex {
    unsigned char opaque[64] __attribute__((aligned(16)));
} VornMutex;

typedef struct VornCond {
    unsigned char opaque[64] __attribute__((aligned(16)));
} VornCond;

typedef uint64_t VornThreadId;

/* Thread attributes: priority, flags and stack size (a hint in bytes; never
 * below what a thread needs), then the name shown by debuggers (at most 15
 * characters are kept). The flags' low bits choose the scheduling policy; a
 * thread never inherits its creator's.
 *  - VORN_THREAD_NORMAL: the time-sharing policy. `priority` is a class:
 *    VORN_PRIORITY_NORMAL (9) runs at nice 0, each class above it one nice
 *    level lower (more CPU), each below it one higher; clamped to the
 *    kernel's range, and to the lowest level the process may set (without
 *    the privilege, its creator's own), so a normal thread always starts.
 *  - VORN_THREAD_FIFO, VORN_THREAD_RR: real-time, `priority` 1..99 (EINVAL
 *    outside); EPERM without the privilege. */
typedef struct ThreadAttr {
    uint32_t priority;
    uint32_t flags;
    uint32_t stackSize;
    char name[20];
} ThreadAttr;

#define VORN_THREAD_NORMAL 0u
#define VORN_THREAD_FIFO 1u
#define VORN_THREAD_RR 2u
#define VORN_THREAD_POLICY 3u /* mask of the policy bits in flags */
#define VORN_PRIORITY_NORMAL 9u

/* CPUs 0..1023, bit n of word n/64 for CPU n. All zero means the CPU set the
 * process's main thread had when this library was loaded. */
typedef struct VornCpuSet {
    uint64_t bits[16];
} VornCpuSet;

/* First expiry and repeat in nanoseconds; both 0 disarms. */
typedef struct VornTimerSpec {
    uint64_t first;
    uint64_t repeat;
} VornTimerSpec;

/* The first argument is the timer id; callers may ignore it. */
typedef void (*VornTimerCallback)(int timerId, void *arg);
typedef int (*VornThreadFunc)(void *arg);

/* 80-byte information record; begins with the 16-bit version. */
#define VORN_INFO_SIZE 80
#define VORN_VERSION 0x2400

/* Fills min(size, 80) bytes and returns that count. Test hooks (for load
 * tests in child processes): VORN_TEST_VERSION replaces the version,
 * VORN_TEST_INFO_SIZE the returned count; both are read at every call. */
VORN_API int vornInfo(void *record, int size);

/* Mutexes inherit priority where the system offers it (a thread that holds
 * one runs at the priority of the highest waiter).
 *
 * Mutex and condition operations return 0 or an errno value: EPERM for an
 * unlock or wait by a thread that does not own the mutex, EDEADLK for a
 * non-recursive mutex locked again by its owner, EBUSY for destroying a held
 * mutex. A wait on a recursive mutex releases every level and restores them. */
VORN_API int vornMutexInitX(VornMutex *m, int recursive);
VORN_API int vornMutexLock(VornMutex *m);
VORN_API int vornMutexUnlock(VornMutex *m);
VORN_API int vornMutexDestroy(VornMutex *m);

VORN_API int vornCondInit(VornCond *c);
VORN_API int vornCondSignal(VornCond *c);
VORN_API int vornCondWait(VornCond *c, VornMutex *m);
VORN_API int vornCondDestroy(VornCond *c);

/* 0, or -1 with errno. The thread runs on the CPU set the process had at
 * load, whatever its creator's, with the attribute's policy and priority. */
VORN_API int vornThreadCreate(VornThreadId *id, const ThreadAttr *attr,
                              VornThreadFunc fn, void *arg);

/* Extensions of this library (the plug-in finds them weakly and does
 * without them on a platform library that lacks them).
 *
 * vornThreadCreateOn: vornThreadCreate on a CPU set (null or all zero: the
 * set at load). EINVAL for a set with no CPU this process may use. */
VORN_API int vornThreadCreateOn(VornThreadId *id, const ThreadAttr *attr,
                                const VornCpuSet *cpus, VornThreadFunc fn, void *arg);

/* Timers are one-shot (repeat is honoured but the plug-in never uses it).
 * Callbacks run one at a time, in expiry order, on the library's own timer
 * thread (their queue's: below).
 *
 * The rule for timers and locks, for the whole plug-in: a timer is never set
 * or disarmed while `lock` or `replyLock` of a gateway is held, because the
 * callbacks take those locks; the caller releases the lock, sets the timer
 * and takes the lock again. Deletes happen under `lock`. This implementation
 * would allow more (vornTimerSet and vornTimerDelete never wait for a running
 * callback and hold no lock of their own while one runs), but the plug-in is
 * written against the host maker's library, which promises only what this
 * rule needs. A callback may fire after a disarm that raced with it; every
 * callback therefore checks that the wait it ends is still the current one. */
VORN_API int vornTimerCreate(VornTimerCallback cb, void *arg); /* id or -1 */
VORN_API int vornTimerSet(int id, int flags, const VornTimerSpec *spec,
                          VornTimerSpec *old);
VORN_API int vornTimerDelete(int id);

/* Timer queues (extensions). A queue is a timer thread of its own with its
 * own heap: its callbacks run one at a time in expiry order, and no callback
 * of another queue ever waits behind them. vornTimerCreate uses queue 0, the
 * library's default, which runs on the CPU set at load with the normal
 * policy. A queue's thread lives for the life of the process; at most 31
 * queues besides the default exist at once.
 *  - vornTimerQueueCreate: a new queue whose thread has the given attributes
 *    and CPU set (as vornThreadCreateOn); its id (> 0), or -1 with errno.
 *  - vornTimerQueuePlace: gives a queue's thread other attributes and CPUs;
 *    0 or an errno value (EPERM, EINVAL), and then nothing changed.
 *  - vornTimerQueueRelease: the caller is done with the queue (its timers
 *    deleted); a later vornTimerQueueCreate may hand it out again, placed
 *    anew, instead of starting another thread. 0 or EINVAL (queue 0, or not
 *    a queue in use).
 *  - vornTimerCreateOn: vornTimerCreate on a queue. */
VORN_API int vornTimerQueueCreate(const ThreadAttr *attr, const VornCpuSet *cpus);
VORN_API int vornTimerQueueRelease(int queue);
VORN_API int vornTimerQueuePlace(int queue, const ThreadAttr *attr, const VornCpuSet *cpus);
VORN_API int vornTimerCreateOn(int queue, VornTimerCallback cb, void *arg);

/* Both return 0 (-1 with EINVAL for a null pointer). A sleep interrupted by
 * a signal resumes until its full time has passed. */
VORN_API int vornSleep(const uint64_t *ns);
VORN_API int vornTimeGet(uint64_t *ns); /* monotonic */

#ifdef __cplusplus
}
#endif

#endif
