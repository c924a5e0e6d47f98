/*
 * Turns one set of gateway settings into two forms: a registry entry for the plug-in and a text
 * file for the tools. Both take the same fields and fix net at 1 and no-delay at on, so a setting
 * added to one form belongs in the other too. The text file lasts as long as its File object.
 */
#include "rig_gateway.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench_util.h"

namespace bench {

vexohost::GatewayConfig RigGateway::config() const {
    vexohost::GatewayConfig c;
    c.net = 1;
    c.host = host;
    c.port = port;
    c.cmdTimeoutMs = cmdTimeoutMs;
    c.connectTimeoutMs = connectTimeoutMs;
    c.keepAliveMs = keepAliveMs;
    c.noDelay = 1;
    return c;
}

bool RigGateway::load(vexohost::Host &h) const {
    // Reset comes first so that entries of an earlier load do not remain beside this one.
    vexohost::Registry::reset();
    vexohost::Registry::set(0, config());
    std::string error;
    if (!h.load(&error)) {
        std::fprintf(stderr, "lossy bench: %s\n", error.c_str());
        return false;
    }
    return true;
}

RigGateway::File::File(const RigGateway &gw) {
    char name[] = "/tmp/vexo_lossy_conf_XXXXXX";
    // mkstemp writes the final name into the array, hence the copy afterwards. On failure path_
    // stays empty and the destructor removes nothing.
    int fd = mkstemp(name);
    if (fd < 0)
        return;
    path_ = name;
    writeAll(fd, "[gateway 0]\nnet = 1\nhost = " + gw.host + "\nport = " + std::to_string(gw.port) +
                     "\ncmd_timeout_ms = " + std::to_string(gw.cmdTimeoutMs) +
                     "\nconnect_timeout_ms = " + std::to_string(gw.connectTimeoutMs) +
                     "\nkeepalive_ms = " + std::to_string(gw.keepAliveMs) + "\nnodelay = 1\n");
    close(fd);
}

RigGateway::File::~File() {
    if (!path_.empty())
        unlink(path_.c_str());
}

} // namespace bench
