// `vexocan gwsim --replay`: a conversation recorded with `gwsim --pcap`
// played back to the plug-in gives `vexocan dump` the same frames, in the
// same order, with the same gateway time stamps, and a command the same
// result; captures that cannot be played end the tool with the reason,
// exit status 1 and nothing played.
#include "support/capture_builder.h"
#include "support/cmd_request.h"
#include "tools/tool_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace vexo::tooltest;
using vexo::test::Bytes;
using vexo::test::CaptureBuilder;

namespace {

// The port in "listening on HOST:PORT", once the tool has printed it.
uint16_t listeningPort(Child &c) {
    EXPECT_TRUE(c.waitFor([&] { return c.out().find('\n') != std::string::npos; }, 10s)) << c.err();
    std::smatch m;
    const std::string out = c.out();
    if (!std::regex_search(out, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
        ADD_FAILURE() << "no 'listening on' in: " << out << c.err();
        return 0;
    }
    return uint16_t(std::stoi(m[1].str()));
}

// One dump log line: microseconds since the first line, and the rest.
struct Line {
    int64_t offsetUs;
    std::string frame;
    bool operator==(const Line &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Line &l) { return os << "+" << l.offsetUs << " " << l.frame; }

std::vector<Line> parseLog(const std::string &out) {
    std::vector<Line> lines;
    const std::regex re(R"(\((\d+)\.(\d{6})\) (.*))");
    int64_t first = -1;
    for (const auto &l : splitLines(out)) {
        std::smatch m;
        if (!std::regex_match(l, m, re)) {
            ADD_FAILURE() << "not a log line: " << l;
            continue;
        }
        const int64_t us = std::stoll(m[1].str()) * 1000000 + std::stoll(m[2].str());
        if (first < 0) first = us;
        lines.push_back({us - first, m[3].str()});
    }
    return lines;
}

std::vector<std::string> dumpArgs(const std::string &config) {
    return {vexocanPath(), "dump", "1", "123", "12345678", "ev:5", "--events", "-L", "--config", config};
}

// Where two logs part, for the failure message.
std::string firstDifference(const std::vector<Line> &a, const std::vector<Line> &b) {
    std::ostringstream os;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    os << a.size() << " against " << b.size() << " lines, equal up to line " << i;
    if (i < a.size()) os << "; live: " << a[i];
    if (i < b.size()) os << "; replayed: " << b[i];
    return os.str();
}

std::string withoutAddress(std::string s) { return std::regex_replace(s, std::regex(R"(127\.0\.0\.1:\d+)"), "ADDR"); }

TEST(GwsimReplay, ARecordedConversationPlaysBackToThePluginAsItWasLive) {
    TempDir dir;
    const std::string capture = dir.file("link.pcap");
    // Generators on two identifiers and an event (done 1.3 s after the
    // start), a command that fails, and the link dropped 1.5 s into every
    // connection, so that the dump's reconnection gets no frames.
    Child sim({vexocanPath(), "gwsim", "--port", "0", "--pcap", capture, "-v", "--gen", "123:8:5000:260", "--gen",
               "12345678:4:7000:185", "--gen", "ev:5:2:60000:21", "--result", "0x16@2", "--close-at", "1500"});
    const uint16_t livePort = listeningPort(sim);
    ASSERT_NE(livePort, 0);
    const std::string liveConf = dir.write("live.conf", configText({livePort}));
    RunResult liveBaud;
    std::vector<Line> live;
    std::string liveErr;
    {
        Child dump(dumpArgs(liveConf));
        ASSERT_TRUE(dump.waitForErr("receiving")) << dump.err();
        liveBaud = vexocan({"baud", "1", "0x14", "--config", liveConf});  // the capture's second connection
        // The third: the dump back after the dropped link, through its
        // handshake to the three identifiers enabled again.
        EXPECT_TRUE(sim.waitFor(
            [&] {
                const std::string &e = sim.err();
                size_t n = 0;
                for (size_t at = 0; (at = e.find("conn 3: command 7 ", at)) != std::string::npos; ++at) ++n;
                return n == 3;
            },
            15s))
            << sim.err();
        dump.signal(SIGINT);
        dump.wait();
        live = parseLog(dump.out());
        liveErr = dump.err();
    }
    sim.signal(SIGINT);
    ASSERT_EQ(sim.wait(), 0) << sim.err();
    ASSERT_EQ(liveBaud.code, 1) << "the forced result makes it fail: " << liveBaud.err;
    size_t frames123 = 0, frames29 = 0, events = 0;
    for (const auto &l : live) {
        frames123 += l.frame.rfind("net1 123#", 0) == 0;
        frames29 += l.frame.rfind("net1 12345678#", 0) == 0;
        events += l.frame.rfind("net1.ev 005#", 0) == 0;
    }
    ASSERT_GT(frames123, 10u);
    ASSERT_GT(frames29, 10u);
    ASSERT_GT(events, 1u);

    // Played back: the same lines, then the dropped link, and the dump's
    // reconnection is served the captured reconnection (the baud tool's
    // connection, which overlapped the dump's, is not one).
    Child replay({vexocanPath(), "gwsim", "--replay", capture, "-v", "--stats"});
    const uint16_t replayPort = listeningPort(replay);
    ASSERT_NE(replayPort, 0);
    RunResult dumped;
    {
        Child dump(dumpArgs(dir.write("replay.conf", configText({replayPort}))));
        EXPECT_TRUE(replay.waitFor(
            [&] {
                return std::regex_search(replay.err(), std::regex(R"(conn 2 \+[0-9.]+ s: played enable identifier reply)"));
            },
            15s))
            << replay.err();
        dump.signal(SIGINT);
        dump.wait();
        dumped.out = dump.out();
        dumped.err = dump.err();
    }
    const auto replayed = parseLog(dumped.out);
    EXPECT_TRUE(replayed == live) << "same frames, same order, same gateway time stamps: "
                                  << firstDifference(live, replayed) << "\nlive dump: " << liveErr
                                  << "\nreplayed dump: " << dumped.err;
    EXPECT_NE(dumped.err.find("link down"), std::string::npos) << dumped.err;
    replay.signal(SIGINT);
    ASSERT_EQ(replay.wait(), 0) << replay.err();
    const std::string &log = replay.err();
    EXPECT_NE(log.find("connection 2 and every later one play stream 2 of"), std::string::npos) << log;
    EXPECT_NE(log.find(": played information reply #80000001"), std::string::npos) << log;
    EXPECT_NE(log.find("closed the connection, as in the capture: the gateway closed the connection"),
              std::string::npos);
    EXPECT_NE(log.find("played: replies"), std::string::npos) << "--stats";
    // What conn 1 played, named as the dissector names it, is what the dump read.
    size_t played123 = 0, played29 = 0, playedEvents = 0;
    for (const auto &l : splitLines(log)) {
        if (l.rfind("gwsim: conn 1 ", 0) != 0) continue;
        played123 += l.find(": played rx 123 [8]") != std::string::npos;
        played29 += l.find(": played rx 12345678 [4]") != std::string::npos;
        playedEvents += l.find(": played event 5") != std::string::npos;
    }
    EXPECT_EQ(played123, frames123);
    EXPECT_EQ(played29, frames29);
    EXPECT_EQ(playedEvents, events);

    // The command, played from the second connection of the capture.
    Child second({vexocanPath(), "gwsim", "--replay", capture, "--stream", "1"});
    const uint16_t secondPort = listeningPort(second);
    ASSERT_NE(secondPort, 0);
    const auto baud = vexocan({"baud", "1", "0x14", "--config", dir.write("second.conf", configText({secondPort}))});
    EXPECT_EQ(baud.code, liveBaud.code);
    EXPECT_EQ(withoutAddress(baud.err), withoutAddress(liveBaud.err));
    EXPECT_EQ(baud.out, liveBaud.out);
    second.signal(SIGINT);
    EXPECT_EQ(second.wait(), 0) << second.err();
}

TEST(GwsimReplay, CapturesThatCannotBePlayedEndTheToolWithTheReason) {
    TempDir dir;
    // A real capture whose gateway stopped inside a frame.
    const std::string mid = dir.file("mid.pcap");
    {
        Child sim({vexocanPath(), "gwsim", "--port", "0", "--pcap", mid, "--close-after", "4", "--close-mode",
                   "mid"});
        const uint16_t port = listeningPort(sim);
        ASSERT_NE(port, 0);
        Child dump({vexocanPath(), "dump", "1", "123", "--config", dir.write("mid.conf", configText({port}))});
        ASSERT_TRUE(dump.waitForErr("link down")) << dump.err();
        dump.signal(SIGINT);
        dump.wait();
        sim.signal(SIGINT);
        ASSERT_EQ(sim.wait(), 0);
    }
    CaptureBuilder none;
    none.write(dir.file("empty.pcap"));
    CaptureBuilder web;
    const int c = web.connect(40001, 80, 1766534400000000000ull);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    web.send(c, false, Bytes(get.begin(), get.end()), 1766534400001000000ull);
    web.write(dir.file("web.pcapng"), CaptureBuilder::Format::Pcapng);
    CaptureBuilder whole;
    const int w = whole.connect(40001, 19227, 1766534400000000000ull);
    whole.send(w, false, vexo::test::cmdRequest(1, 6, {0xAF, 0xFE, 0xBA, 0xFF}), 1766534400001000000ull);
    Bytes cut = whole.file();
    cut.resize(cut.size() - 7);
    std::ofstream(dir.file("cut.pcap"), std::ios::binary).write(reinterpret_cast<const char *>(cut.data()), std::streamsize(cut.size()));

    const struct {
        const char *name, *file, *says;
    } cases[] = {
        {"ends inside a message", "mid.pcap", "mid.pcap: stream 0 (127.0.0.1:"},
        {"empty capture", "empty.pcap", "empty.pcap: the capture holds no packets"},
        {"another protocol", "web.pcapng", "web.pcapng: no connection in the capture speaks the gateway protocol"},
        {"truncated file", "cut.pcap", "cut.pcap: truncated file: packet 4 at byte"},
        {"no file", "missing.pcap", "missing.pcap: No such file or directory"},
        {"a folder", "", ": Is a directory"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = vexocan({"gwsim", "--replay", dir.file(k.file), "--duration", "2"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("listening on"), std::string::npos) << "nothing played: " << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
    const auto mid2 = vexocan({"gwsim", "--replay", mid});
    EXPECT_NE(mid2.err.find("the gateway's bytes end in the middle of a message: 18 bytes of a CRXM message"),
              std::string::npos)
        << mid2.err;
}

// A client that enabled 101 and 102 got ten frames of each; played to
// live clients with other filters, each gets all the frames its own filter
// enables, and the replay names what the captured client enabled and what
// it left out, and why.
TEST(GwsimReplay, TheLiveClientsFilterDecidesWhatIsPlayed) {
    TempDir dir;
    const std::string capture = dir.file("two.pcap");
    {
        gwsim::Config cfg;
        cfg.pcapPath = capture;
        gwsim::Gateway gw(cfg);
        ASSERT_TRUE(gw.start());
        Child dump({vexocanPath(), "dump", "1", "101", "102", "-n", "20", "--config",
                    dir.write("live.conf", configText({gw.port()}))});
        ASSERT_TRUE(dump.waitForErr("Ctrl-C stops")) << dump.err();
        for (uint8_t k = 0; k < 10; ++k) {
            ASSERT_EQ(gw.inject(simFrame(0x101, {k})), 1u);
            ASSERT_EQ(gw.inject(simFrame(0x102, {k})), 1u);
        }
        ASSERT_EQ(dump.wait(), 0) << dump.err();
        gw.stop();
    }
    const struct {
        const char *name;
        std::vector<std::string> filters;
        size_t lines;
        const char *notPlayed;  // the connection's last word; null: everything played
    } cases[] = {
        {"narrower", {"102"}, 10, "conn 1: played 10 of the capture's 20 frames and events; not played: 10 of "
                                  "identifiers the live client did not enable (101)"},
        {"wider", {"101", "102", "103", "ev:5"}, 20, nullptr},
        {"a range", {"100-1FF"}, 20, nullptr},
        {"other order", {"102", "101"}, 20, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Child replay({vexocanPath(), "gwsim", "--replay", capture, "--stats"});
        const uint16_t port = listeningPort(replay);
        ASSERT_NE(port, 0);
        EXPECT_NE(replay.err().find("stream 0: the captured client enabled 101-102; each live client gets"),
                  std::string::npos) << replay.err();
        std::vector<std::string> args = {vexocanPath(), "dump", "1"};
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        args.insert(args.end(), {"-n", std::to_string(c.lines), "--config",
                                 dir.write("replay.conf", configText({port}))});
        Child dump(args);
        ASSERT_EQ(dump.wait(), 0) << dump.err();
        const auto lines = splitLines(dump.out());
        ASSERT_EQ(lines.size(), c.lines) << dump.out();
        size_t of101 = 0;
        for (const auto &l : lines) of101 += l.find(" 101 ") != std::string::npos;
        EXPECT_EQ(of101, c.lines == 20 ? 10u : 0u) << dump.out();
        // Stopping joins every connection, so each has told its end by then.
        replay.signal(SIGINT);
        ASSERT_EQ(replay.wait(), 0) << replay.err();
        if (c.notPlayed) {
            EXPECT_NE(replay.err().find(c.notPlayed), std::string::npos) << replay.err();
            EXPECT_NE(replay.err().find("not enabled by the live client 10;"), std::string::npos) << replay.err();
        } else {
            EXPECT_EQ(replay.err().find("not played"), std::string::npos) << replay.err();
        }
    }

    // Cut to 70 bytes a packet, as editcap -s 70 does: refused before listening.
    const std::string cut = dir.file("cut70.pcap");
    const auto edit = run({"/usr/bin/editcap", "-s", "70", capture, cut});
    ASSERT_EQ(edit.code, 0) << edit.err;
    const auto r = vexocan({"gwsim", "--replay", cut});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cut70.pcap: packet "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the capture was cut to a snap length"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening on"), std::string::npos) << r.out;
}

TEST(GwsimReplay, ReplayOptionsThatDoNotFitAreRefused) {
    TempDir dir;
    CaptureBuilder none;
    none.write(dir.file("empty.pcap"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--gen", "123:8:1000"}, {"--mute", "all"}, {"--speed", "0"}, {"--stream", "-1"}}) {
        std::vector<std::string> argv = {"gwsim", "--replay", dir.file("empty.pcap")};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = vexocan(argv);
        EXPECT_EQ(r.code, 2) << args[0] << ": " << r.err;
    }
}

} // namespace
