// Arbitrary text as a DBC file given to `--dbc`: the reader either fails
// with "NAME:LINE: what" or gives a database whose every signal lies within
// 64 bytes; decoding any frame of any message, and encoding its values back,
// stays inside the frame.
#include "vexocan/dbc.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace vexocan;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string why;
    const auto db = dbc::parse(text, "fuzz.dbc", &why);
    if (!db) {
        check(why.rfind("fuzz.dbc:", 0) == 0);
        return 0;
    }
    // The last 8 bytes of the input are the frame every message decodes.
    uint8_t frame[64] = {};
    std::memcpy(frame, data + (size > 8 ? size - 8 : 0), size > 8 ? 8 : size);
    for (const auto &m : db->messages) {
        for (const unsigned len : {0u, 3u, 8u, 64u}) {
            const auto signals = dbc::decode(m, frame, len);
            dbc::formatSignals(signals);
            uint8_t out[64] = {};
            for (const auto &d : signals) {
                check(d.signal != nullptr);
                uint64_t raw = 0;
                check(dbc::get(*d.signal, frame, len, &raw) && raw == d.raw);
                dbc::put(*d.signal, d.raw, out);
                uint64_t back = 0;
                check(dbc::get(*d.signal, out, 64, &back) && back == d.raw);
                if (d.valueName) {
                    std::string err;
                    check(dbc::rawOf(*d.signal, *d.valueName, &back, &err));
                }
            }
        }
    }
    return 0;
}
