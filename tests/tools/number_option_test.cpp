// Every number on every subcommand's command line is checked before
// anything connects: out of range, negative, beyond the type, not a number
// or not finite gives one line naming the option and the range, exit 2.
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

// One refused command line and the text its error must contain.
struct BadNumber {
    std::vector<std::string> args;  // after `vexocan`
    const char *message;
};

// Many rows sit just outside a limit: 0 where the least is 1, 65536 for a port, 2147483648 for a
// signed 32-bit maximum. Others cannot be held by the type at all: twenty nines exceed 64 bits and
// 1e400 exceeds a double. Negative values also show that `-1` after an option is read as its value
// and not as another option.
const BadNumber kBadNumbers[] = {
    {{"dump", "1", "-n", "0"}, "vexocan dump: --count: 0 is not a whole number from 1 to 4294967295"},
    {{"dump", "1", "-n", "-1"}, "vexocan dump: --count: -1 is not a whole number from 1 to 4294967295"},
    {{"dump", "1", "-n", "99999999999999999999"}, "--count: 99999999999999999999 is not a whole number"},
    {{"dump", "1", "-n", "1.5"}, "--count: 1.5 is not a whole number"},
    {{"dump", "1", "-T", "0"}, "vexocan dump: --silence: 0 is not a whole number from 1 to 2147483647"},
    {{"gen", "1", "-n", "0"}, "vexocan gen: --count: 0 is not a whole number from 1 to 4294967295"},
    {{"gen", "1", "-n", "-3"}, "--count: -3 is not a whole number"},
    {{"gen", "1", "-g", "-5"}, "vexocan gen: --gap: -5 is not a number from 0 to 3600000"},
    {{"gen", "1", "-g", "nan"}, "--gap: nan is not a number"},
    {{"gen", "1", "-g", "1e400"}, "--gap: 1e400 is not a number"},
    {{"gen", "1", "--gap-us", "0"}, "--gap-us: 0 is not a whole number from 1 to 3600000000"},
    {{"gen", "1", "--seed", "-1"}, "--seed: -1 is not a whole number from 0 to 4294967295"},
    {{"gen", "1", "-c", "0"}, "vexocan gen: --burst: 0 is not a whole number from 1 to 200"},
    {{"gen", "1", "--timeout", "-1"}, "--timeout: -1 is not a whole number from 0 to 2147483647"},
    {{"send", "1", "123#", "--timeout", "2147483648"}, "vexocan send: --timeout: 2147483648 is not a whole number"},
    {{"replay", "1", "x.log", "-g", "-1"}, "vexocan replay: --gap: -1 is not a number from 0 to 3600000"},
    {{"replay", "1", "x.log", "-s", "0"}, "vexocan replay: --skip-gaps: 0 is not a whole number from 1 to 1000000"},
    {{"top", "1", "--once", "--bitrate", "-5"}, "vexocan top: --bitrate: -5 is not a whole number from 1 to 1000000000"},
    {{"top", "1", "--once", "--bitrate", "0"}, "--bitrate: 0 is not a whole number"},
    {{"top", "1", "--once", "--seconds", "0"}, "vexocan top: --seconds: 0 is not a number from 0.001 to 86400"},
    {{"top", "1", "--once", "--seconds", "inf"}, "--seconds: inf is not a number"},
    {{"top", "1", "-r", "0"}, "vexocan top: --refresh: 0 is not a number from 0.05 to 3600"},
    {{"gwsim", "--port", "65536"}, "vexocan gwsim: --port: 65536 is not a whole number from 0 to 65535"},
    {{"gwsim", "--close-after", "-1"}, "--close-after: -1 is not a whole number"},
    {{"gwsim", "--reply-delay", "-5"}, "--reply-delay: -5 is not a whole number"},
    {{"gwsim", "--duration", "-1"}, "vexocan gwsim: --duration: -1 is not a number from 0 to 31536000"},
    {{"gwsim", "--bitrate", "-1"}, "--bitrate: -1 is not a whole number"},
};

// ToolTest is already a googletest fixture, so only the parameter interface is added;
// TestWithParam would bring in the Test base a second time.
class NumberOptions : public ToolTest, public ::testing::WithParamInterface<BadNumber> {};

TEST_P(NumberOptions, RefusedWithOneLine) {
    auto r = tool(GetParam().args, 10s);
    EXPECT_EQ(r.code, 2) << r.err;
    // A substring match, so a row may leave out the subcommand or the range where another row
    // already covers it.
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // Exactly one newline means one complete line, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(gw().counters().accepted, 0u) << "nothing connects";
}

INSTANTIATE_TEST_SUITE_P(Subcommands, NumberOptions, ::testing::ValuesIn(kBadNumbers),
                         [](const auto &i) {
                             // googletest accepts only letters, digits and underscores in these
                             // names and wants each to be unique. The arguments are joined without
                             // a separator, so `dump 1 -n -1` becomes `dump1_n_1`. Two rows that
                             // differ only in punctuation would collide.
                             std::string name;
                             for (const auto &a : i.param.args)
                                 for (char c : a) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
