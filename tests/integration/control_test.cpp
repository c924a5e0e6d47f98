// I/O-control codes and the status query against the simulator: what each
// code puts on the wire and what it leaves in the caller's record.
#include <cstring>

#include "control/control.h"
#include "api/can_api.h"
#include "support/plugin_env.h"

using namespace vexo::test;
using Bytes = std::vector<uint8_t>;

namespace {

// Counts up from start and wraps at 256, so seq(1024, 0) ends in 0xFF. Neighbouring bytes differ,
// which makes a wrong byte order visible.
Bytes seq(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(start + i);
    return b;
}

// Reverses the listed (offset, width) fields in a copy of b. The fields must lie inside b and must
// not overlap, because shared bytes would be turned round twice. An empty list gives the bytes
// back as they are.
Bytes reversedWords(const Bytes &b, const std::vector<std::pair<size_t, size_t>> &fields) {
    Bytes out = b;
    for (auto [at, width] : fields)
        std::reverse(out.begin() + long(at), out.begin() + long(at + width));
    return out;
}

// Starts one gateway with default settings and opens h on net 1, so a test begins after the
// handshake and can change the simulator underneath a working handle.
class Control : public PluginEnv {
  protected:
    void SetUp() override {
        bringUp({GatewaySetup{}});
        h = openHandle(1);
    }
    // The last command the simulator received.
    gwsim::Message lastCommand(size_t from) {
        // The caller takes from as the message count just before the call under test, which keeps
        // earlier commands out of the result.
        auto c = commands(0, from);
        EXPECT_FALSE(c.empty());
        // EXPECT_FALSE does not leave the function, so the empty case needs its own answer; back()
        // on an empty vector is undefined.
        return c.empty() ? gwsim::Message{} : c.back();
    }
    std::unique_ptr<vexohost::Handle> h;
};

// One row per I/O-control code. When stored is given it must be size bytes long, because the whole
// record is compared with it afterwards.
struct CodeCase {
    const char *name;
    uint32_t code;       // I/O-control code
    uint32_t command;    // command on the wire
    size_t size;         // record size
    Bytes stored;        // the simulator's value for the command (empty: none)
    // The caller's record afterwards, from the request record (seq from 0x11)
    // and the stored value.
    std::vector<std::pair<size_t, size_t>> converted; // fields reversed in `stored`
};
class ControlCodes : public Control, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ControlCodes, RequestOnTheWireAndRecordAfter) {
    const auto &c = GetParam();
    if (!c.stored.empty()) {
        ASSERT_TRUE(sim().setValue(c.command, c.stored));
    }
    Bytes rec = seq(c.size, 0x11);
    // The ioctl writes its answer over rec, so the request is copied first to compare it with the
    // payload.
    Bytes request = rec;
    size_t from = sim().messageCount();
    ASSERT_EQ(h->ioctl(c.code, rec.data()), 0);
    auto m = lastCommand(from);
    EXPECT_EQ(m.code, c.command);
    EXPECT_EQ(m.payload, request) << "the record goes out as it lies in memory";
    // The reply is converted field by field while the request was not. For code 6 the stored bytes
    // A0 A1 A2 A3 must end up in the record as A3 A2 A1 A0.
    EXPECT_EQ(rec, reversedWords(c.stored, c.converted));
}

// Covers the half-open range from..to with 4-byte fields. The length must be a multiple of 4, or
// the last field would reach past to.
std::vector<std::pair<size_t, size_t>> words32(size_t from, size_t to) {
    std::vector<std::pair<size_t, size_t>> w;
    for (size_t at = from; at < to; at += 4)
        w.push_back({at, 4});
    return w;
}

// An 8-byte field at 0, sixteen 4-byte fields from 8 to 71 and an 8-byte field at 72 fill the 80
// bytes without a gap.
std::vector<std::pair<size_t, size_t>> record80Fields() {
    auto w = words32(8, 72);
    w.insert(w.begin(), {0, 8});
    w.push_back({72, 8});
    return w;
}

// Bytes 16 to 19 are left out on purpose of the comparison: they stay in wire order, so the stored
// 50 51 52 53 must come back unchanged.
std::vector<std::pair<size_t, size_t>> record40Fields() {
    auto w = words32(0, 16);
    auto rest = words32(20, 40);
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
}

// The exchange4 row has an empty field list, so its reply is expected exactly as stored. The name
// becomes part of the test name and must therefore be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, ControlCodes,
    ::testing::Values(CodeCase{"query32_code6", 6, 10, 4, seq(4, 0xA0), {{0, 4}}},
                      CodeCase{"query64_code7", 7, 13, 8, seq(8, 0xB0), {{0, 8}}},
                      CodeCase{"query64_code8", 8, 14, 8, seq(8, 0xC0), {{0, 8}}},
                      CodeCase{"query32_code23", 23, 20, 4, seq(4, 0xD0), {{0, 4}}},
                      CodeCase{"record80_code24", 24, 16, 80, seq(80, 0x20), record80Fields()},
                      CodeCase{"exchange4_code25", 25, 17, 4, seq(4, 0xE0), {}},
                      CodeCase{"record40_code26", 26, 18, 40, seq(40, 0x40), record40Fields()}),
    [](const auto &i) { return std::string(i.param.name); });

// Unlike the codes in the table, this one converts the request: on a little-endian host v lies in
// memory as 04 03 02 01, yet 01 02 03 04 must go out. The caller's variable must not be left
// converted.
TEST_F(Control, Set32SendsValueBigEndianAndKeepsRecord) {
    uint32_t v = 0x01020304;
    size_t from = sim().messageCount();
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_SET32, &v), 0);
    auto m = lastCommand(from);
    EXPECT_EQ(m.code, 19u);
    EXPECT_EQ(m.payload, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_EQ(sim().value(19), (Bytes{1, 2, 3, 4}));
}

// This code accepts a null record and still sends its command, which is why it is absent from the
// list in NullRecordIsAnInvalidArgument.
TEST_F(Control, Record80WithoutArgumentSendsEmptyPayload) {
    size_t from = sim().messageCount();
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_RECORD80, nullptr), 0);
    auto m = lastCommand(from);
    EXPECT_EQ(m.code, 16u);
    EXPECT_TRUE(m.payload.empty());
}

TEST_F(Control, BaudRateSetOnceAndRead) {
    uint32_t code = 6;
    size_t from = sim().messageCount();
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_SET_BAUD, &code), 0);
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_SET_BAUD, &code), 0);
    auto cmds = commands(0, from);
    ASSERT_EQ(cmds.size(), 1u) << "the same code twice sends command 2 once";
    EXPECT_EQ(cmds[0].code, 2u);
    EXPECT_EQ(cmds[0].payload, (Bytes{0, 0, 0, 6}));
    EXPECT_EQ(sim().baudRate(), 6u);
    // Changed in the simulator without the plug-in's knowledge, so a read answered from the
    // remembered code 6 would fail.
    sim().setBaudRate(9);
    uint32_t got = 0;
    from = sim().messageCount();
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_GET_BAUD, &got), 0);
    EXPECT_EQ(got, 9u);
    // The read goes out with code 0 as its payload.
    EXPECT_EQ(lastCommand(from).payload, (Bytes{0, 0, 0, 0}));
    // The caller has not set code 9 before, so the plug-in can leave the command out only because
    // the read updated what it remembers.
    code = 9;
    from = sim().messageCount();
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_SET_BAUD, &code), 0);
    EXPECT_TRUE(commands(0, from).empty()) << "0x8004 taught the plug-in the code";
}

TEST_F(Control, GatewayInformationAsReceived) {
    gwsim::InfoRecord info;
    info.value10 = 0x0102;
    info.features = 0x0863;
    sim().setInfo(info);
    uint8_t rec[38];
    // A filler other than the expected bytes shows that the checked ones were really written.
    std::memset(rec, 0xEE, sizeof rec);
    size_t from = sim().messageCount();
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_GW_INFO, rec), 0);
    auto m = lastCommand(from);
    EXPECT_EQ(m.code, 4u);
    ASSERT_EQ(m.payload.size(), 38u);
    EXPECT_EQ(Bytes(m.payload.begin(), m.payload.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 4}));
    // The record is handed over in wire order: value10 = 0x0102 lies as 01 02, with no conversion
    // to host order.
    EXPECT_EQ(rec[10], 0x01);
    EXPECT_EQ(rec[11], 0x02);
    EXPECT_EQ(rec[30], 0x08);
    EXPECT_EQ(rec[31], 0x63);
}

TEST_F(Control, PassThrough) {
    // The buffer has room for 1024 bytes whatever length is sent, because the length does not
    // limit the reply: further down a request of 1 byte brings back 1024.
    uint8_t buf[1024] = {1, 2, 3};
    VexoPassThrough rec{3, buf};
    size_t from = sim().messageCount();
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_PASS_THROUGH, &rec), 0);
    EXPECT_EQ(lastCommand(from).payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(rec.length, 3u);
    sim().setPassThroughReply(seq(1024, 0));
    rec.length = 1;
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_PASS_THROUGH, &rec), 0);
    EXPECT_EQ(rec.length, 1024u) << "a reply longer than the request is kept whole";
    EXPECT_EQ(buf[1023], uint8_t(1023));
    // The values just outside the range 1 to 1024 are refused before anything reaches the wire.
    for (uint32_t bad : {0u, 1025u}) {
        rec.length = bad;
        from = sim().messageCount();
        EXPECT_EQ(h->ioctl(VEXO_IOCTL_PASS_THROUGH, &rec), VEXO_EINVAL);
        EXPECT_TRUE(commands(0, from).empty());
    }
    rec = {4, nullptr};
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_PASS_THROUGH, &rec), VEXO_EINVAL);
}

TEST_F(Control, ExtendedCodesNeedTheFeatureBit) {
    gwsim::InfoRecord info;
    // This is 0x0863, the value used in the other tests, without bit 0x0800.
    info.features = 0x0063;
    sim().setInfo(info);
    auto h2 = openHandle(1);
    // features are read at the handshake: reconnect to learn the new ones
    sim().closeAll();
    // The first connection counts too, so the reconnection is number 2.
    ASSERT_TRUE(sim().waitAccepted(2, 3000ms));
    CanMsg m[1];
    int32_t n = 1;
    // An accepted connection has not finished its handshake yet. VEXO_NO_ID, the answer of a
    // connected handle without enabled identifiers, shows that the new features are in force.
    ASSERT_TRUE(eventually([&] { return h->take(m, &n) == VEXO_NO_ID; }, 3000ms));
    // Counted after the handshake, whose own commands would otherwise spoil the empty list
    // expected below.
    size_t from = sim().messageCount();
    uint8_t rec[80] = {};
    for (uint32_t code : {VEXO_IOCTL_SET32, VEXO_IOCTL_QUERY32B, VEXO_IOCTL_RECORD80,
                          VEXO_IOCTL_EXCHANGE4, VEXO_IOCTL_RECORD40})
        EXPECT_EQ(h->ioctl(code, rec), VEXO_UNSUPPORTED) << code;
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_RECORD80, nullptr), VEXO_UNSUPPORTED);
    EXPECT_TRUE(commands(0, from).empty());
}

// 13 and 14 are commands on the wire in the table above, but they are not I/O-control codes; the
// two number ranges must not be mixed up.
TEST_F(Control, UnknownCodesAnswerNotImplemented) {
    uint8_t rec[80] = {};
    for (uint32_t code : {0u, 5u, 13u, 14u, 21u, 27u, 0x8002u, 0x8007u, 0x800Du})
        EXPECT_EQ(h->ioctl(code, rec), VEXO_ENOSYS) << code;
}

TEST_F(Control, NullRecordIsAnInvalidArgument) {
    for (uint32_t code :
         {VEXO_IOCTL_RX_PENDING, VEXO_IOCTL_GET_RX_TIMEOUT, VEXO_IOCTL_GET_TX_TIMEOUT,
          VEXO_IOCTL_QUERY32, VEXO_IOCTL_QUERY64A, VEXO_IOCTL_QUERY64B, VEXO_IOCTL_SET_RX_TIMEOUT,
          VEXO_IOCTL_SET_TX_TIMEOUT, VEXO_IOCTL_SET32, VEXO_IOCTL_QUERY32B, VEXO_IOCTL_EXCHANGE4,
          VEXO_IOCTL_RECORD40, VEXO_IOCTL_SET_BAUD, VEXO_IOCTL_GET_BAUD, VEXO_IOCTL_CHANGE_IDS,
          VEXO_IOCTL_GW_INFO, VEXO_IOCTL_PASS_THROUGH})
        EXPECT_EQ(h->ioctl(code, nullptr), VEXO_EINVAL) << code;
}

TEST_F(Control, TimeOuts) {
    uint32_t ms = 0;
    // The time-out is set as a signed value and read back as an unsigned one, so -1 has to be
    // refused rather than turned into a huge wait.
    int32_t set = 1500;
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_SET_RX_TIMEOUT, &set), 0);
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_GET_RX_TIMEOUT, &ms), 0);
    EXPECT_EQ(ms, 1500u);
    set = -1;
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_SET_RX_TIMEOUT, &set), VEXO_EINVAL);
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_GET_RX_TIMEOUT, &ms), 0);
    EXPECT_EQ(ms, 1500u) << "a refused value keeps the old one";
    set = 0;
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &set), 0);
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_GET_TX_TIMEOUT, &ms), 0);
    EXPECT_EQ(ms, 0u);
}

TEST_F(Control, QueueCountAfterWrapAndFlush) {
    auto r = openHandle(1, 0, 16, 15); // 16 entries
    ASSERT_EQ(enableIds(*r, 0x55, 0x55), 0);
    gwsim::Frame f;
    f.id = 0x55;
    f.len = 1;
    auto fill = [&](int n) {
        for (int i = 0; i < n; ++i)
            sim().inject(f);
    };
    auto pending = [&] {
        // Starting at -1 tells a call that wrote nothing from a real count of 0.
        int32_t n = -1;
        EXPECT_EQ(r->ioctl(VEXO_IOCTL_RX_PENDING, &n), 0);
        return n;
    };
    fill(9);
    ASSERT_TRUE(eventually([&] { return pending() == 9; }, 2000ms));
    CanMsg m[9];
    int32_t n = 9;
    ASSERT_EQ(r->take(m, &n), 0);
    ASSERT_EQ(n, 9);
    // Places 9 to 15 take seven messages and 0 to 2 the other three. The write place is then 3 and
    // the read place 9, so the count has to be 3 - 9 + 16 = 10.
    fill(10); // from place 9 over the end to 3
    ASSERT_TRUE(eventually([&] { return pending() == 10; }, 2000ms));
    size_t from = sim().messageCount();
    EXPECT_EQ(r->ioctl(VEXO_IOCTL_FLUSH_RX, nullptr), 0);
    EXPECT_EQ(pending(), 0);
    auto cmd = lastCommand(from);
    EXPECT_EQ(cmd.code, 15u);
    EXPECT_EQ(cmd.payload, (Bytes{'R', 'F', 'L', 'S'}));
}

TEST_F(Control, FlushWhileDisconnectedStillAnswers0) {
    gwsim::Faults f;
    // Set before closeAll(), as the plug-in would otherwise reconnect and the disconnected state
    // would pass.
    f.refuseConnections = true;
    sim().setFaults(f);
    sim().closeAll();
    CanMsg m[1];
    int32_t n = 1;
    ASSERT_TRUE(eventually([&] { return h->take(m, &n) == VEXO_NOT_CONNECTED; }, 2000ms));
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_FLUSH_RX, nullptr), 0);
    int32_t pending = -1;
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_RX_PENDING, &pending), 0);
    EXPECT_EQ(pending, 0);
    CanStatus st;
    // Filled with a non-zero pattern so that the comparison with zero proves the failing call
    // cleared the record.
    std::memset(&st, 0xAA, sizeof st);
    EXPECT_EQ(h->status(&st), VEXO_NOT_CONNECTED);
    CanStatus zero = {};
    EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0) << "an all-zero record after a failure";
}

TEST_F(Control, StatusFromTheInformationRecord) {
    gwsim::InfoRecord info;
    info.value10 = 0xA1A2;
    info.value12 = 0xB1B2;
    info.value14 = 0x1234;
    info.byte32 = int8_t(0x81);
    info.features = 0xFFFF;
    for (size_t i = 0; i < info.ident.size(); ++i)
        info.ident[i] = uint8_t('a' + i);
    sim().setInfo(info);
    CanStatus st;
    ASSERT_EQ(h->status(&st), 0);
    // The two values change places: infoValue1 comes from value12 and infoValue2 from value10.
    EXPECT_EQ(st.infoValue1, 0xB1B2);
    EXPECT_EQ(st.infoValue2, 0xA1A2);
    EXPECT_EQ(st.pluginVersion, 0x2402);
    EXPECT_EQ(st.spare, 0);
    // byte32 forms the top byte and value14 the low 16 bits: 0x81 and 0x1234 give 0x81001234.
    EXPECT_EQ(st.statusWord, 0x81001234u);
    EXPECT_EQ(std::memcmp(st.identBytes, info.ident.data(), 14), 0);
    // The gateway reports 0xFFFF, but just the bits of 0x0863 are passed on.
    EXPECT_EQ(st.featureBits, 0x0863);
}

} // namespace
