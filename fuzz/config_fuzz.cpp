// The host stand-in's configuration parser on arbitrary text.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vexohost/host.h"

// Aborts if a result breaks the contract: on success each entry has an index below kRegistrySize
// and a line of at least 1; on failure there are no entries, a message is set and the line may be
// 0 but not negative.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    vexohost::ConfigParseResult res = vexohost::parseConfigText(text, "fuzz.conf");
    if (res.ok()) {
        for (const auto &e : res.entries) {
            if (e.index >= vexohost::kRegistrySize || e.line <= 0) {
                std::fprintf(stderr, "entry index %u line %d\n", e.index, e.line);
                std::abort();
            }
        }
        // Built just to run table() on entries that passed the checks.
        auto table = res.table();
        (void)table;
    } else {
        if (!res.entries.empty() || res.error->message.empty() || res.error->line < 0) {
            std::fprintf(stderr, "error result with entries or no message\n");
            std::abort();
        }
    }
    return 0;
}
