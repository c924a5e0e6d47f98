// Receive dispatch: frame kinds, mode filters, lost counts, full queues,
// events, own echoes (confirmation, local echo, window refill) and
// transmit aborts.
#include "datapath_fixture.h"

namespace vexo::test {
namespace {

// The tests build a received frame as an Rx, pass it to dispatchRxFrame through the fixture's
// dispatch and read the outcome from the handles' queues, state bits and transmit counters.
// Handles have to be opened and listed before the frame is dispatched, because the identifier
// lists decide who gets it. Tests that need a frame awaiting confirmation first send with
// canSendVxEth; the echo or abort then refers to the sender by the gateway's tag and its slot
// number. No transmit thread runs, so pushed frames stay in the ring and the counts can be checked
// as soon as dispatch returns.
class Dispatch : public DatapathFixture {
  protected:
    // Listens on every list, so that a frame routed anywhere shows up.
    HostHandle *listenerEverywhere(int slot, uint32_t mode = 0) {
        // The queue takes 16 messages by default, so a frame put on two lists would leave two
        // entries and fail a check for exactly one.
        HostHandle *h = open(slot, mode);
        for (int e = 0; e < VEXO_ID_ENTRIES; ++e)
            listen(h, e);
        return h;
    }
};

// ---- kinds ---------------------------------------------------------------

struct KindCase {
    const char *name;
    uint8_t kind;
    // A standard frame has its whole identifier here. An extended one has the upper half here and
    // the lower half in idLow: 0x1ABC and 0xDEF0 join to 0x1ABCDEF0, and bit 29 marks it as
    // extended, giving 0x3ABCDEF0.
    uint16_t idField;
    // For events the low seven bits count and the kind supplies bit 7: 0x85 with kind 13 gives
    // 0x40000005, while 0x05 with kind 10 gives 0x40000085.
    uint16_t idLow;
    // Tag and slot joined: 0x0405 is slot 5 under tag 0x0400. The rows that are no echo or abort
    // leave it zero, since a data frame has its lost count in the same two bytes.
    uint16_t handleWord;
    bool delivered;
    uint32_t id;
};

class DispatchKinds : public Dispatch, public ::testing::WithParamInterface<KindCase> {};

TEST_P(DispatchKinds, RoutesByKind) {
    const KindCase &c = GetParam();
    HostHandle *h = listenerEverywhere(9);
    Rx rx;
    rx.kind = c.kind;
    rx.idField = c.idField;
    rx.idLow = c.idLow;
    rx.handleWord(c.handleWord);
    rx.len = 0x04;
    rx.data = {1, 2, 3, 4, 5, 6, 7, 8};
    // All eight bytes differ, so swapped or dropped bytes would change the value.
    rx.timestamp = 0x0102030405060708ull;
    dispatch(rx);
    auto q = queued(h);
    // Since the handle is on every list, an empty queue means that the frame was rejected, not
    // that it went to a list nobody watched.
    if (!c.delivered) {
        EXPECT_TRUE(q.empty());
        return;
    }
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].id, c.id);
    EXPECT_EQ(q[0].len, 0x04);
    EXPECT_EQ(q[0].data[0], 1);
    EXPECT_EQ(q[0].data[7], 8);
    EXPECT_EQ(q[0].timestamp, 0x0102030405060708ull);
    EXPECT_EQ(q[0].lost, 0);
}

// 0x0400 is another client's tag (ours is 0x0C00).
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchKinds,
    ::testing::Values(
        KindCase{"std", 0, 0x123, 0, 0, true, 0x123},
        KindCase{"stdMax", 0, 0x7FF, 0, 0, true, 0x7FF},
        KindCase{"stdFieldTooWide", 0, 0x800, 0, 0, false, 0},
        KindCase{"stdField2305", 0, 2305, 0, 0, false, 0},
        KindCase{"ext", 15, 0x1ABC, 0xDEF0, 0, true, 0x3ABCDEF0},
        KindCase{"foreignStdEcho", 5, 0x321, 0, 0x0405, true, 0x321},
        KindCase{"foreignStdEchoTooWide", 5, 0x900, 0, 0x0405, false, 0},
        KindCase{"foreignExtEcho", 16, 0x0001, 0x0002, 0x0405, true, 0x20010002},
        KindCase{"eventLow", 13, 0, 0x0085, 0, true, 0x40000005},
        KindCase{"eventHigh", 10, 0, 0x0005, 0, true, 0x40000085},
        KindCase{"eventHigh127", 10, 0, 0x00FF, 0, true, 0x400000FF},
        KindCase{"unknownKind", 7, 0x123, 0, 0, false, 0},
        KindCase{"foreignAbort", 12, 0x123, 0, 0x0405, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- mode filters ----------------------------------------------------------

struct ModeCase {
    // In the table, 0x10 drops frames with flag 0x10, 0x20 drops frames without it, and 0x100
    // drops data frames with bit 0x20 as well as local echoes. 0x200 lets bit 0x20 through to the
    // reader.
    uint32_t mode;
    // The length byte as received: the length in the low bits, flags above it.
    uint8_t flags;
    int expectLen; // -1: not delivered
};

// Test names must be unique within a suite and keep to letters, digits and underscores, so a row
// is named by its two inputs: mode 0x210 with flags 0x18 becomes mode210_flags18. Two rows with
// the same inputs would clash.
std::string modeName(const ::testing::TestParamInfo<ModeCase> &info) {
    char buf[48];
    snprintf(buf, sizeof buf, "mode%x_flags%02x", info.param.mode, info.param.flags);
    return buf;
}

class DataModes : public Dispatch, public ::testing::WithParamInterface<ModeCase> {};

// Without 0x200 in the mode, the bits above 0x1F are cut off: 0xC8 & 0x1F leaves 0x08. Mode 0x210
// still delivers 0x18, because the word as a whole is not equal to 0x10.
TEST_P(DataModes, FilterAndLengthByte) {
    const ModeCase &c = GetParam();
    HostHandle *h = open(2, c.mode);
    listen(h, 0x55);
    Rx rx;
    rx.idField = 0x55;
    rx.len = c.flags;
    dispatch(rx);
    auto q = queued(h);
    if (c.expectLen < 0) {
        EXPECT_TRUE(q.empty());
    } else {
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].len, c.expectLen);
    }
}

// 0x10 and 0x20 compare the whole mode word for data frames.
INSTANTIATE_TEST_SUITE_P(
    Table, DataModes,
    ::testing::Values(ModeCase{0, 0x08, 0x08}, ModeCase{0, 0x18, 0x18}, ModeCase{0, 0x28, 0x08},
                      ModeCase{0, 0xC8, 0x08}, ModeCase{0x10, 0x08, 0x08},
                      ModeCase{0x10, 0x18, -1}, ModeCase{0x210, 0x18, 0x18},
                      ModeCase{0x20, 0x08, -1}, ModeCase{0x20, 0x18, 0x18},
                      ModeCase{0x220, 0x08, 0x08}, ModeCase{0x100, 0x28, -1},
                      ModeCase{0x100, 0x08, 0x08}, ModeCase{0x200, 0x28, 0x28},
                      ModeCase{0x200, 0x38, 0x38}, ModeCase{0x200, 0x08, 0x08},
                      ModeCase{0x300, 0x28, -1}, ModeCase{0x2, 0x08, 0x08}),
    modeName);

// An own echo comes back to the sending gateway client and is handed to its other handles as a
// local echo. The filters work differently here than for data frames, hence a separate table.
class EchoModes : public Dispatch, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EchoModes, LocalEchoFilterAndLengthByte) {
    const ModeCase &c = GetParam();
    HostHandle *sender = open(1);
    HostHandle *h = open(2, c.mode);
    // The sender is listed as well; otherwise its empty queue would only show that it was not
    // listening.
    listen(sender, 0x55);
    listen(h, 0x55);
    CanMsg m = canMsg(0x55, c.flags, {9, 8, 7, 6, 5, 4, 3, 2});
    int32_t n = 1;
    // The echo needs an entry in flight to confirm. Without this send it would be ignored and
    // neither handle would get anything.
    ASSERT_EQ(canSendVxEth(sender, &m, &n), VEXO_OK);
    // The handle word is 0x0C00 | 1 = 0x0C01; the gateway's own tag is what makes this an own echo
    // and not a foreign one.
    Rx echo = ownEcho(sender, 0x55, c.flags);
    echo.data = {9, 8, 7, 6, 5, 4, 3, 2};
    echo.timestamp = 77;
    dispatch(echo);
    EXPECT_TRUE(queued(sender).empty()) << "the sender gets no echo of its own";
    auto q = queued(h);
    if (c.expectLen < 0) {
        EXPECT_TRUE(q.empty());
    } else {
        ASSERT_EQ(q.size(), 1u);
        // In mode 0x200 a local echo gains bit 0x20, so 0x08 is read as 0x28. In mode 0 the bit is
        // cut off even if it was sent, so 0x28 is read as 0x08.
        EXPECT_EQ(q[0].len, c.expectLen);
        EXPECT_EQ(q[0].id, 0x55u);
        EXPECT_EQ(q[0].data[0], 9);
        EXPECT_EQ(q[0].timestamp, 77u);
    }
    EXPECT_TRUE(txIdle(ethOf(sender))) << "confirmed whatever the filters";
}

// Single bits for local echoes: 0x210 drops flagged echoes too.
INSTANTIATE_TEST_SUITE_P(
    Table, EchoModes,
    ::testing::Values(ModeCase{0, 0x08, 0x08}, ModeCase{0, 0x18, 0x18},
                      ModeCase{0x10, 0x18, -1}, ModeCase{0x210, 0x18, -1},
                      ModeCase{0x10, 0x08, 0x08}, ModeCase{0x20, 0x08, -1},
                      ModeCase{0x20, 0x18, 0x18}, ModeCase{0x100, 0x08, -1},
                      ModeCase{0x200, 0x08, 0x28}, ModeCase{0x200, 0x18, 0x38},
                      ModeCase{0, 0x28, 0x08}),
    modeName);

// ---- lost counts and full queues ----------------------------------------

// Bytes 22..23 of a received frame: a lost count, little-endian and
// saturating at 255, copied to every listener; a foreign echo holds a handle
// word there and adds no lost count.
struct LostCase {
    const char *name;
    uint8_t kind;
    uint16_t idField;
    // The list the frame is routed to, on which both handles must listen; extended frames share
    // list 2304.
    int entry;
    bool echo;     // word is a handle word, not a lost count
    uint16_t word; // bytes 22..23
    uint16_t lost; // what each listener's entry says
};

class DispatchLost : public Dispatch, public ::testing::WithParamInterface<LostCase> {};

// Two handles listen, so that a count given to the first one only, or cleared after the first
// delivery, would show at the second.
TEST_P(DispatchLost, LostCountOfTheEntry) {
    const LostCase &c = GetParam();
    HostHandle *a = open(1), *b = open(2);
    listen(a, c.entry);
    listen(b, c.entry);
    Rx rx;
    rx.kind = c.kind;
    rx.idField = c.idField;
    // The two setters store the word in opposite byte order: lost(0x0100) puts 0 in byte 22 and 1
    // in byte 23, while handleWord(0x0407) puts 4 and 7.
    dispatch(c.echo ? rx.handleWord(c.word) : rx.lost(c.word));
    for (HostHandle *h : {a, b}) {
        auto q = queued(h);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].lost, c.lost);
    }
}

// The count 256 has a zero low byte, so a reader of byte 22 alone would report 0 and not 255. The
// foreign echo's bytes 4 and 7, misread as a count, would be 0x0704 and show as 255, where 0 is
// expected.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchLost,
    ::testing::Values(LostCase{"std", VEXO_RX_STD, 0x10, 0x10, false, 3, 3},
                      // byte 22 zero, byte 23 one
                      LostCase{"stdSaturates", VEXO_RX_STD, 0x10, 0x10, false, 0x0100, 255},
                      LostCase{"ext", VEXO_RX_EXT, 0, 2304, false, 7, 7},
                      LostCase{"foreignEcho", VEXO_RX_STD_ECHO, 0x10, 0x10, true, 0x0407, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Dispatch, FullQueueKeepsTheOldestAndCountsReplacedNewest) {
    HostHandle *h = open(1, 0, 2); // holds two messages
    listen(h, 0x10);
    // Frames 1 and 2 fill the queue. Frame 3 replaces 2 and notes one lost, then frame 4 replaces
    // 3 and notes two; the oldest entry keeps its data and its count of 0.
    for (uint8_t i = 1; i <= 4; ++i) {
        Rx rx;
        rx.idField = 0x10;
        rx.data[0] = i;
        dispatch(rx);
    }
    auto q = queued(h);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].data[0], 1);
    EXPECT_EQ(q[0].lost, 0);
    EXPECT_EQ(q[1].data[0], 4);
    EXPECT_EQ(q[1].lost, 2);
}

TEST_F(Dispatch, LostCountOfAFullQueueStopsAt255) {
    HostHandle *h = open(1, 0, 1); // holds one message
    listen(h, 0x10);
    Rx rx;
    rx.idField = 0x10;
    // The first frame is stored and the other 300 each replace it. A count that wrapped at eight
    // bits would end at 300 - 256 = 44.
    for (int i = 0; i < 301; ++i)
        dispatch(rx);
    auto q = queued(h);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].lost, 255);
}

TEST_F(Dispatch, HandleWithoutQueueOrSlotIsPassedOver) {
    HostHandle *none = open(1, 0, 0);
    HostHandle *h = open(2);
    // The handle without a queue is listed first, so the walk has to go on past it to reach the
    // second.
    listen(none, 0x10);
    listen(h, 0x10);
    {
        Hold hold(gw->lock);
        // filterEnable, which listen uses, needs a handle, so the bare slot number is appended
        // directly. The lock is given back before dispatch, which takes it itself.
        ASSERT_TRUE(filterAppend(gw, 0x10, 300)); // a slot without a handle
    }
    Rx rx;
    rx.idField = 0x10;
    dispatch(rx);
    EXPECT_EQ(queued(h).size(), 1u);
}

TEST_F(Dispatch, DataFrameWakesTheReaderAndNotesIt) {
    HostHandle *h = open(1);
    listen(h, 0x10);
    // Puts the handle into the state of a read that is blocked, without a thread that really
    // waits.
    ethOf(h)->state |= kReadBusy | kReaderWaits;
    // A different result is set beforehand, so that the VEXO_OK below can only come from the
    // dispatch.
    ethOf(h)->rxResult = VEXO_RX_TIMEOUT;
    Rx rx;
    rx.idField = 0x10;
    dispatch(rx);
    EXPECT_EQ(ethOf(h)->state & kReaderWaits, 0u);
    EXPECT_EQ(ethOf(h)->rxTimerFlags & kRxDelivered, kRxDelivered);
    EXPECT_EQ(ethOf(h)->rxResult, VEXO_OK);
}

// ---- events ---------------------------------------------------------------

TEST_F(Dispatch, EventsReachEveryListedHandleWhateverItsMode) {
    std::vector<HostHandle *> hs;
    int slot = 1;
    // As data, length byte 0x3F would be dropped by modes 0x10, 0x100 and 0x300, and mode 0 would
    // cut off its bit 0x20. Events have to arrive whole in all of these.
    for (uint32_t mode : {0u, 0x10u, 0x20u, 0x100u, 0x2u, 0x300u}) {
        hs.push_back(open(slot++, mode));
        // The high event kind adds 0x80 to the low bits 0x05, which gives event 0x85 and list 2048
        // + 0x85 = 2181.
        listen(hs.back(), 2048 + 0x85);
    }
    ethOf(hs[0])->state |= kReaderWaits;
    Rx rx;
    rx.kind = VEXO_RX_EVENT_HI;
    rx.idLow = 0x05;
    rx.len = 0x3F;
    rx.data = {0xAA};
    rx.timestamp = 5;
    dispatch(rx);
    for (HostHandle *h : hs) {
        auto q = queued(h);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].id, 0x40000085u);
        EXPECT_EQ(q[0].len, 0x3F) << "the whole length byte";
        EXPECT_EQ(q[0].data[0], 0xAA);
        EXPECT_EQ(q[0].timestamp, 5u);
    }
    EXPECT_EQ(ethOf(hs[0])->state & kReaderWaits, 0u);
    // An event wakes the reader as a data frame does, but does not set kRxDelivered.
    EXPECT_EQ(ethOf(hs[0])->rxTimerFlags & kRxDelivered, 0u);
}

// ---- own echoes -----------------------------------------------------------

TEST_F(Dispatch, OwnEchoConfirmsAndRefillsTheWindow) {
    HostHandle *s = open(5);
    HostHandle *other = open(6);
    listen(other, 0x123);
    std::vector<CanMsg> msgs;
    // The first data byte numbers the messages, so the local echo tells which entry was confirmed.
    for (uint8_t i = 0; i < 20; ++i)
        msgs.push_back(canMsg(0x123, 8, {i}));
    int32_t n = 20;
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    ASSERT_EQ(n, 20);
    // The window lets 16 frames into the ring; the other four stay queued until confirmations make
    // room.
    EXPECT_EQ(ringCount(), 16);
    EXPECT_EQ(txInFlight(ethOf(s)), 16);

    // The send has already kicked the transmit side. The bit is cleared so that finding it set
    // later proves that the refill kicked again.
    atomicAnd(gw->txw.txKick, ~1u);
    Rx echo = ownEcho(s, 0x123);
    echo.timestamp = 99;
    dispatch(echo);
    EthHandle *e = ethOf(s);
    // The echo takes 16 pushed and 4 queued to 15 and 4, and the refill then to 16 and 3. The ring
    // rises to 17, as nothing takes frames out of it here.
    EXPECT_EQ(txPushed(e), 16) << "one of 20 retired, the next pushed";
    EXPECT_EQ(txQueued(e), 3);
    EXPECT_EQ(txInFlight(e), 16);
    EXPECT_EQ(ringCount(), 17);
    EXPECT_EQ(atomicLoad(gw->txw.txKick) & 1u, 1u);
    auto q = queued(other);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].data[0], 0) << "the oldest entry is the one confirmed";
    EXPECT_EQ(q[0].timestamp, 99u);
}

TEST_F(Dispatch, OwnEchoWithNothingAwaitedIsIgnored) {
    HostHandle *s = open(5);
    HostHandle *other = open(6);
    listen(other, 0x123);
    dispatch(ownEcho(s, 0x123));
    EXPECT_TRUE(queued(other).empty());
    EXPECT_TRUE(txIdle(ethOf(s)));
    // Slots beyond the table and empty slots name no sender.
    Rx rx = ownEcho(s, 0x123);
    // Slot numbers up to 1023 fit below the lowest tag bit 0x0400, so 0x0C00 | 600 still carries
    // the own tag and it is the slot that names no handle.
    dispatch(rx.handleWord(uint16_t(gw->peer.handleTag | 600)));
    dispatch(rx.handleWord(uint16_t(gw->peer.handleTag | 77)));
    EXPECT_TRUE(queued(other).empty());
}

TEST_F(Dispatch, OwnEchoWithAnOutOfTableIdentifierFieldMatchesNothing) {
    HostHandle *s = open(5);
    HostHandle *other = open(6);
    listen(other, 0x123);
    CanMsg m = canMsg(0x123);
    int32_t n = 1;
    ASSERT_EQ(canSendVxEth(s, &m, &n), VEXO_OK);
    // Tag and slot are right and a frame is awaited, so only the identifier field, far above
    // 0x7FF, can keep the echo from confirming it.
    dispatch(ownEcho(s, 0xFFFF));
    EXPECT_EQ(txPushed(ethOf(s)), 1) << "nothing retired";
    EXPECT_EQ(txInFlight(ethOf(s)), 1);
    EXPECT_TRUE(queued(other).empty());
}

TEST_F(Dispatch, OwnExtendedEchoUsesTheExtendedList) {
    HostHandle *s = open(5);
    HostHandle *other = open(6);
    listen(other, 2304);
    CanMsg m = canMsg(0x3ABCDEF0, 2, {1, 2});
    int32_t n = 1;
    ASSERT_EQ(canSendVxEth(s, &m, &n), VEXO_OK);
    // The first push into the fresh ring lands in slot 0. The echo is built from that slot because
    // ownEcho makes standard echoes only.
    Rx echo = echoOf(0);
    EXPECT_EQ(echo.kind, VEXO_RX_EXT_ECHO);
    dispatch(echo);
    auto q = queued(other);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].id, 0x3ABCDEF0u);
    EXPECT_EQ(q[0].len, 2);
}

TEST_F(Dispatch, LastConfirmationCompletesTheWaitingWriter) {
    HostHandle *s = open(5);
    CanMsg m = canMsg(0x1);
    int32_t n = 1;
    ASSERT_EQ(canSendVxEth(s, &m, &n), VEXO_OK);
    ethOf(s)->state |= kWriteBusy | kWriterWaits;
    // A value the dispatch would not leave behind, so that VEXO_OK shows the result was really
    // written.
    ethOf(s)->txResult = -99;
    // Only one frame was sent, so this echo leaves nothing queued or in flight, which is the
    // condition for waking the writer.
    dispatch(ownEcho(s, 0x1));
    EXPECT_EQ(ethOf(s)->state & kWriterWaits, 0u);
    EXPECT_EQ(ethOf(s)->txResult, VEXO_OK);
}

// A refill that meets a full ring loses nothing: what is in flight stays
// awaited, the rest stays queued, and the sender that makes room pushes it.
TEST_F(Dispatch, RingFullDuringRefillKeepsTheRestForTheNextSender) {
    HostHandle *s = open(5, 0, 16, 64);
    std::vector<CanMsg> msgs(20, canMsg(0x7));
    int32_t n = 20;
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    ASSERT_EQ(txInFlight(ethOf(s)), 16);
    ethOf(s)->state |= kWriteBusy | kWriterWaits;
    fillRing(0); // no room for the refill push
    dispatch(ownEcho(s, 0x7));
    EthHandle *e = ethOf(s);
    EXPECT_EQ(txQueued(e), 4);
    EXPECT_EQ(txInFlight(e), 15);
    EXPECT_NE(e->state & kWriterWaits, 0u) << "the writer waits on";
    drainRing();
    {
        Hold hold(gw->lock);
        pushBlockedWrites(gw);
    }
    EXPECT_EQ(txQueued(e), 3);
    EXPECT_EQ(txInFlight(e), 16);
    EXPECT_EQ(ringCount(), 1);
}

// ---- transmit aborts ----------------------------------------------------

// The gateway gives up what it holds of the handle: the frames that left
// the ring (or are being sent) retire, queued messages are dropped, the
// writer gets 260. Frames no sender has taken yet reach the gateway after
// its report and stay awaited, each retired by its own echo
// (never-confirmed ones among them count for nothing).
struct GiveUpCase {
    const char *name;
    int sent;        // of the 16 pushed, frames that left the ring
    bool mixed;      // a never-confirmed message among those still in the ring
    bool restTaken;  // the rest is taken by a sender, its send not ended
};

void PrintTo(const GiveUpCase &c, std::ostream *os) { *os << c.name; }

class GatewayGivesUp : public Dispatch, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(GatewayGivesUp, RetiresWhatReachedTheGateway) {
    const GiveUpCase &c = GetParam();
    HostHandle *s = open(5);
    HostHandle *other = open(6);
    listen(other, 0x7);
    std::vector<CanMsg> msgs;
    for (int i = 0; i < 20; ++i)
        msgs.push_back(canMsg(0x7, 8, {uint8_t(i)}));
    if (c.mixed)
        msgs.insert(msgs.begin() + c.sent, canMsg(0x41000007));
    int32_t n = int32_t(msgs.size());
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    ASSERT_EQ(txInFlight(ethOf(s)), 16);
    {
        Hold hold(gw->lock);
        RingRun run;
        ASSERT_TRUE(ringTakeRun(&gw->ring, &run));
        ringEndRun(&gw->ring, run, c.sent);
        if (c.restTaken)
            ASSERT_TRUE(ringTakeRun(&gw->ring, &run));
    }
    ethOf(s)->state |= kWriteBusy | kWriterWaits;
    Rx abortRx;
    abortRx.kind = VEXO_RX_TX_ABORT2;
    dispatch(abortRx.handleWord(uint16_t(gw->peer.handleTag | 5)));
    EthHandle *e = ethOf(s);
    const int notSent = c.restTaken ? 0 : 16 - c.sent;
    EXPECT_EQ(txQueued(e), 0);
    EXPECT_EQ(txInFlight(e), notSent);
    EXPECT_EQ(e->txResult, VEXO_TX_ABORTED);
    EXPECT_EQ(e->state & kWriterWaits, 0u);
    // The frames left in the ring go out, and each echo confirms its own.
    for (int i = 0; i < notSent; ++i) {
        Rx echo = ownEcho(s, 0x7);
        echo.data = {uint8_t(c.sent + i)};
        dispatch(echo);
    }
    EXPECT_TRUE(txIdle(e));
    EXPECT_EQ(txInFlight(e), 0);
    std::vector<uint8_t> tags;
    for (const CanMsgT &m : queued(other))
        tags.push_back(m.data[0]);
    std::vector<uint8_t> expect;
    for (int i = c.sent; i < c.sent + notSent; ++i)
        expect.push_back(uint8_t(i));
    EXPECT_EQ(tags, expect);
}

INSTANTIATE_TEST_SUITE_P(Table, GatewayGivesUp,
                         ::testing::Values(GiveUpCase{"all_sent", 16, false, false},
                                           GiveUpCase{"none_sent", 0, false, false},
                                           GiveUpCase{"ten_sent", 10, false, false},
                                           GiveUpCase{"ten_sent_never_confirmed_between", 10, true, false},
                                           GiveUpCase{"ten_sent_rest_being_sent", 10, false, true},
                                           GiveUpCase{"all_being_sent", 0, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Dispatch, TransmitAbortWithAForeignTagOrNoHandleChangesNothing) {
    HostHandle *s = open(5);
    std::vector<CanMsg> msgs(3, canMsg(0x7));
    int32_t n = 3;
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    ethOf(s)->state |= kWriteBusy | kWriterWaits;
    Rx rx;
    rx.kind = VEXO_RX_TX_ABORT;
    // Slot 5 exists and has frames in flight, so only the foreign tag keeps this abort from
    // hitting it.
    dispatch(rx.handleWord(0x0400 | 5));
    dispatch(rx.handleWord(uint16_t(gw->peer.handleTag | 6)));
    // Own tag, but a slot beyond the table; the word before it named a slot inside the table with
    // no handle.
    dispatch(rx.handleWord(uint16_t(gw->peer.handleTag | 1000)));
    EXPECT_EQ(txInFlight(ethOf(s)), 3);
    EXPECT_EQ(ethOf(s)->state & kWriterWaits, kWriterWaits);
}

} // namespace
} // namespace vexo::test
