// Checks of the core's invariants ("lock held", "only the receive thread",
// a transition that the life cycle allows). They run in debug builds and in
// the sanitizer builds (VEXO_CHECKED) and cost nothing in a release build.
// A failed check prints where and aborts: it is a bug of the plug-in, never
// a condition a caller or a gateway can cause.
#pragma once

#include "../platform/vorn.h"

// An extension of our portability library for checked builds: 1 when the
// calling thread holds m. Referenced weakly, so the plug-in still loads
// against a platform library without it (the lock checks then pass).
extern "C" __attribute__((weak)) int vornMutexHeld(const VornMutex *m);

namespace vexo {

[[noreturn]] void checkFailed(const char *what, const char *file, int line);

inline bool heldByCaller(const VornMutex &m) { return !vornMutexHeld || vornMutexHeld(&m) == 1; }

} // namespace vexo

#if !defined(NDEBUG) || defined(VEXO_CHECKED)
#define VEXO_CHECKS_ON 1
#define VEXO_CHECK(cond) ((cond) ? void(0) : ::vexo::checkFailed(#cond, __FILE__, __LINE__))
#else
#define VEXO_CHECKS_ON 0
// Not evaluated, but its names count as used.
#define VEXO_CHECK(cond) ((void)sizeof((cond) ? 1 : 0))
#endif
#define VEXO_CHECK_HELD(m) VEXO_CHECK(::vexo::heldByCaller(m))
#define VEXO_CHECK_NOT_HELD(m) VEXO_CHECK(!vornMutexHeld || vornMutexHeld(&(m)) == 0)
