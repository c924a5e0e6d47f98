// The C interface's process-wide part. The plug-in reads the whole gateway
// table once, when it is loaded, and binds each net to its registry index
// for as long as it stays loaded; at the first open of a gateway it reads its
// own index again, so the address behind a net may change while no handle
// uses it. So: a place (index and net) the loaded plug-in already knows is
// reused by rewriting its registry entry while no bus holds it, and the
// plug-in is loaded with a new table only when no bus is open at all. It is
// unloaded when the last bus closes, so that a program with no bus open has
// no thread of it left.
#include "c_api_table.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "vexohost/c_api.h"

namespace vexohost::capi {
namespace {

thread_local std::string tLastError;

struct Table {
    std::mutex mutex;  // guards everything below, and the load and unload of host
    Host host;
    std::array<int32_t, kRegistrySize> loadedNets{};  // what the plug-in read at load; 0: none
    std::array<int, kRegistrySize> holders{};         // buses holding each place
};

// Never destroyed: buses a program leaves open at exit still point into it.
Table &table() {
    static Table *t = new Table;
    return *t;
}

bool anyHeld(const Table &t) {
    for (int n : t.holders)
        if (n > 0)
            return true;
    return false;
}

std::string address(const GatewayConfig &c) { return c.host + ":" + std::to_string(c.port); }

// Loads the plug-in with entries as its table; t.mutex held, no place held.
int reload(Table &t, const std::array<std::optional<GatewayConfig>, kRegistrySize> &entries) {
    if (t.host.loaded())
        t.host.unload();
    t.loadedNets.fill(0);
    Registry::replaceAll(entries);
    std::string error;
    if (!t.host.load(&error)) {
        setLastError(error);
        return VEXOHOST_E_LOAD;
    }
    for (uint32_t i = 0; i < kRegistrySize; ++i)
        t.loadedNets[i] = entries[i] ? entries[i]->net : 0;
    return VEXO_OK;
}

std::string configuredNets(const ConfigParseResult &r) {
    std::string s;
    for (const ConfigEntry &e : r.entries)
        s += (s.empty() ? "net" : ", net") + std::to_string(e.config.net);
    return s.empty() ? "none" : s;
}

} // namespace

void setLastError(std::string text) { tLastError = std::move(text); }
void clearLastError() { tLastError.clear(); }
const std::string &lastError() { return tLastError; }

Host &processHost() { return table().host; }

std::string findConfig(std::vector<std::string> *searched) {
    const char *env = std::getenv("VEXOCAN_CONFIG");
    if (env && *env) {
        if (searched)
            searched->push_back(env);
        return env;
    }
    std::vector<std::string> candidates{"./vexocan.conf"};
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    if (xdg && *xdg)
        candidates.push_back(std::string(xdg) + "/vexocan/vexocan.conf");
    else if (home && *home)
        candidates.push_back(std::string(home) + "/.config/vexocan/vexocan.conf");
    candidates.push_back("/etc/vexocan.conf");
    if (searched)
        *searched = candidates;
    for (const std::string &c : candidates)
        if (::access(c.c_str(), F_OK) == 0)
            return c;
    return "";
}

int holdNet(const std::string &path, int32_t net, Place *place) {
    ConfigParseResult parsed = parseConfigFile(path);
    if (!parsed.ok()) {
        setLastError(parsed.error->message);
        return VEXOHOST_E_CONFIG;
    }
    const ConfigEntry *entry = nullptr;
    for (const ConfigEntry &e : parsed.entries)
        if (e.config.net == net)
            entry = &e;
    if (!entry) {
        setLastError("net " + std::to_string(net) + " is not configured in " + path +
                     " (configured: " + configuredNets(parsed) + ")");
        return VEXO_ENODEV;
    }
    const uint32_t i = entry->index;
    Table &t = table();
    std::lock_guard lock(t.mutex);
    if (t.host.loaded() && t.loadedNets[i] == net) {
        std::optional<GatewayConfig> current = Registry::get(i);
        if (t.holders[i] > 0 && !(current && *current == entry->config)) {
            setLastError("net " + std::to_string(net) + " is open with gateway " +
                         (current ? address(*current) : std::string("?")) + "; " + path +
                         " gives it " + address(entry->config) + " (close the open bus first)");
            return VEXOHOST_E_CONFIG_IN_USE;
        }
        Registry::set(i, entry->config);
    } else {
        if (anyHeld(t)) {
            setLastError("the gateway table of this process is in use by open buses and has no "
                         "place for net " + std::to_string(net) + " of " + path +
                         " (close them first)");
            return VEXOHOST_E_CONFIG_IN_USE;
        }
        if (int r = reload(t, parsed.table()); r != VEXO_OK)
            return r;
    }
    ++t.holders[i];
    *place = Place{i, net};
    return VEXO_OK;
}

int holdGateway(const std::string &host, uint16_t port, uint32_t connectTimeoutMs,
                Place *place) {
    GatewayConfig wanted;
    wanted.host = host;
    wanted.port = port;
    if (connectTimeoutMs > 0)
        wanted.connectTimeoutMs = connectTimeoutMs;
    Table &t = table();
    std::lock_guard lock(t.mutex);
    if (t.host.loaded()) {
        // The same address again: share its place, as two handles share a gateway.
        for (uint32_t i = 0; i < kRegistrySize; ++i) {
            if (t.holders[i] == 0 || t.loadedNets[i] == 0)
                continue;
            std::optional<GatewayConfig> c = Registry::get(i);
            if (c && c->host == host && c->port == port) {
                ++t.holders[i];
                *place = Place{i, t.loadedNets[i]};
                return VEXO_OK;
            }
        }
        for (uint32_t i = 0; i < kRegistrySize; ++i) {
            if (t.holders[i] != 0 || t.loadedNets[i] == 0)
                continue;
            wanted.net = t.loadedNets[i];
            Registry::set(i, wanted);
            ++t.holders[i];
            *place = Place{i, wanted.net};
            return VEXO_OK;
        }
        if (anyHeld(t)) {
            setLastError("every place of the gateway table is in use by open buses");
            return VEXOHOST_E_TABLE_FULL;
        }
    }
    // A table of its own: nets 1..20, each place ready to take an address.
    // Placeholder entries are never opened before an address is written.
    std::array<std::optional<GatewayConfig>, kRegistrySize> entries;
    for (uint32_t i = 0; i < kRegistrySize; ++i) {
        GatewayConfig c;
        c.net = int32_t(i + 1);
        entries[i] = c;
    }
    wanted.net = 1;
    entries[0] = wanted;
    if (int r = reload(t, entries); r != VEXO_OK)
        return r;
    ++t.holders[0];
    *place = Place{0, 1};
    return VEXO_OK;
}

void releasePlace(const Place &place) {
    Table &t = table();
    std::lock_guard lock(t.mutex);
    if (place.index < kRegistrySize && t.holders[place.index] > 0)
        --t.holders[place.index];
    // With no bus open, nothing of the plug-in (its timer thread included)
    // stays behind; the next open loads it again.
    if (!anyHeld(t) && t.host.loaded()) {
        t.host.unload();
        t.loadedNets.fill(0);
    }
}

} // namespace vexohost::capi
