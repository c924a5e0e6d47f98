#include "vexocan/net_args.h"

#include "vexocan/subcommands.h"
#include "vexocan/tool_common.h"

namespace vexocan {

namespace {

bool isNetToken(const std::string &head) {
    if (head == "any" || head.rfind("net", 0) == 0 || isGatewayAddress(head)) return true;
    return !head.empty() && head.size() <= 2 && head.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::vector<NetArg> parseNetArgs(const std::vector<std::string> &args) {
    std::vector<NetArg> nets;
    for (size_t i = 0; i < args.size(); ++i) {
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
            const size_t comma = args[i].find(',', start);
            parts.push_back(args[i].substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        size_t from = 0;
        if (i == 0 || isNetToken(parts[0])) {
            nets.push_back({parts[0], {}, false});
            from = 1;
        }
        for (size_t k = from; k < parts.size(); ++k) {
            if (parts[k] == "j" || parts[k] == "J") nets.back().join = true;
            else if (!parts[k].empty()) nets.back().filters.push_back(parts[k]);
        }
    }
    return nets;
}

DumpFilter filterOf(const NetArg &a) {
    DumpFilter filter;
    for (const auto &text : a.filters) {
        std::string why;
        if (!filter.add(text, &why)) throw UsageError(why);
    }
    filter.setJoin(a.join);
    filter.finish();
    if (filter.gatewayRanges().empty())
        throw UsageError("filters '" + filter.text() + "'" + (a.join ? " (joined)" : "") + " of " + a.name +
                         " let no identifier through");
    return filter;
}

std::vector<std::string> namedNets(const std::vector<NetArg> &args) {
    std::vector<std::string> named;
    for (const auto &a : args)
        if (a.name != "any") named.push_back(a.name);
    return named;
}

std::vector<std::pair<int32_t, const NetArg *>> chooseNets(const Session &session, const std::vector<NetArg> &args) {
    std::vector<std::pair<int32_t, const NetArg *>> chosen;
    for (const auto &a : args) {
        std::vector<int32_t> nets;
        if (a.name == "any") {
            for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i)
                if (auto c = vexohost::Registry::get(i); c && c->net != 0) nets.push_back(c->net);
        } else {
            nets.push_back(session.resolveNet(a.name));
        }
        for (int32_t net : nets) {
            for (const auto &[seen, by] : chosen)
                if (seen == net) throw UsageError("net" + std::to_string(net) + " is given twice");
            chosen.push_back({net, &a});
        }
    }
    return chosen;
}

}  // namespace vexocan
