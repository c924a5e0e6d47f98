/* Sleep and monotonic clock. */
#include "platform/vorn.h"
#include "platform/vorn_private.h"

#include <errno.h>
#include <time.h>

using namespace vorn_detail;

extern "C" {

/* Sleeps against an absolute monotonic deadline, so a signal (EINTR) only
 * resumes the wait and never shortens or stretches it. */
int vornSleep(const uint64_t *ns)
{
    if (ns == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct timespec deadline = toTimespec(addNs(monoNow(), *ns));
    int rc;
    do {
        rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    } while (rc == EINTR);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

int vornTimeGet(uint64_t *ns)
{
    if (ns == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *ns = monoNow();
    return 0;
}

} // extern "C"
