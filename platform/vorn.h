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

/* Thread attributes: priority class, flags and stack size (a hint in bytes;
 * never below what a thread needs), then the name shown by debuggers (at
 * most 15 characters are kept). Priority and flags are currently ignored. */
typedef struct ThreadAttr {
    uint32_t priority;
    uint32_t flags;
    uint32_t stackSize;
    char name[20];
} ThreadAttr;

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

/* Mutex and condition operations return 0 or an errno value: EPERM for an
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

/* 0, or -1 with errno. */
VORN_API int vornThreadCreate(VornThreadId *id, const ThreadAttr *attr,
                              VornThreadFunc fn, void *arg);

/* Timers are one-shot (repeat is honoured but the plug-in never uses it).
 * Callbacks run one at a time, in expiry order, on the library's own timer
 * thread.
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

/* Both return 0 (-1 with EINVAL for a null pointer). A sleep interrupted by
 * a signal resumes until its full time has passed. */
VORN_API int vornSleep(const uint64_t *ns);
VORN_API int vornTimeGet(uint64_t *ns); /* monotonic */

#ifdef __cplusplus
}
#endif

#endif
