// A gateway's configuration as a first open takes it: the registry entry
// read again (load read it first), and the host name resolved.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "plugin.h"

extern "C" int getPeerValueFromRegistry(void *registry, uint32_t index, const char *key,
                                        char *value, int valueSize) __attribute__((weak));

namespace vexo {

namespace {

// A number beyond the fixed registry record, from a host that offers
// getPeerValueFromRegistry (optional: without it, or without the key, the
// setting keeps its default).
uint32_t registryOption(void *reg, int index, const char *name, uint32_t fallback) {
    char text[32] = {};
    if (!getPeerValueFromRegistry ||
        getPeerValueFromRegistry(reg, uint32_t(index), name, text, sizeof text) != VEXO_OK)
        return fallback;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    return end == text || *end != '\0' || v > UINT32_MAX ? fallback : uint32_t(v);
}

} // namespace

void readRegistryEntry(void *reg, int index, GwConfig *c) {
    getPeerDataFromRegistry(reg, uint32_t(index), &c->net, c->host, sizeof c->host, &c->port,
                            &c->cmdTimeout, &c->connectTimeout, &c->linkParam, &c->keepAlive,
                            &c->noDelay);
    // The registry may fill every byte; the host name must stay a string.
    c->host[sizeof c->host - 1] = '\0';
    c->rxHoldFrames = registryOption(reg, index, "rx_coalesce_frames", 0);
    c->rxHoldUs = registryOption(reg, index, "rx_coalesce_us", 0);
    c->txSpin = registryOption(reg, index, "tx_spin", 0);
    readPlacement(reg, index, c);
}

int refreshConfig(GwServer *gw, int index) {
    void *reg = nullptr;
    if (openRegistryCanIfEther(&reg) != 0)
        return VEXO_OK; // the values read at load stay in force
    GwConfig now = {};
    readRegistryEntry(reg, index, &now);
    closeRegistryCanIfEther(reg);
    if (now.net != gw->config.net)
        return VEXO_ENODEV;
    std::memcpy(gw->config.host, now.host, sizeof now.host);
    gw->config.port = now.port;
    atomicStore(gw->config.cmdTimeout, now.cmdTimeout);
    atomicStore(gw->config.connectTimeout, now.connectTimeout);
    gw->config.linkParam = now.linkParam;
    atomicStore(gw->config.keepAlive, now.keepAlive);
    atomicStore(gw->config.noDelay, now.noDelay);
    gw->config.rxHoldFrames = now.rxHoldFrames;
    gw->config.rxHoldUs = now.rxHoldUs;
    atomicStore(gw->config.txSpin, now.txSpin);
    gw->config.threads = now.threads;
    gw->config.timer = now.timer;
    return VEXO_OK;
}

bool hostAsAddress(const char *host, uint32_t *addr) {
    *addr = inet_addr(host);
    return *addr != 0xFFFFFFFFu;
}

int resolveHostName(const char *host, uint32_t *addr) {
    // getaddrinfo keeps nothing in static storage: two gateways' first opens
    // resolve side by side.
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answer = nullptr;
    *addr = 0xFFFFFFFFu;
    if (getaddrinfo(host, nullptr, &hints, &answer) == 0 && answer) {
        for (const addrinfo *a = answer; a; a = a->ai_next) {
            if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
                *addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
                break;
            }
        }
        freeaddrinfo(answer);
    }
    return *addr == 0xFFFFFFFFu ? VEXO_RESOLVE : VEXO_OK;
}

} // namespace vexo
