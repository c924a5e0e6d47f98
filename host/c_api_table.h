// The C interface's process-wide part: the one loaded plug-in and the places
// of the gateway table that open buses use. Internal to libvexohost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexohost/host.h"

namespace vexohost::capi {

// The text vexohost_last_error answers on this thread.
void setLastError(std::string text);
void clearLastError();
const std::string &lastError();

// A place of the gateway table held for one bus: the registry index and the
// net the plug-in knows it by.
struct Place {
    uint32_t index = 0;
    int32_t net = 0;
};

// The configuration file used when none is named, or "" when none exists;
// *searched gets the paths looked at.
std::string findConfig(std::vector<std::string> *searched = nullptr);

// Holds the place of net as the file at path configures it, loading the
// plug-in (again) when needed. The place stays held until releasePlace.
int holdNet(const std::string &path, int32_t net, Place *place);
// Holds a place for the gateway at host:port: the one an open bus already
// uses for that address, or a free one.
int holdGateway(const std::string &host, uint16_t port, uint32_t connectTimeoutMs,
                Place *place);
// The last release unloads the plug-in.
void releasePlace(const Place &place);

// The process's host; loaded while any place is held.
Host &processHost();

} // namespace vexohost::capi
