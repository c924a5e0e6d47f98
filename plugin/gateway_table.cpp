// The static table of gateway records and the lookup by net number.
#include "plugin.h"

VornMutex debugPrintfLock;

namespace vexo {

GwServer canEthGwSvr[kGateways];

// Set by a successful attach; without it the records have no lock and no
// open may use them.
bool gAttached = false;

int findGateway(int32_t net) {
    if (!gAttached)
        return -1;
    for (int i = 0; i < kGateways; ++i)
        if (canEthGwSvr[i].net == net)
            return i;
    return -1;
}

} // namespace vexo
