// The command line around the subcommands: the subcommand list, --version,
// --config before the subcommand, the configuration search, nets by name,
// Ctrl-C during the open, and --json.
#include <nlohmann/json.hpp>

#include "tools/raw_gateway.h"
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

TEST(CommandLine, SubcommandListAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool onStdout;  // the list on standard output (else one line on standard error)
        const char *text;
    } cases[] = {
        {{}, 2, false, "vexocan: a subcommand is required; subcommands: gwsim, dump, send, gen, replay"},
        {{"nosuch"}, 2, false, "vexocan: unknown subcommand 'nosuch'; subcommands: gwsim, dump"},
        {{"help", "nosuch"}, 2, false, "vexocan: unknown subcommand 'nosuch'"},
        {{"help"}, 0, true, "  replay   Send the frames of a log file"},
        {{"help", "dump"}, 0, true, "Usage: dump [OPTIONS] [NET...]"},
    };
    for (const auto &c : cases) {
        auto r = vexocan(c.args);
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        EXPECT_EQ(r.code, c.code) << r.err;
        const std::string &where = c.onStdout ? r.out : r.err;
        EXPECT_NE(where.find(c.text), std::string::npos) << where;
        EXPECT_NE(where.find("--help"), std::string::npos) << where;
        if (!c.onStdout) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

TEST(CommandLine, VersionNamesToolAndPlugin) {
    auto r = vexocan({"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "vexocan 2.4.2");
    // rfind with position 0 matches only at the start of the line. The directory of the plug-in is
    // left open; the closing parenthesis in the next check ties the file name to the end of the
    // path.
    EXPECT_EQ(lines[1].rfind("plug-in 2.4.2 (", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("libvexoEthPlugin.so)"), std::string::npos) << lines[1];
}

class CommandLineTest : public ToolTest {};

// The net is given once by number and once by name, and the report must call it net1 both times.
TEST_F(CommandLineTest, ConfigBeforeTheSubcommandAndNetsByName) {
    for (const char *net : {"1", "net1"}) {
        auto r = vexocan({"--config", config(), "send", net, "123#01"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "net1: 1 frame sent and confirmed by the gateway\n");
    }
    // One frame from each run, so both spellings reached the same gateway.
    EXPECT_EQ(framesReceived().size(), 2u);
}

// The configuration is searched in ./vexocan.conf, then under
// $XDG_CONFIG_HOME (or ~/.config), then /etc; status names the file it used.
TEST_F(CommandLineTest, ConfigurationSearchOrder) {
    TempDir cwd, home;
    std::filesystem::create_directories(home.file("xdg/vexocan"));
    std::filesystem::create_directories(home.file(".config/vexocan"));
    // Both home locations are filled before the first run, so that run shows which one wins and
    // not merely which one exists.
    std::filesystem::copy_file(config(), home.file("xdg/vexocan/vexocan.conf"));
    std::filesystem::copy_file(config(), home.file(".config/vexocan/vexocan.conf"));
    auto status = [&](const std::vector<std::string> &env) {
        // The cd happens in a child shell, so the test's own working directory stays as it is;
        // exec puts the tool in the shell's place, and the exit code is the tool's.
        return run({"/bin/sh", "-c", "cd '" + cwd.path() + "' && exec '" + vexocanPath() + "' status 1"},
                   env);
    };
    auto r = status({"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("xdg")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  configuration       " + home.file("xdg/vexocan/vexocan.conf") + "\n"),
              std::string::npos)
        << r.out;
    // An empty XDG_CONFIG_HOME counts as unset, so the search goes on to ~/.config.
    r = status({"HOME=" + home.path(), "XDG_CONFIG_HOME="});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  configuration       " + home.file(".config/vexocan/vexocan.conf") + "\n"),
              std::string::npos)
        << r.out;
    // The copy under ~/.config is still there; the one in the working directory must come before
    // it.
    std::filesystem::copy_file(config(), cwd.file("vexocan.conf"));
    r = status({"HOME=" + home.path()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  configuration       ./vexocan.conf\n"), std::string::npos) << r.out;
    // ./vexocan.conf still exists here, so this shows that the variable overrides the search.
    r = status({"HOME=" + home.path(), "VEXOCAN_CONFIG=" + config()});
    EXPECT_NE(r.out.find("  configuration       " + config() + " ($VEXOCAN_CONFIG)\n"), std::string::npos)
        << r.out;
}

TEST_F(CommandLineTest, NoConfigurationAnywhereSaysWhereItLooked) {
    if (access("/etc/vexocan.conf", F_OK) == 0) GTEST_SKIP() << "/etc/vexocan.conf exists here";
    TempDir cwd, home;
    auto r = run({"/bin/sh", "-c", "cd '" + cwd.path() + "' && exec '" + vexocanPath() + "' status 1"},
                 {"HOME=" + home.path(), "XDG_CONFIG_HOME="});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vexocan status: configuration: no file found (looked for ./vexocan.conf, " +
                         home.path() + "/.config/vexocan/vexocan.conf, /etc/vexocan.conf; give one "
                                       "with --config FILE, or name the gateway as HOST:PORT or with --host)\n");
}

TEST_F(CommandLineTest, CtrlCDuringTheOpenEndsAtOnce) {
    RawGateway silent(RawGateway::Mute);
    const auto cfg = dir_.write("silent.conf", configText({silent.port()}, 60000));
    Child d({vexocanPath(), "dump", "1", "--config", cfg});
    // The plug-in's connection sits in the queue; its open now waits for a
    // handshake that never comes.
    ASSERT_TRUE(silent.waitPending(10000ms));
    // Sent only after the connection was seen waiting; an earlier signal could hit the tool before
    // its open and test something else.
    d.signal(SIGINT);
    // 130 is 128 + 2, the shell's convention for a command ended by SIGINT. The 10 s bound keeps a
    // tool that ignores the signal from hanging the test.
    EXPECT_EQ(d.wait(10s), 130) << d.err();
}

// --json on every subcommand that reports: one object per line; errors stay
// the same text on standard error.
TEST_F(CommandLineTest, JsonOnEverySubcommandThatReports) {
    const auto log = dir_.write("in.log", "(1.000000) net1 123#01\n");
    const std::vector<std::vector<std::string>> runs = {
        {"send", "1", "123#01", "--json"}, {"gen", "1", "-n", "2", "--flood", "--json"},
        {"replay", "1", log, "--json"},    {"status", "1", "--json"},
        {"baud", "1", "--json"},           {"baud", "1", "0x14", "--json"},
    };
    for (const auto &args : runs) {
        auto r = tool(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(r.code, 0) << r.err;
        auto lines = splitLines(r.out);
        ASSERT_FALSE(lines.empty());
        for (const auto &l : lines) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            ASSERT_TRUE(j.is_object()) << l;
            // A net is named "net1" everywhere, a time is a number.
            if (j.contains("net")) {
                EXPECT_EQ(j["net"], "net1") << l;
            }
            if (j.contains("nets")) {
                EXPECT_EQ(j["nets"], nlohmann::json::array({"net1"})) << l;
            }
            for (const char *t : {"seconds", "time"}) {
                if (j.contains(t)) {
                    EXPECT_TRUE(j[t].is_number()) << l;
                }
            }
        }
    }
    // The dump: a line per message, then the summary.
    Child d(toolArgv({"dump", "1", "all11", "all29", "ev:200", "--json", "-n", "3"}));
    ASSERT_TRUE(d.waitForErr("receiving")) << d.err();
    ASSERT_EQ(gw().inject(simFrame(0x123, {0xAB})), 1u);
    ASSERT_EQ(gw().inject(simFrame(gwsim::kExtFlag | 0x1234, {})), 1u);
    ASSERT_EQ(gw().injectEvent(200, 1, {0xCD}), 1u);
    ASSERT_EQ(d.wait(), 0) << d.err();
    auto lines = splitLines(d.out());
    ASSERT_EQ(lines.size(), 4u) << d.out();
    // An event's identifier is written as everywhere else: ev:N, decimal.
    EXPECT_EQ(nlohmann::json::parse(lines[2])["id"], "ev:200");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["type"], "event");
    lines.erase(lines.begin() + 2);
    auto f0 = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(f0["net"], "net1");
    EXPECT_TRUE(f0["time"].is_number()) << lines[0];
    EXPECT_EQ(f0["id"], "123");
    EXPECT_EQ(f0["data"], "AB");
    EXPECT_EQ(f0["extended"], false);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["id"], "00001234");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["type"], "summary");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["messages"], 3);

    for (const auto &args : std::vector<std::vector<std::string>>{{"send", "1", "800#"}, {"send", "abc", "1#"}}) {
        auto plain = tool(args);
        auto withJson = args;
        withJson.push_back("--json");
        auto json = tool(withJson);
        EXPECT_EQ(plain.code, json.code);
        EXPECT_EQ(plain.err, json.err);
        EXPECT_FALSE(plain.err.empty());
    }
}


// A gateway named on the command line needs no configuration file: the
// tools run in an empty folder with an empty home, the gateway given as
// HOST:PORT or with --host/--port, and it is net 1 (or the next free net).
class NamedGatewayTest : public ToolTest {
  protected:
    RunResult inEmptyFolder(const std::vector<std::string> &args) {
        std::string line = "cd '" + cwd_.path() + "' && exec '" + vexocanPath() + "'";
        for (const auto &a : args) line += " '" + a + "'";
        return run({"/bin/sh", "-c", line}, {"HOME=" + home_.path(), "XDG_CONFIG_HOME="});
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(gw_->port()); }
    std::string port() const { return std::to_string(gw_->port()); }
    TempDir cwd_, home_;
};

TEST_F(NamedGatewayTest, ToolsReachAGatewayWithoutAConfigurationFile) {
    if (access("/etc/vexocan.conf", F_OK) == 0) GTEST_SKIP() << "/etc/vexocan.conf exists here";
    struct Case {
        std::vector<std::string> args;
        const char *out;  // a line standard output must hold
    } cases[] = {
        {{"send", address(), "123#01"}, "net1: 1 frame sent and confirmed by the gateway\n"},
        {{"send", "--host", "127.0.0.1", "--port", port(), "1", "123#02"},
         "net1: 1 frame sent and confirmed by the gateway\n"},
        {{"status", address()}, "  configuration       none (the gateway is named on the command line)\n"},
        {{"status", "--host", "127.0.0.1", "--port", port(), "net1"}, "link up"},
        {{"replay", address(), "/dev/stdin"}, ""},  // an empty log: refused after the start
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = inEmptyFolder(c.args);
        if (c.args[0] == "replay") {
            // The log, not the configuration, is what is missing.
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("nothing to replay"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    // Both sends reached the gateway.
    EXPECT_EQ(framesReceived().size(), 2u);
}

TEST_F(NamedGatewayTest, DumpOfANamedGatewayAndOneBesideTheConfiguration) {
    // With --host the NET may be left out.
    Child d({"/bin/sh", "-c",
             "cd '" + cwd_.path() + "' && exec '" + vexocanPath() + "' dump --host 127.0.0.1 --port " + port() +
                 " -n 1"},
            {"HOME=" + home_.path(), "XDG_CONFIG_HOME="});
    ASSERT_TRUE(d.waitForErr("Ctrl-C stops")) << d.err();
    gw().inject(simFrame(0x123, {0xAB}));
    EXPECT_EQ(d.wait(), 0) << d.err();
    EXPECT_EQ(d.out(), "  net1  123   [1]  AB\n");
    EXPECT_NE(d.err().find("net1 (gateway " + address() + ")"), std::string::npos) << d.err();

    // A configuration that has net 1 elsewhere: the named gateway takes net 2.
    gwsim::Gateway other{gwsim::Config{}};
    std::string error;
    ASSERT_TRUE(other.start(&error)) << error;
    const auto cfg = dir_.write("other.conf", configText({other.port()}));
    auto r = vexocan({"status", address(), "--config", cfg, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["net"], "net2");
    EXPECT_EQ(j["gateway"], address());
}

TEST(NamedGateway, WrongCombinationsAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"send", "--host", "127.0.0.1", "2", "123#01"}, "with --host the net is net1 (or 1), not '2'"},
        {{"send", "--host", "127.0.0.1", "--config", "/dev/null", "1", "123#01"}, "give either --host or --config"},
        {{"send", "--port", "19227", "1", "123#01"}, "--port goes with --host"},
        {{"send", "--host", "127.0.0.1", "--port", "0", "1", "123#01"}, "--port"},
        {{"dump"}, "give a NET"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        auto r = vexocan(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace
