// The NET arguments of the tools that watch several nets at once (dump,
// top), as candump takes its interfaces: "net1,123:7FF,j net2 101 any".
#ifndef VEXOCAN_NET_ARGS_H
#define VEXOCAN_NET_ARGS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vexocan/dump_filter.h"

namespace vexocan {

class Session;

// One NET argument with the filters that follow it (candump's
// "can0,123:7FF,j"); "any" is every configured net.
struct NetArg {
    std::string name;
    std::vector<std::string> filters;
    bool join = false;  // j: the filters are and-ed
};

// After the first argument, a NET is "any", "netN", a gateway HOST:PORT or a
// number of one or two digits; anything else is a filter of the NET before it.
std::vector<NetArg> parseNetArgs(const std::vector<std::string> &args);

// The filter of one net, checked before anything connects: throws
// UsageError for a bad filter or one that lets no identifier through.
DumpFilter filterOf(const NetArg &a);

// The names to give Session::start (every NET but "any").
std::vector<std::string> namedNets(const std::vector<NetArg> &args);

// Each net the arguments choose, "any" standing for every configured one,
// with the argument that chose it; throws UsageError for a net given twice
// or one that is not configured.
std::vector<std::pair<int32_t, const NetArg *>> chooseNets(const Session &session, const std::vector<NetArg> &args);

}  // namespace vexocan

#endif
