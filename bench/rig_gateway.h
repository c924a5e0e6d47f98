// The one gateway of a lossy-network benchmark, as the plug-in and the tools
// are configured for it: the simulator's address on the rig, settings like
// a default installation's (command time-out 1 s, keep-alive 2 s), and the
// connect time-out under study.
#pragma once

#include <cstdint>
#include <string>

#include "vexohost/host.h"

namespace bench {

struct RigGateway {
    std::string host;
    uint16_t port = 0;
    uint32_t cmdTimeoutMs = 1000;
    uint32_t keepAliveMs = 2000;
    uint32_t connectTimeoutMs = 1000;

    vexohost::GatewayConfig config() const;
    // Registers it as net 1 and loads the plug-in; false (and why on
    // stderr) when the plug-in does not load.
    bool load(vexohost::Host &host) const;
    // A configuration file for the tools, removed by the destructor of the
    // returned holder.
    class File {
      public:
        explicit File(const RigGateway &gw);
        ~File();
        File(const File &) = delete;
        File &operator=(const File &) = delete;
        const std::string &path() const { return path_; }

      private:
        std::string path_;
    };
};

} // namespace bench
