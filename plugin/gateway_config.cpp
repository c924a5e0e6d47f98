// A gateway's configuration as a first open takes it: the registry entry
// read again (load read it first), and the host name resolved.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "plugin.h"

namespace vexo {

int refreshConfig(GwServer *gw, int index) {
    void *reg = nullptr;
    if (openRegistryCanIfEther(&reg) != 0)
        return VEXO_OK; // the values read at load stay in force
    int32_t net = 0;
    char host[256] = {};
    uint16_t port = 0;
    uint32_t cmdTimeout = 0, connectTimeout = 0, linkParam = 0, keepAlive = 0, noDelay = 0;
    getPeerDataFromRegistry(reg, uint32_t(index), &net, host, sizeof host, &port, &cmdTimeout,
                            &connectTimeout, &linkParam, &keepAlive, &noDelay);
    host[sizeof host - 1] = '\0';
    if (net != gw->config.net) {
        closeRegistryCanIfEther(reg);
        return VEXO_ENODEV;
    }
    std::memcpy(gw->config.host, host, sizeof host);
    gw->config.port = port;
    atomicStore(gw->config.cmdTimeout, cmdTimeout);
    atomicStore(gw->config.connectTimeout, connectTimeout);
    gw->config.linkParam = linkParam;
    atomicStore(gw->config.keepAlive, keepAlive);
    atomicStore(gw->config.noDelay, noDelay);
    closeRegistryCanIfEther(reg);
    return VEXO_OK;
}

int resolveHost(GwServer *gw) {
    gw->config.ipAddr = inet_addr(gw->config.host);
    if (gw->config.ipAddr == 0xFFFFFFFFu) {
        // gethostbyname keeps its answer in static storage; resolve under a
        // process-wide lock so two gateways' opens cannot clash.
        static VornMutex *resolveLock = [] {
            static VornMutex m;
            vornMutexInitX(&m, 1);
            return &m;
        }();
        Hold hold(*resolveLock);
        hostent *he = gethostbyname(gw->config.host);
        if (he && he->h_addrtype == AF_INET && he->h_length == 4 && he->h_addr_list[0])
            std::memcpy(&gw->config.ipAddr, he->h_addr_list[0], 4);
    }
    if (gw->config.ipAddr == 0xFFFFFFFFu)
        return VEXO_RESOLVE;
    gw->config.hostResolved = 1;
    return VEXO_OK;
}

} // namespace vexo
