// Transmit encoding: the 36-byte frame of every kind byte for byte, the
// ring's full and wrap rules and what a push does to the queue indices.
#include "datapath_fixture.h"

namespace vexo::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes frameBytes(const TxFrame &f) { return Bytes(f.bytes, f.bytes + VEXO_FRAME_SIZE); }

// Copies all eight data bytes whatever len says, so a case with len 3 or 4 still has defined bytes
// behind its length. Fields not set here are zero.
CanMsgT entry(uint32_t id, uint8_t len, std::array<uint8_t, 8> data) {
    CanMsgT m{};
    m.id = id;
    m.len = len;
    std::memcpy(m.data, data.data(), 8);
    return m;
}

struct EncodeCase {
    const char *name;
    CanMsgT msg;
    uint16_t handleWord;
    Bytes expect; // bytes 4..35
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

// The 0xEE fill makes a byte that the encoder leaves unwritten differ from the zeros the table
// expects in the unused tail. The magic is stamped before the encode, so the first check fails if
// encoding damages those four bytes.
TEST_P(Encode, ByteForByte) {
    const EncodeCase &c = GetParam();
    TxFrame f;
    std::memset(f.bytes, 0xEE, sizeof f.bytes); // leftovers of an earlier frame
    putBe32(f.bytes, VEXO_MAGIC_TX);
    encodeTxFrame(&f, &c.msg, c.handleWord, 0);
    Bytes got = frameBytes(f);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{'C', 'T', 'X', 'M'}));
    EXPECT_EQ(Bytes(got.begin() + 4, got.end()), c.expect);
}

const std::array<uint8_t, 8> k18 = {1, 2, 3, 4, 5, 6, 7, 8};

// Item i of an expected list is frame byte i + 4. For "ext", 0x3ABCDEF0 fills bytes 4..7, its
// upper half 0x3ABC stands again in 10..11 and its lower half 0xDEF0 in 24..25. The length is in
// 12..13, the data in 14..21 and the handle word in 22..23. "noConfirm" differs: the whole id is
// repeated in 10..13, the length moves to 22..23 and the handle word to 26..27. All eight data
// bytes are expected even where the length is 3 or 4.
INSTANTIATE_TEST_SUITE_P(
    Table, Encode,
    ::testing::Values(
        EncodeCase{"std", entry(0x123, 8, k18), 0x0C05,
                   {0x00, 0x00, 0x01, 0x23, 0, 0, 0x01, 0x23, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8,
                    0x0C, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"stdFlaggedLength", entry(0x7FF, 0x18, k18), 0x0001,
                   {0x00, 0x00, 0x07, 0xFF, 0, 0, 0x07, 0xFF, 0x00, 0x18, 1, 2, 3, 4, 5, 6, 7, 8,
                    0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"ext", entry(0x3ABCDEF0, 4, k18), 0x0C05,
                   {0x3A, 0xBC, 0xDE, 0xF0, 15, 0, 0x3A, 0xBC, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7,
                    8, 0x0C, 0x05, 0xDE, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Little-endian host: every pair of data bytes swapped.
        EncodeCase{"eventHigh", entry(0x40000085, 8, k18), 0x0C05,
                   {0x40, 0x00, 0x00, 0x85, 10, 0, 0x00, 0x85, 0x00, 0x08, 2, 1, 4, 3, 6, 5, 8,
                    7, 0x0C, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"eventLow", entry(0x40000005, 8, k18), 0x0C05,
                   {0x40, 0x00, 0x00, 0x05, 13, 0, 0x00, 0x05, 0x00, 0x08, 2, 1, 4, 3, 6, 5, 8,
                    7, 0x0C, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"noConfirm", entry(0x41000010, 3, k18), 0x0C05,
                   {0x41, 0x00, 0x00, 0x10, 64, 0, 0x41, 0x00, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7,
                    8, 0x00, 0x03, 0x00, 0x00, 0x0C, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// The table passes 0 for this argument. Here 0x1234 shows that only 0x34 reaches byte 9.
TEST(EncodeReserved, ByteNineCarriesTheReservedWordsLowByte) {
    TxFrame f{};
    CanMsgT m = entry(0x1, 0, {});
    encodeTxFrame(&f, &m, 0, 0x1234);
    EXPECT_EQ(f.bytes[9], 0x34);
}

TEST(RingReset, StampsEverySlot) {
    static GwServer g; // large: not on the stack
    // The 0x55 fill replaces the zeros a static object starts with, so the checks below hold only
    // if the reset itself writes these fields.
    std::memset(static_cast<void *>(&g), 0x55, sizeof g);
    resetTxRing(&g);
    EXPECT_EQ(ringSizeOf(&g.ring), kRingSize);
    EXPECT_EQ(ringCount(&g.ring), 0);
    EXPECT_FALSE(ringWaits(&g.ring));
    for (int i = 0; i < kRingSize; ++i) {
        const TxFrame &f = ringSlot(&g.ring, i);
        ASSERT_EQ(getBe32(f.bytes), VEXO_MAGIC_TX);
        ASSERT_EQ(f.bytes[35], 0);
    }
}

class Trigger : public DatapathFixture {
  protected:
    HostHandle *h = nullptr;
    void SetUp() override {
        DatapathFixture::SetUp();
        h = open(5, 0, 16, 7); // a transmit ring of 8
    }
    // Queues one entry as a write does, without pushing it.
    void queue(uint32_t id) {
        // A failed ASSERT below leaves only this helper; the calling test runs on.
        Hold hold(gw->lock);
        CanMsg m = canMsg(id, 1);
        int32_t taken = 0;
        ASSERT_EQ(txEnqueue(ethOf(h), &m, 1, &taken), VEXO_OK);
        ASSERT_EQ(taken, 1);
    }
    // Takes the lock for the push. The tests call it once for each queued entry.
    int trigger() {
        Hold hold(gw->lock);
        return canTriggerTx(h);
    }
};

TEST_F(Trigger, FullRingChangesNothing) {
    queue(0x1);
    fillRing(0);
    EXPECT_EQ(trigger(), VEXO_RING_FULL);
    // A full ring holds kRingSize - 1 frames, as one slot stays empty to tell full from empty.
    EXPECT_EQ(ringCount(), kRingSize - 1) << "nothing published";
    EXPECT_EQ(txQueued(ethOf(h)), 1);
    EXPECT_EQ(txPushed(ethOf(h)), 0);
    EXPECT_EQ(txInFlight(ethOf(h)), 0);
    // The entry keeps its queued mark, so it is still there for a later push.
    EXPECT_EQ(txPeek(ethOf(h), 0).timestamp, kTxEntryQueued);
}

TEST_F(Trigger, HeadWrapsToZero) {
    queue(0x1);
    placeRing(5, 1023);
    EXPECT_EQ(trigger(), VEXO_OK);
    // The frame goes into slot 1023 and the head moves on to 0; with the tail at 5 the count is
    // 1024 - 5 = 1019.
    EXPECT_EQ(ringCount(), kRingSize - 5) << "head wrapped to 0";
    EXPECT_EQ(getBe32(ringSlot(&gw->ring, 1023).bytes + 4), 0x1u);
    EXPECT_EQ(getBe16(ringSlot(&gw->ring, 1023).bytes + 22), uint16_t(0x0C00 | 5));
}

// Pushing moves the entry from queued to pushed but does not free it: it keeps its place until the
// confirmation comes.
TEST_F(Trigger, ConfirmedFrameIsAwaited) {
    queue(0x1);
    EXPECT_EQ(trigger(), VEXO_OK);
    EXPECT_EQ(txQueued(ethOf(h)), 0);
    EXPECT_EQ(txPushed(ethOf(h)), 1);
    EXPECT_EQ(txInFlight(ethOf(h)), 1);
    EXPECT_EQ(txPeek(ethOf(h), 0).timestamp, kTxEntryAwaited);
}

TEST_F(Trigger, NeverConfirmedFrameRetiresAtOnceWhenNothingIsAhead) {
    for (uint32_t id : {0x40000085u, 0x40000005u, 0x41000010u})
        queue(id);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(trigger(), VEXO_OK);
    EXPECT_EQ(txQueued(ethOf(h)), 0);
    EXPECT_EQ(txPushed(ethOf(h)), 0) << "each retired as it was pushed";
    EXPECT_EQ(txInFlight(ethOf(h)), 0);
}

// Entries retire from the oldest on. The second one is marked done as it is pushed, but stays
// behind the awaited first, so two count as pushed and one as in flight.
TEST_F(Trigger, NeverConfirmedFrameBehindAnAwaitedOneDoesNotRetireIt) {
    queue(0x1);
    queue(0x41000000);
    EXPECT_EQ(trigger(), VEXO_OK);
    EXPECT_EQ(trigger(), VEXO_OK);
    EXPECT_EQ(txPushed(ethOf(h)), 2) << "the data frame still awaits its confirmation";
    EXPECT_EQ(txInFlight(ethOf(h)), 1);
    EXPECT_EQ(txPeek(ethOf(h), 1).timestamp, kTxEntryDone);
}

TEST_F(Trigger, QueueIndexWraps) {
    EthHandle *e = ethOf(h);
    // Seven never-confirmed frames, each retired as it is pushed, bring the
    // three indices to the queue's last entry (txSize 8).
    for (int i = 0; i < 7; ++i) {
        queue(0x41000000);
        ASSERT_EQ(trigger(), VEXO_OK);
    }
    ASSERT_TRUE(txIdle(e));
    // This entry takes index 7, and the head goes from 7 to 0. A data frame is used because it
    // awaits confirmation: the oldest index stays at 7, so the counts are taken across the wrap.
    queue(0x2);
    EXPECT_EQ(txQueued(e), 1) << "txHead wrapped to 0";
    EXPECT_EQ(trigger(), VEXO_OK);
    EXPECT_EQ(txQueued(e), 0) << "txNext wrapped to 0";
    EXPECT_EQ(txPushed(e), 1);
    EXPECT_EQ(txPeek(e, 0).id, 0x2u);
}

} // namespace
} // namespace vexo::test
