// What `vexocan replay` reads: a pipe, line by line as it comes, and the
// logs python-can writes (ASC, BLF, CSV), each written here by python-can
// itself; other files are refused with the formats that are read, and a
// malformed file is one line naming the file, the line (or object) and what
// is wrong.
#include <signal.h>

#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

class ReplayInputTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        signal(SIGPIPE, SIG_IGN);  // a replay that ended early must not end the test
    }
    bool framesArrive(size_t n) { return gw().waitFramesReceived(n, 10s); }
};

// Each line is sent once it came, before the next is written: the test
// writes a line only after the gateway got the frame before it. The lines'
// time stamps still space the frames.
TEST_F(ReplayInputTest, APipeIsSentLineByLineAsItComes) {
    Child replay({vexocanPath(), "replay", "-", "--config", config()}, {}, true);
    const char *lines[] = {"(10.000000) net1 101#01\n", "(10.300000) net1 102#02\n", "(10.600000) net1 103#03\n"};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(replay.writeStdin(lines[i]));
        ASSERT_TRUE(framesArrive(i + 1)) << "frame " << i + 1 << " not sent before the next line came\n"
                                         << replay.err();
    }
    replay.closeStdin();
    ASSERT_EQ(replay.wait(), 0) << replay.err();
    EXPECT_EQ(replay.out(), "net1: 3 frames replayed from standard input in " +
                                replay.out().substr(replay.out().find(" in ") + 4));
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(decode(frames[i]), (SentFrame{uint32_t(0x101 + i), 1, {uint8_t(i + 1)}}));
    EXPECT_GE(frames[1].when - frames[0].when, 295ms);
    EXPECT_GE(frames[2].when - frames[0].when, 595ms);
}

TEST_F(ReplayInputTest, APipeEndsOnCtrlCAndRefusesLoops) {
    Child replay({vexocanPath(), "replay", "net1", "-", "-v", "--config", config()}, {}, true);
    ASSERT_TRUE(replay.writeStdin("(1.000000) can0 123#11\n"));
    // -v prints the frame once its write was confirmed.
    ASSERT_TRUE(replay.waitFor([&] { return replay.out().find(" net1 123#11\n") != std::string::npos; }, 10s))
        << replay.err();
    replay.signal(SIGINT);  // the pipe stays open: the replay waits in its read
    EXPECT_EQ(replay.wait(), 0) << replay.err();
    EXPECT_NE(replay.out().find("1 frame replayed from standard input"), std::string::npos) << replay.out();
    EXPECT_NE(replay.out().find("; interrupted"), std::string::npos) << replay.out();

    auto r = run({"/bin/sh", "-c",
                  "echo '(1.0) net1 123#11' | exec '" + vexocanPath() + "' replay - -l 2 --config '" + config() + "'"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("-l needs a log file: standard input is a pipe"), std::string::npos) << r.err;
    EXPECT_EQ(framesReceived().size(), 1u);
}

// A malformed line of a pipe ends the replay there, naming it; what came
// before it was sent.
TEST_F(ReplayInputTest, AMalformedLineOfAPipeEndsTheReplayThere) {
    auto r = run({"/bin/sh", "-c",
                  "printf '(1.0) net1 123#11\\n(1.1) net1 12#11\\n(1.2) net1 124#11\\n' | exec '" + vexocanPath() +
                      "' replay -t --config '" + config() + "'"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("vexocan replay: standard input:2: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ASSERT_EQ(framesReceived().size(), 1u);
}

// The frames python-can writes in one run of can.Logger, the same in each
// format: data frames of every length, a 29-bit one, and a remote, an error
// and a CAN FD frame, which the gateway cannot send.
const char kWriteLogs[] = R"(
import can, sys
msgs = [can.Message(timestamp=100.0 + i * 0.01, arbitration_id=0x100 + i, data=bytes(range(i)),
                    is_extended_id=False, channel="net1") for i in range(9)]
msgs.append(can.Message(timestamp=100.2, arbitration_id=0x12345678, data=b"\x00\x11\x22",
                        is_extended_id=True, channel="net1"))
msgs.append(can.Message(timestamp=100.3, arbitration_id=0x7FF, is_remote_frame=True, dlc=2, channel="net1"))
msgs.append(can.Message(timestamp=100.4, is_error_frame=True, channel="net1"))
msgs.append(can.Message(timestamp=100.5, arbitration_id=0x321, is_fd=True, data=bytes(12), channel="net1"))
for name in sys.argv[1:]:
    with can.Logger(name) as log:
        for m in msgs:
            log.on_message_received(m)
)";

std::vector<SentFrame> expectedFrames() {
    std::vector<SentFrame> out;
    for (uint8_t i = 0; i < 9; ++i) {
        SentFrame f{uint32_t(0x100 + i), i, {}};
        for (uint8_t b = 0; b < i; ++b) f.data.push_back(b);
        out.push_back(f);
    }
    out.push_back({0x32345678, 3, {0x00, 0x11, 0x22}});
    return out;
}

TEST_F(ReplayInputTest, LogsWrittenByPythonCanReplayToTheirFrames) {
    const auto script = dir_.write("write_logs.py", kWriteLogs);
    auto py = run({"/usr/bin/python3", script, dir_.file("py.asc"), dir_.file("py.blf"), dir_.file("py.csv")});
    ASSERT_EQ(py.code, 0) << py.err;
    struct Case {
        const char *file;
        std::vector<std::string> args;  // before the file
        const char *firstSkip;
    } cases[] = {
        // python-can writes net1 as channel 2 of ASC and BLF, and reads it back as 1.
        {"py.asc", {"replay"}, "py.asc:16"},
        {"py.blf", {"replay"}, "py.blf: object 11"},
        {"py.csv", {"replay", "net1"}, "py.csv:12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        gw().clearMessages();
        auto args = c.args;
        args.push_back(dir_.file(c.file));
        args.push_back("--fast");
        auto r = tool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("net1: 10 of 10 frames replayed"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("skipping 3 lines the gateway cannot send (1 CAN FD frame, 1 error frame, 1 remote "
                             "frame; the first at " + dir_.file(c.firstSkip) + ")"),
                  std::string::npos)
            << r.err;
        std::vector<SentFrame> got;
        for (auto &m : framesReceived()) got.push_back(decode(m));
        EXPECT_EQ(got, expectedFrames());
    }
    // Their time stamps space the frames as python-can wrote them (200 ms
    // from the first to the last; the first may leave late, the others
    // keep to the schedule, so the gap seen may be somewhat shorter).
    gw().clearMessages();
    auto r = tool({"replay", dir_.file("py.blf")});
    ASSERT_EQ(r.code, 0) << r.err;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_GE(frames[9].when - frames[0].when, 150ms);

    // CSV names no channel: without a NET it says to give one.
    r = tool({"replay", dir_.file("py.csv")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("py.csv names no interface (python-can's CSV): give the net"), std::string::npos) << r.err;
}

TEST_F(ReplayInputTest, OtherFilesAreRefusedWithTheFormatsThatAreRead) {
    const auto trc = dir_.write("py.trc", ";$FILEVERSION=2.1\n;$STARTTIME=45000.5\n 1 1000.000 DT 0123 Rx 1 11\n");
    auto r = tool({"replay", "net1", trc});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vexocan replay: " + trc +
                         ": not a log that replay reads (candump -L and vexocan dump -L logs, ASC, BLF, python-can's "
                         "CSV); convert others with python-can (/usr/bin/python3 -m can.logconvert IN OUT.asc, for "
                         "the formats python-can reads) or can-utils (asc2log)\n");
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// One line naming file, line (or BLF object) and what is wrong; nothing sent.
TEST_F(ReplayInputTest, MalformedFilesOfEachFormatNameTheirPlace) {
    const auto script = dir_.write("write_logs.py", kWriteLogs);
    ASSERT_EQ(run({"/usr/bin/python3", script, dir_.file("py.blf")}).code, 0);
    std::string blf;
    {
        std::ifstream in(dir_.file("py.blf"), std::ios::binary);
        blf.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(blf.size(), 200u);
    const std::string ascHead = "date Sun Jan 03 01:09:03.721 PM 2027\nbase hex  timestamps absolute\n";
    const std::string csvHead = "timestamp,arbitration_id,extended,remote,error,dlc,data\n";
    struct Case {
        const char *name;
        std::string text;
        const char *where;  // after the file name
        const char *what;
    } cases[] = {
        {"bad.asc", ascHead + " 0.000000 2  123  Rx   d 3 01 02\n", ":3: ", "length code 3 but 2 data bytes"},
        {"bad.asc", ascHead + " 0.000000 2  800  Rx   d 1 01\n", ":3: ", "out of range for 11-bit"},
        {"bad.asc", ascHead + " 0.000000 2  123  Rx   d 9 01 02 03 04 05 06 07 08 09\n", ":3: ", "above 8"},
        {"bad.asc", ascHead + " 0.000000 2  123  Rx   d 1 G1\n", ":3: ", "data byte 'G1'"},
        {"bad.asc", "base oct\n", ":1: ", "hex or dec"},
        {"bad.csv", csvHead + "1.0,0x123,0,0,0,2,AQ\n", ":2: ", "'AQ' is not base64"},
        {"bad.csv", csvHead + "1.0,0x123,0,0,0,2\n", ":2: ", "7 comma-separated fields"},
        {"bad.csv", csvHead + "x,0x123,0,0,0,1,AQ==\n", ":2: ", "is not a number of seconds"},
        {"bad.csv", csvHead + "1.0,0x800,0,0,0,1,AQ==\n", ":2: ", "11-bit identifier"},
        {"bad.csv", csvHead + "1.0,0x123,0,0,0,2,AQ==\n", ":2: ", "dlc 2 but 1 data bytes"},
        {"bad.blf", blf.substr(0, blf.size() - 40), ": ", "does not fit the file"},
        {"bad.blf", blf.substr(0, 150), ": ", "the file ends inside an object header"},
        {"bad.blf", "LOGG\x05", ": ", "not a BLF file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size() < 200 ? c.text : std::string(c.name));
        const auto file = dir_.write(c.name, c.text);
        auto r = tool({"replay", "net1", file});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.rfind("vexocan replay: " + file + c.where, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// --strict refuses event lines as it refuses other lines it cannot send.
TEST_F(ReplayInputTest, StrictRefusesEventLines) {
    const auto log = dir_.write("ev.log", "(1.000000) net1 123#11\n(1.100000) net1.ev 005#AB\n");
    auto r = tool({"replay", log, "--strict"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("ev.log:2: an event line: the gateway cannot send it (--strict)"), std::string::npos)
        << r.err;
    EXPECT_EQ(gw().counters().accepted, 0u);
}

}  // namespace
