/*
 * Parses receive selections one at a time into bitsets, 29-bit ranges and mask rules, and answers
 * from them which ranges the gateway has to enable and whether a received message is wanted. add()
 * merges each selection into the common state and, unless it selects events, also keeps it as a
 * filter of its own in terms_, which joined matching walks. finish() belongs between the last
 * add() and the queries, since an untouched filter matches nothing until then. gatewayRanges()
 * tests 11-bit identifiers with the same matchesFrame() that matches() uses, so the two agree on
 * them.
 */
#include "vexocan/dump_filter.h"

namespace vexocan {

namespace {

constexpr uint32_t kCandumpExt = 0x80000000u;     // CAN_EFF_FLAG
constexpr uint32_t kCandumpRemote = 0x40000000u;  // CAN_RTR_FLAG
constexpr uint32_t kCandumpError = 0x20000000u;   // CAN_ERR_FLAG
constexpr uint32_t kCandumpFlags = kCandumpExt | kCandumpRemote | kCandumpError;

bool refuse(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool parseHex32(std::string_view s, uint32_t *out) {
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    *out = v;
    return true;
}

// A plug-in identifier as candump's socket would carry it.
uint32_t candumpId(uint32_t id) {
    // The plug-in's flag is masked off and candump's bit 31 put in its place, because mask rules
    // are compared in candump's layout.
    return isExtended(id) ? kCandumpExt | (id & kMaxExtId) : id;
}

// One identifier of the 3/8-digit frame syntax, with its class flag.
bool parseOneId(std::string_view s, uint32_t *id, std::string *why) {
    // Appending '#' makes a frame without data, so parseFrame() applies its digit count and range
    // rules here too: "123" is parsed as "123#".
    auto f = parseFrame(std::string(s) + "#", why);
    if (!f) return false;
    *id = f->id;
    return true;
}

}  // namespace

bool DumpFilter::add(std::string_view text, std::string *why) {
    // Parsing into a scratch filter first keeps a rejected text from touching this one, since
    // addOne() extends text_ and sets any_ before it knows whether the text is valid.
    DumpFilter one;
    if (!one.addOne(text, why) || !addOne(text, why)) return false;
    // Event selections stay out of terms_: no frame matches them, so under a join one of them
    // would reject every frame.
    if (text.rfind("ev:", 0) != 0) terms_.push_back(std::move(one));
    return true;
}

bool DumpFilter::addOne(std::string_view text, std::string *why) {
    if (!text_.empty()) text_ += ' ';
    text_ += text;
    any_ = true;
    // This test has to come before the search for ':' below, which would take "ev:5" for a mask
    // rule.
    if (text.rfind("ev:", 0) == 0) {
        auto r = parseIdSelection(text, why);
        if (!r) return false;
        for (int64_t v = r->first; v <= r->last; ++v) events_.set(size_t(v) & 0xFF);
        return true;
    }
    if (text == "all11") {
        std_.set();
        return true;
    }
    if (text == "all29") {
        allExt_ = true;
        return true;
    }
    const size_t sep = text.find_first_of(":~");
    if (sep != std::string_view::npos) {
        MaskRule rule{};
        const std::string_view idText = text.substr(0, sep), maskText = text.substr(sep + 1);
        if (!parseHex32(idText, &rule.id) || !parseHex32(maskText, &rule.mask))
            return refuse(why, "filter '" + std::string(text) +
                                 "' must be ID:MASK or ID~MASK with up to 8 hex digits each");
        // The digit count decides, not the value: 00000123 is stored as 80000123. The flag takes
        // part in the comparison only if the mask has bit 31 too.
        if (idText.size() == 8) rule.id |= kCandumpExt;
        rule.mask &= ~kCandumpError;  // error frames never reach the dump
        rule.inverted = text[sep] == '~';
        masks_.push_back(rule);
        return true;
    }
    if (!text.empty() && text[0] == '#')
        return refuse(why, "error frame filters ('" + std::string(text) + "') are not supported: "
                         "the gateway delivers no error frames");
    const size_t dash = text.find('-');
    uint32_t first = 0, last = 0;
    if (dash == std::string_view::npos) {
        if (!parseOneId(text, &first, why)) return false;
        last = first;
    } else {
        if (!parseOneId(text.substr(0, dash), &first, why) ||
            !parseOneId(text.substr(dash + 1), &last, why))
            return false;
        if (isExtended(first) != isExtended(last))
            return refuse(why, "range '" + std::string(text) + "' mixes 11-bit and 29-bit identifiers");
        if (first > last) return refuse(why, "range '" + std::string(text) + "' is given backwards");
    }
    // Both ends keep the plug-in's flag bit, so received identifiers compare with them directly.
    if (isExtended(first)) extRanges_.push_back({int32_t(first), int32_t(last)});
    else
        for (uint32_t v = first; v <= last; ++v) std_.set(v);
    return true;
}

void DumpFilter::finish() {
    if (any_) return;
    std_.set();
    allExt_ = true;
}

bool DumpFilter::matchesFrame(uint32_t id) const {
    // Without a join the merged state answers. It also does when terms_ is empty, for instance
    // with only events selected, where the loop below would accept every frame.
    if (!join_ || terms_.empty()) return matchesAnyFrame(id);
    for (const auto &t : terms_)
        if (!t.matchesAnyFrame(id)) return false;
    return true;
}

bool DumpFilter::matchesAnyFrame(uint32_t id) const {
    if (!isExtended(id) && id <= kMaxStdId && std_[id]) return true;
    if (isExtended(id)) {
        if (allExt_) return true;
        for (const auto &r : extRanges_)
            if (id >= uint32_t(r.first) && id <= uint32_t(r.last)) return true;
    }
    const uint32_t rx = candumpId(id);
    // 123~7FF rejects 123 and accepts 124. Rules are or-ed, so adding 124~7FF lets 123 back in
    // through the second rule; excluding both takes a join.
    for (const auto &m : masks_)
        if (((rx & m.mask) == (m.id & m.mask)) != m.inverted) return true;
    return false;
}

bool DumpFilter::matches(uint32_t id) const {
    if (isEvent(id)) return events_[id & 0xFF];
    return matchesFrame(id);
}

std::vector<IdRange> DumpFilter::gatewayRanges() const {
    // 11-bit: exactly the identifiers that match.
    std::bitset<2048> stdSet;
    for (uint32_t v = 0; v <= kMaxStdId; ++v) stdSet[v] = matchesFrame(v);
    // 29-bit: the group, if any 29-bit identifier can match (joined: if
    // each selection can match one, which may still let more through).
    bool ext = extPossible();
    if (join_ && !terms_.empty())
        for (const auto &t : terms_) ext = ext && t.extPossible();
    std::vector<IdRange> out;
    // Neighbours are merged into runs: 100, 101, 102 and 200 become 100-102 and 200-200. The inner
    // loop stops at the last index, so end + 1 stays inside the bitset.
    for (uint32_t v = 0; v <= kMaxStdId;) {
        if (!stdSet[v]) {
            ++v;
            continue;
        }
        uint32_t end = v;
        while (end < kMaxStdId && stdSet[end + 1]) ++end;
        out.push_back({int32_t(v), int32_t(end)});
        v = end + 1;
    }
    for (uint32_t e = 0; e < 256;) {
        if (!events_[e]) {
            ++e;
            continue;
        }
        uint32_t end = e;
        while (end < 255 && events_[end + 1]) ++end;
        out.push_back({int32_t(VEXO_ID_EVENT_BASE + e), int32_t(VEXO_ID_EVENT_BASE + end)});
        e = end + 1;
    }
    if (ext) out.push_back({int32_t(VEXO_ID_EXT_FLAG), int32_t(VEXO_ID_EXT_FLAG)});
    return out;
}

bool DumpFilter::extPossible() const {
    // The flag bits of a received 29-bit frame are fixed (extended, not
    // remote); its low 29 bits are free, so a mask rule can match one unless
    // its flag bits disagree, and an inverted one unless it excludes every
    // 29-bit frame.
    bool ext = allExt_ || !extRanges_.empty();
    for (const auto &m : masks_) {
        // 123:7FF has no flag bits in its mask and so can match 29-bit frames; 123:C00007FF wants
        // bit 31 clear and cannot. 80000000~80000000 excludes all of them, the case coversAll
        // catches.
        const uint32_t flagMask = m.mask & kCandumpFlags;
        const bool flagsAgree = (kCandumpExt & flagMask) == (m.id & flagMask);
        const bool coversAll = flagsAgree && (m.mask & kMaxExtId) == 0;
        ext = ext || (m.inverted ? !coversAll : flagsAgree);
    }
    return ext;
}

bool DumpFilter::narrowerThanGateway() const {
    // 11-bit identifiers and events are enabled exactly; only the 29-bit
    // group can let more through than was asked for.
    bool allExt = allExt_;
    // Joined, the group passes unfiltered only if each selection asks for all of it: "all29"
    // joined with 10000000-1FFFFFFF still drops frames locally.
    if (join_ && terms_.size() > 1)
        for (const auto &t : terms_) allExt = allExt && t.allExt_;
    if (allExt) return false;
    for (const auto &r : gatewayRanges())
        if (uint32_t(r.first) == VEXO_ID_EXT_FLAG) return true;
    return false;
}

std::string describeRanges(const std::vector<IdRange> &ranges) {
    std::string s;
    for (const auto &r : ranges) {
        if (!s.empty()) s += ' ';
        // Tested first because the group entry has equal ends and would otherwise be printed as
        // the identifier 00000000.
        if (uint32_t(r.first) == VEXO_ID_EXT_FLAG) s += "all29";
        else if (r.first == 0 && uint32_t(r.last) == kMaxStdId) s += "all11";
        else if (r.first == r.last) s += formatId(uint32_t(r.first));
        else if (isEvent(uint32_t(r.first)))
            s += formatId(uint32_t(r.first)) + "-" + std::to_string(r.last & 0xFF);
        else s += formatId(uint32_t(r.first)) + "-" + formatId(uint32_t(r.last));
    }
    return s;
}

}  // namespace vexocan
