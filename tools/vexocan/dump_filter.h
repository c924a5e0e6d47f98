// What `vexocan dump` receives: candump's filters and our own selections,
// turned into the identifiers to enable on the gateway and a local test of
// each frame.
//
//   123:7FF     id:mask, matches when received & mask == id & mask; an id of
//               8 digits is 29-bit (candump's rule), a mask without bit
//               0x80000000 lets 29-bit frames with those low bits match too
//   123~7FF     the same, inverted
//   123, 12345678, 100-1FF, 10000000-1FFFFFFF, all11, all29
//               exact identifiers or ranges of one class
//   ev:5, ev:0-255  events
// Several selections are or-ed, or with setJoin and-ed (candump's "j"; for
// frames: event selections stay or-ed). None at all receives every 11-bit
// and every 29-bit identifier (no events).
//
// The gateway filters 11-bit identifiers and events one by one but 29-bit
// identifiers only as one group, so the smallest enabled set that covers the
// selections is exact for 11-bit identifiers and events and "all 29-bit" as
// soon as any 29-bit identifier can match; matches() then keeps only the
// frames the selections ask for.
#ifndef VEXOCAN_DUMP_FILTER_H
#define VEXOCAN_DUMP_FILTER_H

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexocan/frame_syntax.h"

namespace vexocan {

class DumpFilter {
public:
    // Adds one selection; false with *why set if it is not one.
    bool add(std::string_view text, std::string *why);
    // A frame then has to match every frame selection.
    void setJoin(bool join) { join_ = join; }
    // Called after the last add: with nothing added, receive all frames.
    void finish();

    // For a message as the plug-in delivers it (identifier with its flags).
    bool matches(uint32_t id) const;
    // What to enable on the gateway, in ascending order.
    std::vector<IdRange> gatewayRanges() const;
    // True when matches() drops frames the gateway lets through.
    bool narrowerThanGateway() const;
    // The selections as given, space-separated.
    const std::string &text() const { return text_; }

private:
    struct MaskRule {
        uint32_t id, mask;  // candump's values: bit 31 29-bit, bit 30 remote
        bool inverted;
    };
    bool addOne(std::string_view text, std::string *why);
    bool matchesFrame(uint32_t id) const;
    bool matchesAnyFrame(uint32_t id) const;
    // Whether some 29-bit identifier can match.
    bool extPossible() const;

    std::vector<MaskRule> masks_;
    std::vector<IdRange> extRanges_;  // 29-bit ranges, with the flag bit
    std::bitset<2048> std_;           // 11-bit identifiers from ranges
    std::bitset<256> events_;
    bool allExt_ = false;
    bool any_ = false;
    bool join_ = false;
    std::vector<DumpFilter> terms_;  // each frame selection alone, for join_
    std::string text_;
};

// "all11 ev:5 all29": ranges as the dump's start line names them.
std::string describeRanges(const std::vector<IdRange> &ranges);

}  // namespace vexocan

#endif
