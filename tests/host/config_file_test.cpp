// The configuration file: parsing, errors with their place, and that a bad
// file changes nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "vexohost/host.h"

using vexohost::ConfigParseResult;
using vexohost::GatewayConfig;
using vexohost::Registry;

namespace {

// Gives inline text the fixed file name test.conf, so the tests can expect messages that begin
// with "test.conf:<line>: ".
ConfigParseResult parse(const std::string &text) {
    return vexohost::parseConfigText(text, "test.conf");
}

// Sets just the three keys a section can't do without. The other members keep the defaults of
// GatewayConfig, so comparing a parsed entry with this result also checks the keys the text left
// out.
GatewayConfig gateway(int32_t net, const std::string &host, uint16_t port) {
    GatewayConfig c;
    c.net = net;
    c.host = host;
    c.port = port;
    return c;
}

TEST(ConfigParse, ReadsEveryKey) {
    ConfigParseResult r = parse("# comment\n"
                                "[gateway 4]\n"
                                "net = 17\n"
                                "host = gw.local\n"
                                "port = 0x4B1C\n"
                                "cmd_timeout_ms = 1500\n"
                                "connect_timeout_ms = 0x10\n"
                                "link_param = 4294967295\n"
                                "keepalive_ms = 0\n"
                                "nodelay = 0\n");
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].index, 4u);
    EXPECT_EQ(r.entries[0].line, 2);
    GatewayConfig want{.net = 17, .host = "gw.local", .port = 0x4B1C, .cmdTimeoutMs = 1500,
                       .connectTimeoutMs = 16, .linkParam = 0xFFFFFFFF, .keepAliveMs = 0,
                       .noDelay = 0, .threads = {}, .timer = {}};
    EXPECT_EQ(r.entries[0].config, want);
}

TEST(ConfigParse, OmittedKeysTakeTheDefaults) {
    ConfigParseResult r = parse("[gateway 0]\nnet=1\nhost=127.0.0.1\nport=19227\n");
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.entries.size(), 1u);
    // The whole struct is compared, so a default that differs between the parser and GatewayConfig
    // fails here.
    EXPECT_EQ(r.entries[0].config, gateway(1, "127.0.0.1", 19227));
}

// The placement keys: what each combination puts in the entry.
struct PlacementCase {
    const char *name;
    std::string keys;
    vexohost::ThreadSetting threads;
    std::optional<vexohost::ThreadSetting> timer;
};

std::ostream &operator<<(std::ostream &os, const PlacementCase &c) { return os << c.name; }

class ConfigPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ConfigPlacementTest, ThreadAndTimerSettingsAsWritten) {
    const PlacementCase &c = GetParam();
    ConfigParseResult r = parse("[gateway 0]\nnet=1\nhost=a\nport=1\n" + c.keys);
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].config.threads, c.threads);
    EXPECT_EQ(r.entries[0].config.timer, c.timer);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigPlacementTest,
    ::testing::Values(
        PlacementCase{"NoneGiven", "", {}, std::nullopt},
        PlacementCase{"FifoWithPriorityAndCpus",
                      "thread_policy = fifo\nthread_priority = 0x32\nthread_cpus = 2-3, 7\n",
                      {"fifo", 50, "2-3, 7"}, std::nullopt},
        PlacementCase{"RoundRobin", "thread_policy=rr\nthread_priority=99\n", {"rr", 99, ""},
                      std::nullopt},
        PlacementCase{"NormalOnSomeCpus", "thread_policy=normal\nthread_cpus=0\n",
                      {"normal", 0, "0"}, std::nullopt},
        PlacementCase{"TimerOnItsOwn", "thread_cpus=1-4\ntimer_cpus=5\n", {"normal", 0, "1-4"},
                      vexohost::ThreadSetting{"normal", 0, "5"}},
        PlacementCase{"TimerRealTime", "timer_policy=fifo\ntimer_priority=1\n", {},
                      vexohost::ThreadSetting{"fifo", 1, ""}}),
    [](const auto &info) { return std::string(info.param.name); });

// The registry hands the placement keys out by name; the timer's only when
// the entry has its own.
TEST(ConfigRegistry, PlacementKeysByName) {
    Registry::reset();
    GatewayConfig c = gateway(1, "a", 1);
    c.threads = {"fifo", 40, "0-1"};
    Registry::set(2, c);
    c.timer = vexohost::ThreadSetting{"normal", 0, "3"};
    Registry::set(3, c);
    void *reg = nullptr;
    ASSERT_EQ(openRegistryCanIfEther(&reg), 0);
    struct Want {
        uint32_t index;
        const char *key;
        int result;
        const char *value;
    };
    const Want wants[] = {
        {2, "thread_policy", 0, "fifo"},  {2, "thread_priority", 0, "40"},
        {2, "thread_cpus", 0, "0-1"},     {2, "timer_policy", VEXO_ENODEV, ""},
        {3, "timer_cpus", 0, "3"},        {3, "timer_priority", 0, "0"},
        {3, "thread_nice", VEXO_ENODEV, ""}, {4, "thread_policy", VEXO_ENODEV, ""},
        {99, "thread_policy", VEXO_ENODEV, ""},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(std::to_string(w.index) + " " + w.key);
        char value[16] = "untouched";
        EXPECT_EQ(getPeerValueFromRegistry(reg, w.index, w.key, value, sizeof value), w.result);
        if (w.result == 0) {
            EXPECT_STREQ(value, w.value);
        }
    }
    char small[3];
    EXPECT_EQ(getPeerValueFromRegistry(reg, 2, "thread_policy", small, sizeof small), 0);
    EXPECT_STREQ(small, "fi") << "cut to the buffer, terminated";
    int foreign = 0;
    EXPECT_EQ(getPeerValueFromRegistry(&foreign, 2, "thread_policy", small, sizeof small),
              VEXO_EBADFD);
    closeRegistryCanIfEther(reg);
    Registry::reset();
}

TEST(ConfigParse, ToleratesLayoutVariants) {
    // Byte-order mark, CRLF, blanks around names and inside the brackets,
    // inline comments, ':' separators, indented keys.
    ConfigParseResult r = parse("\xEF\xBB\xBF; registry\r\n"
                                "[ gateway 0x13 ]\r\n"
                                "  net : 2147483647\r\n"
                                "\thost = 10.0.0.1 ; the lab box\r\n"
                                "port=65535\r\n"
                                "\r\n"
                                "[gateway\t0]\n"
                                "net=1\n"
                                "host=a\n"
                                "port=1");  // no final line end
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.entries.size(), 2u);
    // Entries keep the order of the file, not of the index: 0x13 is 19 and stays ahead of 0. 19 is
    // also the highest index accepted; IndexTooLarge below expects 20 to be refused.
    EXPECT_EQ(r.entries[0].index, 19u);
    // The host stops before " ; the lab box": the inline comment goes, and so does the blank in
    // front of it. net and port sit on their upper limits, one below the values that NetTooLarge
    // and PortTooLarge use.
    EXPECT_EQ(r.entries[0].config, gateway(0x7FFFFFFF, "10.0.0.1", 65535));
    EXPECT_EQ(r.entries[1].index, 0u);
    EXPECT_EQ(r.entries[1].config, gateway(1, "a", 1));
}

TEST(ConfigParse, EmptyTextIsAnEmptyRegistry) {
    // A text without sections is valid. It gives ok() with no entries, so callers can't take an
    // empty list as a sign of failure.
    for (const char *text : {"", "\n\n", "# only a comment\n"}) {
        ConfigParseResult r = parse(text);
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(r.entries.empty());
    }
}

TEST(ConfigParse, LongestLineIsTakenWhole) {
    // "host=" takes 5 bytes, so this host makes a line of exactly kConfigMaxLine bytes, not
    // counting the line end.
    std::string host(vexohost::kConfigMaxLine - 5, 'h');  // "host=" + host
    ConfigParseResult r = parse("[gateway 1]\nnet=1\nport=1\nhost=" + host + "\n");
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(r.entries[0].config.host, host);

    r = parse("[gateway 1]\nnet=1\nport=1\nhost=" + host + "h\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->line, 4);
}

TEST(ConfigParse, ShippedExampleIsValid) {
    ConfigParseResult r = vexohost::parseConfigFile(VEXO_SOURCE_DIR "/examples/vexocan.conf");
    ASSERT_TRUE(r.ok()) << r.error->message;
    // Without at least one entry the loop below would check nothing and the test would pass on an
    // empty example.
    ASSERT_GE(r.entries.size(), 1u);
    for (const auto &e : r.entries)
        EXPECT_EQ(e.config.host, "127.0.0.1");
}

TEST(ConfigParse, NetListedTwiceNamesBothLines) {
    ConfigParseResult r = parse("[gateway 0]\nnet=1\nhost=a\nport=1\n"
                                "[gateway 1]\nnet=2\nhost=a\nport=2\n"
                                "[gateway 7]\nhost=b\nport=3\nnet=0x1\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message,
              "test.conf:12: [gateway 7] net 1 is already configured at line 2");
}

// One malformed text and the place its error must name. An empty key marks an error that belongs
// to no key or section, such as a line that can't be parsed at all.
struct BadCase {
    const char *name;
    std::string text;
    int line;
    std::string key;
};

// GoogleTest prints a parameter with this operator when a case fails; without it the struct would
// be dumped as raw bytes.
std::ostream &operator<<(std::ostream &os, const BadCase &c) { return os << c.name; }

const std::string kGood0 = "[gateway 0]\nnet=1\nhost=a\nport=1\n";  // lines 1-4

class ConfigErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigErrorTest, NamesFileLineAndKeyAndYieldsNothing) {
    const BadCase &c = GetParam();
    ConfigParseResult r = parse(c.text);
    ASSERT_FALSE(r.ok()) << "accepted";
    // Holds also for the cases that begin with kGood0: a valid section ahead of the error is not
    // handed out.
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.error->file, "test.conf");
    EXPECT_EQ(r.error->line, c.line) << r.error->message;
    EXPECT_EQ(r.error->key, c.key) << r.error->message;
    const std::string prefix = "test.conf:" + std::to_string(c.line) + ": ";
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the file and line.
    EXPECT_EQ(r.error->message.rfind(prefix, 0), 0u) << r.error->message;
    // For a case with an empty key this holds for any message, since find("") returns 0.
    EXPECT_NE(r.error->message.find(c.key), std::string::npos) << r.error->message;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, ConfigErrorTest,
    ::testing::Values(
        BadCase{"UnknownSection", kGood0 + "\n[gatway 1]\n", 6, "gatway 1"},
        BadCase{"SectionWithoutIndex", "[gateway]\n", 1, "gateway"},
        BadCase{"IndexNotANumber", "[gateway one]\n", 1, "gateway one"},
        BadCase{"IndexTooLarge", "[gateway 20]\nnet=1\nhost=a\nport=1\n", 1, "gateway 20"},
        BadCase{"UnknownKey", kGood0 + "hots = b\n", 5, "hots"},
        BadCase{"KeyOutsideSection", "net = 1\n" + kGood0, 1, "net"},
        BadCase{"PortNotANumber", "[gateway 0]\nnet=1\nhost=a\nport=12ab\n", 4, "port"},
        BadCase{"NegativePort", "[gateway 0]\nport=-1\n", 2, "port"},
        BadCase{"HexPrefixOnly", "[gateway 0]\nport=0x\n", 2, "port"},
        BadCase{"FractionalNet", "[gateway 0]\nnet=1.5\n", 2, "net"},
        BadCase{"CommentWithHash", "[gateway 0]\nport=5 # five\n", 2, "port"},
        BadCase{"PortZero", "[gateway 0]\nport=0\n", 2, "port"},
        BadCase{"PortTooLarge", "[gateway 0]\nport=65536\n", 2, "port"},
        BadCase{"NetZero", "[gateway 0]\nnet=0\n", 2, "net"},
        BadCase{"NetTooLarge", "[gateway 0]\nnet=0x80000000\n", 2, "net"},
        BadCase{"NoDelayTwo", "[gateway 0]\nnodelay=2\n", 2, "nodelay"},
        BadCase{"TimeoutOver32Bits", "[gateway 0]\ncmd_timeout_ms=4294967296\n", 2,
                "cmd_timeout_ms"},
        BadCase{"CommandTimeoutZero", "[gateway 0]\ncmd_timeout_ms=0\n", 2, "cmd_timeout_ms"},
        BadCase{"HugeNumber", "[gateway 0]\nkeepalive_ms=99999999999999999999999999\n", 2,
                "keepalive_ms"},
        BadCase{"EmptyHost", "[gateway 0]\nhost =\n", 2, "host"},
        BadCase{"UnknownPolicy", kGood0 + "thread_policy = batch\n", 5, "thread_policy"},
        BadCase{"PriorityZero", kGood0 + "thread_policy=fifo\nthread_priority=0\n", 6,
                "thread_priority"},
        BadCase{"PriorityAbove99", kGood0 + "timer_policy=rr\ntimer_priority=100\n", 6,
                "timer_priority"},
        BadCase{"FifoWithoutPriority", kGood0 + "thread_policy=fifo\n", 1, "thread_priority"},
        BadCase{"PriorityWithNormal", kGood0 + "timer_priority=5\n", 1, "timer_priority"},
        BadCase{"CpuRangeBackwards", kGood0 + "thread_cpus = 3-1\n", 5, "thread_cpus"},
        BadCase{"CpuListTrailingComma", kGood0 + "timer_cpus = 1,\n", 5, "timer_cpus"},
        BadCase{"CpuBeyond1023", kGood0 + "thread_cpus = 1024\n", 5, "thread_cpus"},
        BadCase{"CpuListEmpty", kGood0 + "thread_cpus =\n", 5, "thread_cpus"},
        BadCase{"DuplicateKey", "[gateway 0]\nnet=1\nnet=2\n", 3, "net"},
        BadCase{"NetListedTwice", kGood0 + "[gateway 1]\nnet = 1\nhost=b\nport=2\n", 6, "net"},
        BadCase{"DuplicateSection", kGood0 + "[gateway 0x0]\nnet=2\nhost=b\nport=2\n", 5,
                "gateway 0x0"},
        BadCase{"RepeatedHeader", kGood0 + "[gateway 0]\n", 5, "gateway 0"},
        BadCase{"MissingNet", "# c\n[gateway 3]\nhost=a\nport=1\n", 2, "net"},
        BadCase{"MissingHost", "[gateway 3]\nnet=1\nport=1\n[gateway 4]\n", 1, "host"},
        BadCase{"MissingPort", kGood0 + "[gateway 3]\nnet=2\nhost=a\n", 5, "port"},
        BadCase{"EmptySection", kGood0 + "[gateway 9]\n", 5, "net"},
        BadCase{"UnclosedBracket", kGood0 + "[gateway 1\n", 5, ""},
        BadCase{"LineWithoutEquals", kGood0 + "just words\n", 5, ""},
        // Not a continuation of the host: an indented line is a line.
        BadCase{"ContinuationLine", "[gateway 0]\nnet=1\nhost=a\n  b\nport=1\n", 4, ""},
        BadCase{"ControlCharacter", kGood0 + "\x01=\n", 5, ""},
        BadCase{"NulByte", std::string("[gateway 0]\nnet=1\0\n", 19), 2, ""},
        BadCase{"LineTooLong", kGood0 + "#" + std::string(300, 'x') + "\n", 5, ""},
        // inih keeps the first 49 bytes of a section name.
        BadCase{"SectionNameTooLong", "[gateway " + std::string(60, '0') + "1]\n", 1,
                "gateway " + std::string(41, '0')}),
    [](const auto &info) { return std::string(info.param.name); });

// Gives a test its own temporary file and an empty registry. The registry is shared by the whole
// process, so it is cleared before and after the test.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Registry::reset();
        // mkstemp writes the final name over the XXXXXX, so this must be a writable array and not
        // a pointer to a literal. It also creates the file, which is why only the descriptor is
        // closed here and TearDown unlinks the path.
        char tmpl[] = "/tmp/vexohost_conf_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = tmpl;
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        Registry::reset();
    }
    void writeFile(const std::string &text) {
        // Binary mode keeps the bytes as given. The stream is flushed and closed when it leaves
        // this function, so a load that follows sees the full text.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string path_;
};

TEST_F(ConfigFileTest, ValidFileReplacesTheRegistry) {
    // Index 5 does not occur in the file. It must be gone after the load, which shows that a load
    // replaces the registry and does not merge into it.
    Registry::set(5, gateway(50, "old", 5));
    writeFile("[gateway 2]\nnet=20\nhost=127.0.0.1\nport=2000\n");
    std::string error;
    ASSERT_TRUE(vexohost::loadConfigFile(path_, &error)) << error;
    EXPECT_EQ(Registry::get(2), gateway(20, "127.0.0.1", 2000));
    EXPECT_FALSE(Registry::get(5).has_value());
}

TEST_F(ConfigFileTest, BadFileLeavesTheRegistryAsItWas) {
    Registry::set(5, gateway(50, "old", 5));
    // The first section is valid; the error comes later in the file.
    writeFile("[gateway 2]\nnet=20\nhost=127.0.0.1\nport=2000\n[gateway 3]\nport=70000\n");
    std::string error;
    EXPECT_FALSE(vexohost::loadConfigFile(path_, &error));
    EXPECT_EQ(error, path_ + ":6: [gateway 3] port: \"70000\" out of range 1..65535");
    EXPECT_EQ(Registry::get(5), gateway(50, "old", 5));
    // Gateway 2 was valid, yet it must not appear: the registry may change only once the whole
    // file has been accepted.
    EXPECT_FALSE(Registry::get(2).has_value());
}

TEST_F(ConfigFileTest, UnreadableFileIsAnError) {
    Registry::set(1, gateway(1, "keep", 1));
    // Built from the unique name mkstemp made, so a file of this name is not expected to exist.
    std::string missing = path_ + ".missing";
    std::string error;
    EXPECT_FALSE(vexohost::loadConfigFile(missing, &error));
    EXPECT_EQ(error.rfind(missing + ": cannot open", 0), 0u) << error;
    ConfigParseResult r = vexohost::parseConfigFile("/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->line, 0);
    EXPECT_TRUE(Registry::get(1).has_value());
}

TEST(ConfigParse, SurvivesMutatedInput) {
    // A cheap stand-in for the fuzz target: damage a valid file at random
    // and check that every outcome is either entries or a placed error.
    const std::string base = "[gateway 0]\nnet=1\nhost=127.0.0.1\nport=19227\n"
                             "cmd_timeout_ms=1000 ; c\n[gateway 1]\nnet=2\nhost=h\nport=2\n";
    // Bytes that matter to the parser: brackets, separators, comment signs, line ends, digits,
    // letters of the section name, plus control and non-ASCII bytes.
    const char alphabet[] = "[]=;#:\n\r\t x0123456789abcdefgatewy\x01\x02\x80\xff";
    // The seed is fixed and the output of mt19937 is defined by the standard, so a failing round
    // comes back on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size. That is valid for an insertion at the end, but
            // erasing and overwriting need an existing byte and check for it.
            size_t at = rng() % (text.size() + 1);
            // sizeof counts the closing NUL of the literal; the -1 keeps it out of the choice.
            char ch = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
            case 0: text.insert(at, 1, ch); break;
            case 1: if (at < text.size()) text.erase(at, 1); break;
            default: if (at < text.size()) text[at] = ch; break;
            }
        }
        ConfigParseResult r = parse(text);
        if (r.ok()) {
            for (const auto &entry : r.entries) {
                // Damaged text may still parse, for example when an edit falls inside a comment.
                // Then the entries must keep the limits that the rest of the program can rely on.
                EXPECT_LT(entry.index, vexohost::kRegistrySize);
                EXPECT_GT(entry.config.net, 0);
                EXPECT_GT(entry.config.port, 0);
                EXPECT_FALSE(entry.config.host.empty());
            }
        } else {
            EXPECT_TRUE(r.entries.empty());
            EXPECT_GE(r.error->line, 1);
            EXPECT_LE(r.error->line, int(std::count(text.begin(), text.end(), '\n')) + 1);
        }
    }
}

struct PathCase {
    const char *name;
    std::string option;
    const char *env;  // null: unset
    std::string expected;
};

class ResolveConfigPathTest : public ::testing::TestWithParam<PathCase> {
protected:
    // The environment belongs to the process, so a value left behind would reach the tests that
    // run later.
    void TearDown() override { unsetenv("VEXOCAN_CONFIG"); }
};

TEST_P(ResolveConfigPathTest, OptionThenEnvironmentThenWorkingDirectory) {
    const PathCase &c = GetParam();
    // Null and "" are different inputs: one removes the variable, the other sets it to nothing.
    // EmptyEnvironment and Default expect the same path for both.
    if (c.env)
        setenv("VEXOCAN_CONFIG", c.env, 1);
    else
        unsetenv("VEXOCAN_CONFIG");
    EXPECT_EQ(vexohost::resolveConfigPath(c.option), c.expected);
}

// A non-empty option wins over the variable, a non-empty variable wins over the default, and
// ./vexocan.conf is left when both are empty or unset.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ResolveConfigPathTest,
    ::testing::Values(PathCase{"OptionBeatsEnvironment", "/etc/a.conf", "/env.conf", "/etc/a.conf"},
                      PathCase{"OptionAlone", "rel.conf", nullptr, "rel.conf"},
                      PathCase{"Environment", "", "/env.conf", "/env.conf"},
                      PathCase{"EmptyEnvironment", "", "", "./vexocan.conf"},
                      PathCase{"Default", "", nullptr, "./vexocan.conf"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
