// Confirmations retire the awaited frame they match by identifier and length
// code (the data choose among those), and the older awaited frames with it;
// an echo that matches nothing is ignored; the window counts only what still
// awaits a confirmation.
#include "datapath_fixture.h"

namespace vexo::test {
namespace {

CanMsg tagged(uint32_t id, uint8_t tag, uint8_t len = 8) { return canMsg(id, len, {tag}); }

struct EchoSpec {
    uint8_t kind = VEXO_RX_STD_ECHO;
    uint32_t id = 0x123; // as the queue holds it (bit 29 for 29-bit)
    uint8_t len = 8;
    std::array<uint8_t, 8> data{};
};

struct MatchCase {
    const char *name;
    std::vector<CanMsg> sent;
    EchoSpec echo;
    bool confirms;
    uint8_t localTag;    // data[0] of the local echo, when it confirms
    int inFlightAfter;
    int retiredAfter; // of the frames sent, all pushed
};

class TxMatch : public DatapathFixture, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(TxMatch, ConfirmationRetiresTheFrameItMatches) {
    const MatchCase &c = GetParam();
    HostHandle *s = open(5, 0, 16, 64);
    HostHandle *other = open(6, 0, 64);
    listen(other, 0x123);
    listen(other, VEXO_ID_ENTRY_EXT);
    std::vector<CanMsg> sent = c.sent;
    int32_t n = int32_t(sent.size());
    ASSERT_EQ(canSendVxEth(s, sent.data(), &n), VEXO_OK);
    ASSERT_EQ(n, int32_t(sent.size()));

    Rx rx;
    rx.kind = c.echo.kind;
    rx.idField = uint16_t(c.echo.kind == VEXO_RX_EXT_ECHO ? c.echo.id >> 16 : c.echo.id);
    rx.idLow = uint16_t(c.echo.kind == VEXO_RX_EXT_ECHO ? c.echo.id : 0);
    rx.len = c.echo.len;
    rx.data = c.echo.data;
    rx.handleWord(uint16_t(gw->peer.handleTag | 5));
    dispatch(rx);

    auto local = queued(other);
    if (c.confirms) {
        ASSERT_EQ(local.size(), 1u) << "the local echo of the confirmed frame";
        EXPECT_EQ(local[0].data[0], c.localTag);
    } else {
        EXPECT_TRUE(local.empty());
    }
    EXPECT_EQ(txInFlight(ethOf(s)), c.inFlightAfter);
    EXPECT_EQ(int(sent.size()) - txPushed(ethOf(s)), c.retiredAfter);
}

std::array<uint8_t, 8> d(std::initializer_list<uint8_t> v) {
    std::array<uint8_t, 8> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TxMatch,
    ::testing::Values(
        MatchCase{"oldest", {tagged(0x123, 0), tagged(0x123, 1), tagged(0x123, 2)},
                  {VEXO_RX_STD_ECHO, 0x123, 8, d({0})}, true, 0, 2, 1},
        MatchCase{"third_retires_the_two_older",
                  {tagged(0x123, 0), tagged(0x123, 1), tagged(0x123, 2), tagged(0x123, 3)},
                  {VEXO_RX_STD_ECHO, 0x123, 8, d({2})}, true, 2, 1, 3},
        MatchCase{"other_data_confirm_the_oldest", {tagged(0x123, 0), tagged(0x123, 1)},
                  {VEXO_RX_STD_ECHO, 0x123, 8, d({9})}, true, 0, 1, 1},
        MatchCase{"equal_data_choose_among_the_same_identifier_and_length",
                  {tagged(0x123, 0), tagged(0x124, 1), tagged(0x123, 1, 7), tagged(0x123, 1)},
                  {VEXO_RX_STD_ECHO, 0x123, 8, d({1})}, true, 1, 0, 4},
        MatchCase{"other_data_confirm_the_oldest_of_the_same_length",
                  {tagged(0x123, 0, 7), tagged(0x123, 1), tagged(0x123, 2)},
                  {VEXO_RX_STD_ECHO, 0x123, 8, d({0})}, true, 1, 1, 2},
        MatchCase{"nothing_awaited_of_the_identifier_is_ignored",
                  {tagged(0x123, 0), tagged(0x123, 1)},
                  {VEXO_RX_STD_ECHO, 0x125, 8, d({0})}, false, 0, 2, 0},
        MatchCase{"other_identifier_is_ignored", {tagged(0x123, 0)},
                  {VEXO_RX_STD_ECHO, 0x124, 8, d({0})}, false, 0, 1, 0},
        MatchCase{"identical_frames_oldest_first",
                  {tagged(0x123, 5), tagged(0x123, 5), tagged(0x123, 5)},
                  {VEXO_RX_STD_ECHO, 0x123, 8, d({5})}, true, 5, 2, 1},
        MatchCase{"other_length_is_ignored", {tagged(0x123, 0, 8)},
                  {VEXO_RX_STD_ECHO, 0x123, 7, d({0})}, false, 0, 1, 0},
        MatchCase{"bytes_past_the_length_are_not_compared", {canMsg(0x123, 2, {1, 2})},
                  {VEXO_RX_STD_ECHO, 0x123, 2, d({1, 2, 0xEE, 0xEE})}, true, 1, 0, 1},
        MatchCase{"flag_bits_of_the_length_are_not_compared", {tagged(0x123, 7, 0x18)},
                  {VEXO_RX_STD_ECHO, 0x123, 0x38, d({7})}, true, 7, 0, 1},
        MatchCase{"extended", {tagged(0x123, 0), tagged(0x3ABCDEF0, 4)},
                  {VEXO_RX_EXT_ECHO, 0x3ABCDEF0, 8, d({4})}, true, 4, 0, 2},
        MatchCase{"extended_echo_is_not_a_standard_frame", {tagged(0x123, 0)},
                  {VEXO_RX_EXT_ECHO, 0x20000123, 8, d({0})}, false, 0, 1, 0},
        MatchCase{"never_confirmed_entries_between",
                  {tagged(0x123, 0), tagged(0x41000001, 0), tagged(0x123, 1)},
                  {VEXO_RX_STD_ECHO, 0x123, 8, d({1})}, true, 1, 0, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// How the gateway echoes: the frame as sent, or with other data bytes and
// other flag bits in the length byte. Frames that differ in data only cannot
// be told apart by the second kind of echo, so with it the frames differ in
// their length codes.
enum class Echoes { AsSent, Altered };

class TxWindow : public DatapathFixture, public ::testing::WithParamInterface<Echoes> {
  protected:
    bool altered() const { return GetParam() == Echoes::Altered; }
    uint8_t lengthOf(int i) const { return altered() ? uint8_t(1 + i % 8) : 8; }
    Rx echo(int slotInRing) {
        Rx rx = echoOf(slotInRing);
        if (altered()) {
            rx.len ^= 0xF0;
            for (uint8_t &b : rx.data)
                b = uint8_t(~b);
        }
        return rx;
    }
};

// The gateway loses three of sixteen frames in flight without a word and
// confirms the rest: the lost ones retire with the next confirmation, so the
// window refills to sixteen and every later frame is confirmed as itself.
TEST_P(TxWindow, LostFramesRetireWithTheNextConfirmationAndFreeTheWindow) {
    HostHandle *s = open(5, 0, 16, 128);
    HostHandle *other = open(6, 0, 256);
    listen(other, 0x123);
    std::vector<CanMsg> msgs;
    for (int i = 0; i < 60; ++i)
        msgs.push_back(tagged(0x123, uint8_t(i), lengthOf(i)));
    int32_t n = 60;
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    ASSERT_EQ(ringCount(), 16);
    std::vector<uint8_t> expect;
    for (int slot = 0; slot < 16; ++slot) {
        if (slot == 2 || slot == 7 || slot == 11)
            continue; // lost
        dispatch(echo(slot));
        expect.push_back(uint8_t(slot));
    }
    EXPECT_EQ(txInFlight(ethOf(s)), 16) << "the lost frames hold no place";
    EXPECT_EQ(ringCount(), 32);
    for (int slot = 16; slot < 60; ++slot) {
        dispatch(echo(slot));
        expect.push_back(uint8_t(slot));
    }
    std::vector<uint8_t> got;
    for (const CanMsgT &m : queued(other))
        got.push_back(m.data[0]);
    EXPECT_EQ(got, expect) << "each local echo shows the frame that was confirmed";
    EXPECT_EQ(txInFlight(ethOf(s)), 0);
    EXPECT_TRUE(txIdle(ethOf(s)));
}

// Sixteen frames of one identifier and length, all echoed: every echo
// confirms one, whatever data it carries, and the window is free again.
TEST_P(TxWindow, EveryEchoConfirmsOneFrameAndFreesItsPlace) {
    HostHandle *s = open(5, 0, 16, 64);
    std::vector<CanMsg> msgs;
    for (int i = 0; i < 16; ++i)
        msgs.push_back(tagged(0x123, uint8_t(i)));
    int32_t n = 16;
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    ASSERT_EQ(ringCount(), 16);
    for (int slot = 0; slot < 16; ++slot) {
        dispatch(echo(slot));
        EXPECT_EQ(txInFlight(ethOf(s)), 15 - slot) << "after echo " << slot;
    }
    EXPECT_TRUE(txIdle(ethOf(s)));
    n = 1;
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    EXPECT_EQ(ringCount(), 17) << "the next frame goes out at once";
}

INSTANTIATE_TEST_SUITE_P(Echoes, TxWindow, ::testing::Values(Echoes::AsSent, Echoes::Altered),
                         [](const auto &info) {
                             return std::string(info.param == Echoes::AsSent ? "as_sent" : "altered");
                         });

} // namespace
} // namespace vexo::test
