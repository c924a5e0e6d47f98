// Where a failed invariant check ends the process.
#include "checks.h"

#include <cstdio>
#include <cstdlib>

namespace vexo {

void checkFailed(const char *what, const char *file, int line) {
    std::fprintf(stderr, "libvexoEthPlugin: internal check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

} // namespace vexo
