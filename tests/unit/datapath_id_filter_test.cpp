// Identifier filter: mapping of identifiers to lists, the range operation of
// I/O control VEXO_IOCTL_CHANGE_IDS and the commands it sends, removal at close.
#include "datapath_fixture.h"

namespace vexo::test {
namespace {

// The first tests check the pure mapping between identifiers and list entries. The others change
// the lists through canIoctlVxEth or removeSlotFromFilter and compare three things that have to
// agree: the slots in the lists, the handle's idCount and the commands the gateway received. A
// CommandPeer answers the commands and has to exist before the first change that expects a reply;
// some tests mark the gateway disconnected instead. Lists hold slot numbers in order of entry and
// end with -1.
struct MapCase {
    uint32_t value;
    int entry;
};

class IdMapping : public ::testing::TestWithParam<MapCase> {};

TEST_P(IdMapping, MapsValueToEntry) {
    EXPECT_EQ(idEntryOf(GetParam().value), GetParam().entry)
        << std::hex << "value 0x" << GetParam().value;
}

// Entries 0 to 2047 are standard identifiers, 2048 to 2303 are events, and 2304 stands for all
// extended ones. Bit 31 is dropped first, so 0xA0000005 is read as 0x20000005 and maps to 2304,
// while 0x60000000 has both the extended and the event bit and maps to nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, IdMapping,
    ::testing::Values(MapCase{0, 0}, MapCase{0x123, 0x123}, MapCase{0x7FF, 2047},
                      MapCase{0x800, -1}, MapCase{0x80000123, 0x123},   // bit 31 ignored
                      MapCase{0x20000000, 2304}, MapCase{0x3FFFFFFF, 2304},
                      MapCase{0xA0000005, 2304}, MapCase{0x1FFFFFFF, -1},
                      MapCase{0x40000000, 2048}, MapCase{0x4000007F, 2048 + 0x7F},
                      MapCase{0x400000FF, 2303}, MapCase{0xC00000FF, 2303},
                      MapCase{0x40000100, -1}, MapCase{0x41000000, -1},
                      MapCase{0x60000000, -1}, MapCase{0xFFFFFFFF, -1}));

// A command for an entry carries the identifier from idOfEntry, so both directions have to agree.
// Entry 2304 covers many identifiers and is announced by the lowest, 0x20000000.
TEST(IdEntries, EveryEntryAnnouncesAnIdentifierThatMapsBackToIt) {
    EXPECT_EQ(idOfEntry(0), 0u);
    EXPECT_EQ(idOfEntry(2047), 0x7FFu);
    EXPECT_EQ(idOfEntry(2048), 0x40000000u);
    EXPECT_EQ(idOfEntry(2303), 0x400000FFu);
    EXPECT_EQ(idOfEntry(2304), 0x20000000u);
    for (int e = 0; e < VEXO_ID_ENTRIES; ++e)
        ASSERT_EQ(idEntryOf(idOfEntry(e)), e) << "entry " << e;
}

class IdFilter : public DatapathFixture {
  protected:
    // Both bounds belong to the range. The casts keep the bits, so a bound with bit 31 set, the
    // sign for disabling, arrives as a negative word.
    int change(HostHandle *h, uint32_t first, uint32_t last) {
        int32_t range[2] = {int32_t(first), int32_t(last)};
        return canIoctlVxEth(h, VEXO_IOCTL_CHANGE_IDS, range);
    }
    std::vector<int32_t> list(int entry) {
        std::vector<int32_t> out;
        // Reading ends at the first -1, so anything left behind it stays unseen; tests that care
        // about the tail read the words directly. The index bound stops the loop on a list that
        // lost its end mark.
        for (int i = 0; i < VEXO_ID_LIST_WORDS && gw->filter.idFilter[entry][i] != -1; ++i)
            out.push_back(gw->filter.idFilter[entry][i]);
        return out;
    }
    // The payload is eight bytes, the identifier in the first four and zeros after it: 0x123 gives
    // 00 00 01 23 00 00 00 00.
    static std::vector<uint8_t> idPayload(uint32_t id) {
        std::vector<uint8_t> p(8, 0);
        putBe32(p.data(), id);
        return p;
    }
};

TEST_F(IdFilter, ResetEmptiesEveryList) {
    // Stale slots are placed near the start and in the last list, so a reset that stops early or
    // clears only first words would show.
    gw->filter.idFilter[5][0] = 3;
    gw->filter.idFilter[2304][14] = 9;
    resetIdFilter(gw);
    for (int e = 0; e < VEXO_ID_ENTRIES; ++e)
        for (int i = 0; i < VEXO_ID_LIST_WORDS; ++i)
            ASSERT_EQ(gw->filter.idFilter[e][i], -1);
}

TEST_F(IdFilter, ArgumentErrorsChangeNothing) {
    HostHandle *h = open(4);
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_CHANGE_IDS, nullptr), VEXO_EINVAL);
    EXPECT_EQ(change(h, 5, 3), VEXO_BAD_RANGE);
    EXPECT_EQ(change(h, 0x800, 0x800), VEXO_EINVAL);
    EXPECT_EQ(change(h, 0x40000100, 0x40000100), VEXO_EINVAL);
    EXPECT_EQ(change(h, 0x42000000, 0x42000000), VEXO_EINVAL);
    EXPECT_EQ(ethOf(h)->idCount, 0);
    for (int e = 0; e < VEXO_ID_ENTRIES; ++e)
        ASSERT_EQ(gw->filter.idFilter[e][0], -1);
    // This comes last because the handle is refused from here on. The fixture's clean-up does not
    // look at the magic.
    atomicStore(h->magic, 0u);
    EXPECT_EQ(change(h, 1, 1), VEXO_EBADFD);
}

TEST_F(IdFilter, DisconnectedEntersTheFirstValueAndStops) {
    atomicStore(gw->link.connected, 0);
    HostHandle *h = open(4);
    // The slot is listed before the command is tried, so 0x123 stays listed when the command
    // fails, and the range ends before 0x124.
    EXPECT_EQ(change(h, 0x123, 0x125), VEXO_NOT_CONNECTED);
    EXPECT_EQ(list(0x123), std::vector<int32_t>{4});
    EXPECT_TRUE(list(0x124).empty());
    EXPECT_TRUE(list(0x125).empty());
    EXPECT_EQ(ethOf(h)->idCount, 1);
    // The value is already listed: nothing to send, VEXO_ID_ENABLED at once.
    EXPECT_EQ(change(h, 0x123, 0x123), VEXO_ID_ENABLED);
    // Disabling while disconnected removes the slot all the same.
    EXPECT_EQ(change(h, 0x80000123, 0x80000123), VEXO_NOT_CONNECTED);
    EXPECT_TRUE(list(0x123).empty());
    EXPECT_EQ(ethOf(h)->idCount, 0);
}

// A range enables each entry once: one command carrying the entry's
// identifier, the handle in the entry's list, one identifier counted. A
// second change (again the same value, or a value of no entry) sends nothing
// more and changes nothing.
struct RangeCase {
    const char *name;
    uint32_t first, last;
    int result;
    uint32_t againFirst, againLast; // the second change; againResult 0: none
    int againResult;
    int entry;
    // The identifier in the one command, which for a shared entry is the entry's own and not
    // necessarily the value asked for.
    uint32_t sentId;
};

class IdFilterRange : public IdFilter, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(IdFilterRange, CommandPayloadAndListEntry) {
    const RangeCase &c = GetParam();
    CommandPeer peer(gw);
    HostHandle *h = open(4);
    EXPECT_EQ(change(h, c.first, c.last), c.result);
    // VEXO_OK in againResult means that the row has no second change.
    if (c.againResult != VEXO_OK) {
        EXPECT_EQ(change(h, c.againFirst, c.againLast), c.againResult);
    }
    // The peer records a request before it replies, so once change has returned the list of
    // requests is complete.
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, uint32_t(VEXO_CMD_ENABLE_ID));
    EXPECT_EQ(reqs[0].payload, idPayload(c.sentId));
    EXPECT_EQ(list(c.entry), std::vector<int32_t>{4});
    EXPECT_EQ(ethOf(h)->idCount, 1);
}

// In the extended row the first value sends the command and the second finds entry 2304 taken, so
// the range as a whole returns VEXO_ID_ENABLED although one command succeeded.
INSTANTIATE_TEST_SUITE_P(
    Table, IdFilterRange,
    ::testing::Values(
        RangeCase{"sameValueTwice", 0x123, 0x123, VEXO_OK, 0x123, 0x123, VEXO_ID_ENABLED, 0x123,
                  0x123},
        // Both extended identifiers map to entry 2304: the second finds it listed.
        RangeCase{"twoExtendedShareOneEntry", 0x20000000, 0x20000001, VEXO_ID_ENABLED, 0, 0,
                  VEXO_OK, 2304, 0x20000000},
        RangeCase{"eventsUseTheirOwnEntries", 0x400000FF, 0x400000FF, VEXO_OK, 0x40000100,
                  0x40000100, VEXO_EINVAL, 2303, 0x400000FF}),
    [](const auto &info) { return std::string(info.param.name); });

// The slot is listed before the gateway is asked: a frame it forwards right
// behind its reply (dispatched while the reply is still on its way to the
// waiting command) reaches the handle.
TEST_F(IdFilter, TheSlotIsListedBeforeTheGatewayIsAsked) {
    // Atomic because the peer's thread writes it and the test reads it. The value -1 also stands
    // for an empty list, so both failures look the same.
    std::atomic<int> listedWhenAsked{-1};
    // The peer calls this before it sends the reply, so it sees the list as it is while the
    // command still waits.
    CommandPeer peer(gw, [&](const CommandPeer::Request &r) {
        listedWhenAsked = atomicLoad(gw->filter.idFilter[0x123][0]);
        return CommandPeer::Reply{0, r.payload, false};
    });
    HostHandle *h = open(4);
    EXPECT_EQ(change(h, 0x123, 0x123), VEXO_OK);
    EXPECT_EQ(listedWhenAsked.load(), 4) << "the enable went out before the slot was listed";
}

TEST_F(IdFilter, AllOnesIsPassedOver) {
    CommandPeer peer(gw);
    HostHandle *h = open(4);
    // As signed words the range is -1, 0, 1. The first names no entry, yet it is skipped and not
    // answered with VEXO_EINVAL, so two commands remain.
    EXPECT_EQ(change(h, 0xFFFFFFFF, 1), VEXO_OK);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].payload, idPayload(0));
    EXPECT_EQ(reqs[1].payload, idPayload(1));
    EXPECT_EQ(ethOf(h)->idCount, 2);
}

// 0x7FFFFFFF is the largest int32_t, so a loop that runs while the value is at most the last one
// would never see its condition fail.
TEST_F(IdFilter, RangeEndingAtTheLargestValueEnds) {
    atomicStore(gw->link.connected, 0);
    HostHandle *h = open(4);
    // All values name no entry; the loop must not wrap around.
    EXPECT_EQ(change(h, 0x7FFFFFFE, 0x7FFFFFFF), VEXO_EINVAL);
}

TEST_F(IdFilter, SixteenthHandleFindsTheListFull) {
    CommandPeer peer(gw);
    std::vector<HostHandle *> hs;
    // Slots 100, 107 and so on up to 205 differ from their positions in the list, so an index
    // stored in place of a slot would be noticed.
    for (int i = 0; i < 16; ++i)
        hs.push_back(open(100 + i * 7));
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(change(hs[i], 0x123, 0x123), VEXO_OK);
    // Fifteen slots and the closing -1 use up the list. The refusal comes before any command or
    // count, so the gateway and idCount know nothing of this handle.
    EXPECT_EQ(change(hs[15], 0x123, 0x123), VEXO_ENOMEM);
    std::vector<int32_t> expect;
    for (int i = 0; i < 15; ++i)
        expect.push_back(100 + i * 7);
    EXPECT_EQ(list(0x123), expect);
    EXPECT_EQ(gw->filter.idFilter[0x123][15], -1);
    EXPECT_EQ(peer.requests().size(), 15u);
    EXPECT_EQ(ethOf(hs[15])->idCount, 0);
}

TEST_F(IdFilter, DisableRangeWithBit31) {
    CommandPeer peer(gw);
    HostHandle *h = open(4);
    ASSERT_EQ(change(h, 0x10, 0x12), VEXO_OK);
    EXPECT_EQ(change(h, 0x80000010, 0x80000012), VEXO_OK);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 6u);
    // Requests 0 to 2 are the enables. The disables carry the identifier without bit 31: request 5
    // has 0x10 + 2 = 0x12.
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(reqs[i].command, uint32_t(VEXO_CMD_DISABLE_ID));
        EXPECT_EQ(reqs[i].payload, idPayload(0x10 + uint32_t(i - 3)));
    }
    EXPECT_TRUE(list(0x10).empty());
    EXPECT_TRUE(list(0x12).empty());
    EXPECT_EQ(ethOf(h)->idCount, 0);
    EXPECT_EQ(change(h, 0x80000010, 0x80000010), VEXO_ID_NOT_ENABLED);
    // Disabling a value that is not listed sends nothing, so the count stays at six.
    EXPECT_EQ(peer.requests().size(), 6u);
}

TEST_F(IdFilter, DisableByOneHandleKeepsTheOthers) {
    CommandPeer peer(gw);
    HostHandle *a = open(1), *b = open(2), *c = open(3);
    for (HostHandle *h : {a, b, c})
        ASSERT_EQ(change(h, 0x10, 0x10), VEXO_OK);
    EXPECT_EQ(change(a, 0x80000010, 0x80000010), VEXO_OK);
    // The command goes out although two other handles still listen to the identifier.
    EXPECT_EQ(peer.requests().back().command, uint32_t(VEXO_CMD_DISABLE_ID));
    EXPECT_EQ(list(0x10), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(gw->filter.idFilter[0x10][2], -1);
}

// A range keeps up to kIdWalkWindow commands under way. A value the
// gateway refuses stays changed and its result is the range's; the values
// behind it that were already under way stay changed too (the gateway was
// told), and nothing after them is touched.
struct RefusalCase {
    const char *name;
    uint32_t first, last;
    uint32_t refused;   // the identifier the gateway answers 5 for
    uint32_t lastTold;  // the last identifier of the range sent and listed
};

class IdFilterRefusal : public IdFilter, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(IdFilterRefusal, FirstRefusalInRangeOrderIsTheAnswer) {
    const RefusalCase &c = GetParam();
    CommandPeer peer(gw, [&](const CommandPeer::Request &r) {
        return CommandPeer::Reply{getBe32(r.payload.data()) == c.refused ? 5u : 0u, r.payload, false};
    });
    HostHandle *h = open(4);
    EXPECT_EQ(change(h, c.first, c.last), 5);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), size_t(c.lastTold - c.first + 1));
    for (uint32_t id = c.first; id <= c.last; ++id) {
        bool told = id <= c.lastTold;
        EXPECT_EQ(list(int(id)), told ? std::vector<int32_t>{4} : std::vector<int32_t>{})
            << "identifier " << id;
        if (told)
            EXPECT_EQ(reqs[id - c.first].payload, idPayload(id)) << "in range order";
    }
    EXPECT_EQ(ethOf(h)->idCount, int(c.lastTold - c.first + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdFilterRefusal,
    ::testing::Values(
        // All three are under way before the first reply.
        RefusalCase{"shortRange", 0x20, 0x22, 0x21, 0x22},
        RefusalCase{"firstOfALongRange", 0x100, 0x140, 0x100, 0x100 + kIdWalkWindow - 1},
        RefusalCase{"insideALongRange", 0x100, 0x140, 0x105, 0x105 + kIdWalkWindow - 1},
        RefusalCase{"lastValue", 0x100, 0x140, 0x140, 0x140}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IdFilter, RefusedDisableStillRemovesTheSlot) {
    CommandPeer peer(gw, [](const CommandPeer::Request &r) {
        return CommandPeer::Reply{r.command == VEXO_CMD_DISABLE_ID ? 5u : 0u, {}, false};
    });
    HostHandle *h = open(4);
    ASSERT_EQ(change(h, 0x20, 0x21), VEXO_OK);
    EXPECT_EQ(change(h, 0x80000020, 0x80000021), 5);
    EXPECT_TRUE(list(0x20).empty());
    EXPECT_TRUE(list(0x21).empty()) << "under way behind the refused one";
    EXPECT_EQ(ethOf(h)->idCount, 0);
}

TEST_F(IdFilter, CloseRemovalKeepsTheOrderOfTheOthers) {
    Hold hold(gw->lock); // as the close holds it
    for (int32_t s : {7, 8, 9}) {
        // The words are written directly, with no handle in these slots; the removal works from
        // the slot number alone.
        gw->filter.idFilter[0x55][s - 7] = s;
        gw->filter.idFilter[2304][s - 7] = s;
    }
    removeSlotFromFilter(gw, 7);
    EXPECT_EQ(list(0x55), (std::vector<int32_t>{8, 9}));
    EXPECT_EQ(gw->filter.idFilter[0x55][2], -1);
    removeSlotFromFilter(gw, 9);
    EXPECT_EQ(list(2304), (std::vector<int32_t>{8}));
    removeSlotFromFilter(gw, 42); // not listed anywhere
    EXPECT_EQ(list(0x55), (std::vector<int32_t>{8}));
}

TEST_F(IdFilter, FullListRemovalMovesTheTerminatorLast) {
    // Fills words 0 to 14, the most a list can hold, and leaves the end mark in word 15.
    for (int i = 0; i < 15; ++i)
        gw->filter.idFilter[3][i] = i;
    {
        Hold hold(gw->lock); // as the close holds it
        removeSlotFromFilter(gw, 0);
    }
    // The 14 remaining slots each move down one word, so word 14 becomes -1 and word 15 keeps its
    // -1.
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(gw->filter.idFilter[3][i], i + 1);
    EXPECT_EQ(gw->filter.idFilter[3][14], -1);
    EXPECT_EQ(gw->filter.idFilter[3][15], -1);
}

} // namespace
} // namespace vexo::test
