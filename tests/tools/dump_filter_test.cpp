// The dump's filters, tested directly: which identifiers each selection
// matches and what it enables on the gateway.
#include <gtest/gtest.h>

#include "tools/vexocan/dump_filter.cpp"
#include "tools/vexocan/frame_syntax.cpp"

using namespace vexocan;

namespace {

// The filter sources are included directly, so the tests drive DumpFilter without a process or a
// gateway. Selections go in through add, setJoin chooses how they combine, and finish has to come
// before any query. The results are then checked from two sides: which identifiers match locally,
// and which ranges the gateway is asked to enable.
constexpr uint32_t kExt = VEXO_ID_EXT_FLAG;
constexpr uint32_t kEv = VEXO_ID_EVENT_BASE;

struct FilterCase {
    const char *name;
    std::vector<const char *> selections;
    // Samples, mostly at the edges: for 100:700, 0x1FF & 0x700 is 0x100 and matches, while 0x200
    // and 0x0FF lie just outside.
    std::vector<uint32_t> match, noMatch;
    const char *gateway;  // describeRanges of what is enabled
    // True when frames still need local filtering: 123:7FF enables all29, yet of the 29-bit
    // identifiers only those whose low 11 bits are 123 match, such as 0x1FFFF923.
    bool narrower;
    bool join = false;    // candump's j
};

class DumpFilterCases : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DumpFilterCases, MatchesAndEnables) {
    const auto &c = GetParam();
    DumpFilter f;
    for (const char *s : c.selections) {
        std::string why;
        ASSERT_TRUE(f.add(s, &why)) << s << ": " << why;
    }
    f.setJoin(c.join);
    f.finish();
    for (uint32_t id : c.match) EXPECT_TRUE(f.matches(id)) << std::hex << id;
    for (uint32_t id : c.noMatch) EXPECT_FALSE(f.matches(id)) << std::hex << id;
    // Comparing the text also pins the order and the merging of ranges, so 200 and 201 have to
    // come out as 200-201.
    EXPECT_EQ(describeRanges(f.gatewayRanges()), c.gateway);
    EXPECT_EQ(f.narrowerThanGateway(), c.narrower);
}

// JoinedMasks and OredUnlessJoined use the same two filters: unjoined, 1F0 passes by the first and
// 200 by the second, so all 11-bit identifiers are enabled. JoinedEventsStayOred shows that
// joining does not set event selections against frame filters.
INSTANTIATE_TEST_SUITE_P(
    Table, DumpFilterCases,
    ::testing::Values(
        FilterCase{"DefaultEverything", {}, {0x000, 0x7FF, kExt | 0, kExt | 0x1FFFFFFF}, {kEv | 5},
                   "all11 all29", false},
        FilterCase{"MaskMatchesBothClasses", {"123:7FF"}, {0x123, kExt | 0x123, kExt | 0x1FFFF923},
                   {0x124, kExt | 0x124}, "123 all29", true},
        FilterCase{"MaskWithFlagsOnly11Bit", {"123:C00007FF"}, {0x123}, {kExt | 0x123}, "123", false},
        FilterCase{"EightDigitsAre29Bit", {"12345678:DFFFFFFF"}, {kExt | 0x12345678},
                   {0x078, kExt | 0x12345679}, "all29", true},
        FilterCase{"PgnMask", {"18FEF100:1FFFFF00"}, {kExt | 0x18FEF100, kExt | 0x18FEF1FF},
                   {kExt | 0x18FEF200}, "all29", true},
        FilterCase{"LowMaskEnablesA11BitRange", {"100:700"}, {0x100, 0x1FF}, {0x200, 0x0FF},
                   "100-1FF all29", true},
        FilterCase{"Inverted", {"123~7FF"}, {0x122, 0x124, kExt | 5}, {0x123, kExt | 0x123},
                   "000-122 124-7FF all29", true},
        // Every frame but the 11-bit ones; the banner names the filter, since
        // only all29 itself is known to need no local filtering.
        FilterCase{"InvertedNothingOf29Bit", {"000~80000000"}, {kExt | 7}, {0x005},
                   "all29", true},
        FilterCase{"Several", {"123:7FF", "200-201", "ev:5"}, {0x123, 0x200, 0x201, kEv | 5},
                   {0x202, kEv | 6}, "123 200-201 ev:5 all29", true},
        FilterCase{"One29BitIdentifier", {"12345678"}, {kExt | 0x12345678}, {kExt | 0x12345677, 0x078},
                   "all29", true},
        FilterCase{"Range29Bit", {"00000100-000001FF"}, {kExt | 0x100, kExt | 0x1FF}, {kExt | 0x200, 0x100},
                   "all29", true},
        FilterCase{"All29", {"all29"}, {kExt | 0x1FFFFFFF}, {0x000}, "all29", false},
        FilterCase{"Events", {"ev:0-255"}, {kEv | 0, kEv | 255}, {0x000, kExt | 0}, "ev:0-255", false},
        // Joined, a frame has to pass every filter: 100..1FF without 1F0..1FF.
        FilterCase{"JoinedMasks", {"100:700", "1F0~7F0"}, {0x100, 0x1EF}, {0x1F0, 0x1FF, 0x200},
                   "100-1EF all29", true, true},
        FilterCase{"JoinedClasses", {"all11", "123:7FF"}, {0x123}, {0x124, kExt | 0x123}, "123", false, true},
        FilterCase{"JoinedEventsStayOred", {"123", "ev:5"}, {0x123, kEv | 5}, {0x124}, "123 ev:5", false, true},
        FilterCase{"OredUnlessJoined", {"100:700", "1F0~7F0"}, {0x1F0, 0x200, 0x100}, {}, "all11 all29", true}),
    [](const auto &info) { return std::string(info.param.name); });

// What lets nothing through enables nothing: the dump refuses it.
TEST(DumpFilter, NothingThroughEnablesNothing) {
    // Each selection is valid alone; the set is what comes out empty. 0~0 inverts a mask that
    // matches everything, and the joined sets contradict each other, as no identifier is both 123
    // and 124.
    struct Case {
        std::vector<const char *> selections;
        bool join;
    } cases[] = {{{"0~0"}, false}, {{"000~80000000", "00000000~80000000"}, true},
                 {{"123", "124"}, true}, {{"all11", "all29"}, true}};
    for (const auto &c : cases) {
        DumpFilter f;
        // No reason is asked for, so add has to accept a null pointer here.
        for (const char *s : c.selections) ASSERT_TRUE(f.add(s, nullptr)) << s;
        f.setJoin(c.join);
        f.finish();
        EXPECT_EQ(describeRanges(f.gatewayRanges()), "") << c.selections[0];
    }
}

TEST(DumpFilter, RefusesWhatIsNoSelection) {
    // Several are near misses: 800 is one above 7FF, ev:256 one above the last event, 1FF-100 runs
    // backwards, and 100-12345678 mixes an 11-bit with a 29-bit end.
    for (const char *bad : {"123:", ":7FF", "123:7FFG", "123456789:7FF", "#FFFFFFFF", "800", "12",
                            "1FF-100", "100-12345678", "ev:256", "xyz", ""}) {
        DumpFilter f;
        std::string why;
        EXPECT_FALSE(f.add(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

}  // namespace
