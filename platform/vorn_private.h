/* Helpers shared by the files of libvorn; nothing here is exported. */
#ifndef VORN_PRIVATE_H
#define VORN_PRIVATE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "platform/vorn.h"

namespace vorn_detail {

constexpr uint64_t kNsPerSec = 1000000000ull;

/* Every clock reading of the library, including the timer thread's waits,
 * comes from CLOCK_MONOTONIC so that setting the wall clock moves nothing. */
inline uint64_t monoNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec +
           static_cast<uint64_t>(ts.tv_nsec);
}

inline struct timespec toTimespec(uint64_t ns)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSec);
    return ts;
}

/* Saturating add for absolute deadlines: a huge relative time must not wrap
 * into the past and fire at once. */
inline uint64_t addNs(uint64_t a, uint64_t b)
{
    return (b > UINT64_MAX - a) ? UINT64_MAX : a + b;
}

/* Sanitizer builds need bigger thread stacks (instrumented frames, redzones). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_SANITIZED 1
#endif
#endif
#ifndef VORN_SANITIZED
#define VORN_SANITIZED 0
#endif

/* Threads (thread.cpp). createThread and placeRunningThread answer 0 or an
 * errno value; the attributes and CPU set mean what vornThreadCreateOn says.
 * placeRunningThread changes nothing when it fails; the nice level needs the
 * thread's kernel id (0: not known, left alone). */
int createThread(pthread_t *out, const ThreadAttr *attr, const VornCpuSet *cpus,
                 VornThreadFunc fn, void *arg);
int placeRunningThread(pthread_t t, pid_t tid, const ThreadAttr *attr, const VornCpuSet *cpus);

} // namespace vorn_detail

#endif
