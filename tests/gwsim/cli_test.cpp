// `vexocan gwsim` as a program: start, address line, signals, options,
// usage errors.
#include "support/cmd_request.h"
#include "gwsim/raw_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the built vexocan program as a child process and judges gwsim from outside: by its address
// line, its exit status, its output and its behaviour on the wire. A test starts a Tool, takes the
// first output line, turns it into a port with portOf and connects a raw client there. The child
// must be up before that line can be read, so reading it also serves as the wait for start-up. A
// signal and wait() then end the run. Exit status 0 stands for a clean end, 1 for a failure while
// starting and 2 for a usage error.
constexpr auto kWait = 5000ms;
const std::string kTool = std::string(VEXO_BUILD_DIR) + "/bin/vexocan";

Bytes request(uint32_t txn, uint32_t code, const Bytes& payload = {}) {
    return vexo::test::cmdRequest(txn, code, payload);
}
// Reads four bytes, highest first, so FF FF FF FE gives 0xFFFFFFFE. at() throws on a message that
// is too short, such as an empty one, which fails the test instead of reading past the end.
uint32_t word(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}

// A child process with its standard output and error on pipes.
class Tool {
public:
    explicit Tool(const std::vector<std::string>& args) {
        int out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of the executed program. The copies that
        // dup2 makes as descriptors 1 and 2 do not carry the flag and stay open there.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // Runs in the child. The pointers refer to kTool and args, which stay alive until
            // execv replaces the process image. The list has to end with a null pointer. If execv
            // fails, the child leaves with 127, which none of the tests expects.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kTool.c_str()));
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kTool.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed its write ends by now, so the child holds the last ones. Its exit
        // therefore shows up as end of file, and drain need not sit out its time limit.
        out_ = out[0];
        err_ = err[0];
    }
    // A negative status_ means the child has not been reaped, so its process id still belongs to
    // it and can be killed. After a successful wait() the id may be in use elsewhere and must not
    // be signalled.
    ~Tool() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    // One line of standard output, without its newline; empty on time-out.
    std::string readLine(std::chrono::milliseconds timeout) {
        // One fixed deadline for the whole call, so a line that arrives in many small pieces
        // cannot stretch the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before reading, because an earlier read may have brought in
            // more than one line.
            const size_t nl = outBuf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = outBuf_.substr(0, nl);
                // Text after the newline stays for the next readLine or allOut.
                outBuf_.erase(0, nl + 1);
                return line;
            }
            // End of file and read errors also end up here, not just the time-out. An unfinished
            // line remains in outBuf_, where allOut still finds it.
            if (!readSome(out_, outBuf_, deadline)) return {};
        }
    }
    // Waits for the exit; answers the exit status, or -1 on time-out or a signal.
    int wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Once a status is stored the loop is skipped, so a second call gives the same answer
        // without another waitpid, which would fail for a reaped child.
        while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // Death by a signal is stored as 1000 plus its number, for example 1009 for
                // SIGKILL. That cannot clash with exit statuses, which end at 255, and being
                // non-negative it still tells the destructor that the child is gone.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        return status_ >= 0 && status_ < 1000 ? status_ : -1;
    }
    // Returns a copy and leaves the buffer as it is, so a later call repeats this text with
    // anything new behind it.
    std::string allOut(std::chrono::milliseconds timeout) { return drain(out_, outBuf_, timeout); }
    std::string allErr(std::chrono::milliseconds timeout) { return drain(err_, errBuf_, timeout); }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    // Does one poll and at most one read. True means that bytes were appended; time-out, end of
    // file and errors all give false.
    static bool readSome(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond counts as expired. The check also
        // keeps a negative value away from poll, which would take it as waiting without limit.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // poll also returns when the other end hangs up; the read below then yields 0 and ends the
        // caller's loop.
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char tmp[4096];
        const ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, size_t(n));
        return true;
    }
    // Collects until end of file or the deadline. For a child that keeps its pipe open this takes
    // the full timeout, and the result does not tell which of the two ended it.
    static std::string drain(int fd, std::string& buf, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(fd, buf, deadline)) {
        }
        return buf;
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    // -1 until the child is reaped, then its exit status or 1000 plus the signal number.
    int status_ = -1;
    std::string outBuf_, errBuf_;
};

uint16_t portOf(const std::string& line) {
    const std::string prefix = "listening on 127.0.0.1:";
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    if (line.rfind(prefix, 0) != 0) return 0;
    return uint16_t(std::stoi(line.substr(prefix.size())));
}

TEST(GwsimCli, StartsPrintsItsAddressServesAndEndsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        // Port 0 lets the system pick a free port, so runs side by side do not collide.
        Tool t({"gwsim", "--port", "0"});
        const std::string line = t.readLine(kWait);
        const uint16_t port = portOf(line);
        ASSERT_NE(port, 0) << "first line: " << line;
        gwsim::RawClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", port));
        ASSERT_TRUE(c.send(request(0x80000001, 4, Bytes(38, 0))));
        Bytes r = c.recvMessage(kWait);
        // A header of 24 bytes and 38 bytes of payload.
        ASSERT_EQ(r.size(), 62u);
        // The client is still connected here, so a clean end has to cope with an open connection;
        // the client must then see it close.
        t.signal(sig);
        EXPECT_EQ(t.wait(kWait), 0) << "signal " << sig;
        EXPECT_TRUE(c.waitClosed(kWait));
    }
}

TEST(GwsimCli, HelpDocumentsEveryOption) {
    Tool t({"gwsim", "--help"});
    // Output is read before waiting for the exit: a child blocked on a full pipe would not get to
    // its end.
    const std::string out = t.allOut(kWait);
    EXPECT_EQ(t.wait(kWait), 0);
    // The list is kept by hand, so a new option has to be added here to be covered.
    for (const char* opt : {"--host", "--port", "--first-tag", "--baud", "--features", "--info-10", "--info-12",
                            "--info-14", "--info-32", "--ident", "--bitrate", "--stuffing", "--gen",
                            "--drop-when-full", "--close-after", "--close-at", "--close-mode", "--mute",
                            "--result", "--corrupt", "--reply-delay", "--echo-delay", "--split-writes",
                            "--refuse", "--accept-close", "--stop-reading", "--duration", "--verbose", "--stats"})
        EXPECT_NE(out.find(opt), std::string::npos) << opt;
}

class BadUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadUsage, ExitsWithStatus2AndOneLineError) {
    Tool t(GetParam());
    const std::string err = t.allErr(kWait);
    EXPECT_EQ(t.wait(kWait), 2);
    ASSERT_FALSE(err.empty());
    // The first newline must be the last character, which allows exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    // The child has exited, so the pipe is at end of file and the short limit is not used up.
    EXPECT_EQ(t.allOut(100ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadUsage,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"nosuch"},
                      std::vector<std::string>{"gwsim", "--bogus"},
                      std::vector<std::string>{"gwsim", "--port", "70000"},
                      std::vector<std::string>{"gwsim", "--port", "x"},
                      std::vector<std::string>{"gwsim", "--first-tag", "64"},
                      std::vector<std::string>{"gwsim", "--gen", "123:9:10"},
                      std::vector<std::string>{"gwsim", "--gen", "800:1:10"},
                      std::vector<std::string>{"gwsim", "--gen", "123:1"},
                      std::vector<std::string>{"gwsim", "--gen", "ev300:0:10"},
                      std::vector<std::string>{"gwsim", "--gen", "123:1:10:0"},
                      std::vector<std::string>{"gwsim", "--mute", "x"},
                      std::vector<std::string>{"gwsim", "--mute", "999"},
                      std::vector<std::string>{"gwsim", "--result", "1@x"},
                      std::vector<std::string>{"gwsim", "--corrupt", "foo"},
                      std::vector<std::string>{"gwsim", "--stuffing", "some"},
                      std::vector<std::string>{"gwsim", "--close-mode", "x"},
                      std::vector<std::string>{"gwsim", "--baud", "-1"},
                      std::vector<std::string>{"gwsim", "--ident", "123456789012345"},
                      std::vector<std::string>{"gwsim", "--reply-delay", "-5"}));

// The tool with some options, then a check through a raw client.
struct OptionCase {
    // Becomes part of the test name, so it must be unique and made of letters and digits.
    const char* name;
    std::vector<std::string> args;
    // Called while the tool is running. A failed ASSERT in it leaves just this function, so
    // TakeEffect still goes on to stop the tool.
    std::function<void(uint16_t port)> check;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, TakeEffect) {
    std::vector<std::string> args = {"gwsim", "--port", "0"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Tool t(args);
    const uint16_t port = portOf(t.readLine(kWait));
    ASSERT_NE(port, 0);
    GetParam().check(port);
    t.signal(SIGTERM);
    // Every option thus also has to leave the shutdown by SIGTERM intact.
    EXPECT_EQ(t.wait(kWait), 0);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Each request
// carries transaction number 1, which is enough as the callers wait for one reply before asking
// again.
Bytes ask(gwsim::RawClient& c, uint32_t code, const Bytes& payload) {
    EXPECT_TRUE(c.send(request(1, code, payload)));
    return c.recvMessage(kWait);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Options,
    ::testing::Values(
        OptionCase{"GatewayValues",
                   {"--first-tag", "3", "--baud", "7", "--features", "0x0800", "--ident", "ABC"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       ASSERT_TRUE(c.connect("127.0.0.1", port));
                       Bytes info = ask(c, 4, Bytes(38, 0));
                       ASSERT_EQ(info.size(), 62u);
                       // 24 skips the header; 0x0800 arrives with its high byte first.
                       EXPECT_EQ(info[24 + 30], 0x08);
                       EXPECT_EQ(info[24 + 31], 0x00);
                       // The explicit length 4 keeps the zero byte in the expected string, so the
                       // padding after the name is checked too.
                       EXPECT_EQ(std::string(info.begin() + 40, info.begin() + 44), std::string("ABC\0", 4));
                       EXPECT_EQ(word(ask(c, 5, {0, 0, 0, 0}), 24), 3u);
                       EXPECT_EQ(word(ask(c, 3, {0, 0, 0, 0}), 24), 7u);
                   }},
        OptionCase{"LeadingZeroIsDecimal",
                   {"--baud", "010"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       ASSERT_TRUE(c.connect("127.0.0.1", port));
                       // Reading the digits by C's prefix rules would give 8 here.
                       EXPECT_EQ(word(ask(c, 3, {0, 0, 0, 0}), 24), 10u) << "no octal";
                   }},
        OptionCase{"ResultForOneCode",
                   {"--result", "0xFFFFFFFE@3"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       ASSERT_TRUE(c.connect("127.0.0.1", port));
                       // Offset 20 holds the result word, the last of the header. Code 6, which
                       // the option does not name, must still get 0.
                       EXPECT_EQ(word(ask(c, 3, {0, 0, 0, 0}), 20), 0xFFFFFFFEu);
                       EXPECT_EQ(word(ask(c, 6, {0xAF, 0xFE, 0xBA, 0xFF}), 20), 0u);
                   }},
        OptionCase{"MuteAndCorrupt",
                   {"--mute", "6", "--corrupt", "magic@4"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       ASSERT_TRUE(c.connect("127.0.0.1", port));
                       ASSERT_TRUE(c.send(request(1, 6, {0xAF, 0xFE, 0xBA, 0xFF})));
                       ASSERT_TRUE(c.send(request(2, 4, Bytes(38, 0))));
                       Bytes r;
                       // The first eight bytes are the magic and the transaction number. A reply
                       // to the muted request would have come first and shown 1 instead of 2.
                       ASSERT_TRUE(c.recvExact(r, 8, kWait));
                       EXPECT_EQ(r, (Bytes{'X', 'X', 'X', 'X', 0, 0, 0, 2}));  // no reply to 6 before it
                   }},
        OptionCase{"CloseAfterMidMessage",
                   {"--close-after", "1", "--close-mode", "mid"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       ASSERT_TRUE(c.connect("127.0.0.1", port));
                       EXPECT_EQ(ask(c, 6, {0xAF, 0xFE, 0xBA, 0xFF}).size(), 24u);
                       size_t tail = 0;
                       EXPECT_TRUE(c.waitClosed(kWait, &tail));
                       // Half of a 36-byte frame message follows the complete reply before the
                       // stream ends.
                       EXPECT_EQ(tail, 18u);
                   }},
        OptionCase{"AcceptClose",
                   {"--accept-close"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       ASSERT_TRUE(c.connect("127.0.0.1", port));
                       EXPECT_TRUE(c.waitClosed(kWait));
                   }},
        OptionCase{"Refuse",
                   {"--refuse", "60000"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       EXPECT_FALSE(c.connect("127.0.0.1", port));
                       // TakeEffect has already read the address line, so the tool announces its
                       // port even while it refuses connections.
                       EXPECT_EQ(errno, ECONNREFUSED);
                   }},
        OptionCase{"ReplyDelay",
                   {"--reply-delay", "100000"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       ASSERT_TRUE(c.connect("127.0.0.1", port));
                       const auto t0 = std::chrono::steady_clock::now();
                       EXPECT_EQ(ask(c, 6, {0xAF, 0xFE, 0xBA, 0xFF}).size(), 24u);
                       // The option counts microseconds: 100000 are 100 ms. There is just a lower
                       // bound, since a busy machine may add any amount.
                       EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
                   }},
        OptionCase{"Generator",
                   {"--gen", "123:8:1000", "--gen", "ev5:0:1000"},
                   [](uint16_t port) {
                       gwsim::RawClient c;
                       ASSERT_TRUE(c.connect("127.0.0.1", port));
                       // Enables identifier 0x123 for this client, so that the generated frames
                       // reach it.
                       EXPECT_EQ(word(ask(c, 7, {0, 0, 1, 0x23, 0, 0, 0, 0}), 20), 0u);
                       Bytes f = c.recvMessage(kWait);
                       ASSERT_EQ(f.size(), 36u);
                       EXPECT_EQ(f[8], 0);
                       EXPECT_EQ(f[10], 0x01);
                       EXPECT_EQ(f[11], 0x23);
                       EXPECT_EQ(f[13], 8);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GwsimCli, DurationEndsTheRunAndStatsAreReported) {
    Tool t({"gwsim", "--duration", "0.2", "--stats"});
    EXPECT_NE(portOf(t.readLine(kWait)), 0);
    EXPECT_EQ(t.wait(kWait), 0);
    // Reading after the exit works because the pipe keeps what was written. No client connected,
    // hence the zero.
    EXPECT_NE(t.allErr(kWait).find("connections 0"), std::string::npos);
}

TEST(GwsimCli, PortInUseIsAFailureNotAUsageError) {
    Tool first({"gwsim", "--port", "0"});
    const uint16_t port = portOf(first.readLine(kWait));
    ASSERT_NE(port, 0);
    // The first tool must still be running here, as it is what holds the port.
    Tool second({"gwsim", "--port", std::to_string(port)});
    EXPECT_EQ(second.wait(kWait), 1);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(kWait), 0);
}

}  // namespace
