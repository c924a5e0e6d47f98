// Running build/bin/vexocan (and other programs) as child processes with
// bounded waits, plus a temporary directory with a generated configuration.
// Header-only: shared by the tests in this folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gwsim/gwsim.h"

namespace vexo::tooltest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string vexocanPath() { return std::string(VEXO_BUILD_DIR) + "/bin/vexocan"; }

inline std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// One child process with its standard output and error on pipes. The
// destructor kills it if it is still running.
class Child {
  public:
    // argv[0] is the program path. env: extra "NAME=value" entries; the
    // child gets this process's environment without VEXOCAN_CONFIG, plus env.
    // pipeStdin: standard input is a pipe the test writes (writeStdin),
    // else /dev/null.
    Child(std::vector<std::string> argv, std::vector<std::string> env = {}, bool pipeStdin = false) {
        std::vector<std::string> envStore;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "VEXOCAN_CONFIG=", 15) != 0) envStore.push_back(*e);
        for (auto &e : env) envStore.push_back(e);
        std::vector<char *> args, envp;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto &e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2], err[2], in[2] = {-1, -1};
        if (pipeStdin && pipe2(in, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (in[0] >= 0) {
                dup2(in[0], 0);
            } else {
                int devnull = open("/dev/null", O_RDONLY);
                if (devnull >= 0) dup2(devnull, 0);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        if (in[0] >= 0) {
            close(in[0]);
            inFd_ = in[1];
        }
        outFd_ = out[0];
        errFd_ = err[0];
        if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (outFd_ >= 0) close(outFd_);
        if (errFd_ >= 0) close(errFd_);
        closeStdin();
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    pid_t pid() const { return pid_; }
    // With pipeStdin: writes to the child's standard input, and ends it.
    bool writeStdin(const std::string &text) {
        return inFd_ >= 0 && ::write(inFd_, text.data(), text.size()) == ssize_t(text.size());
    }
    void closeStdin() {
        if (inFd_ >= 0) close(inFd_);
        inFd_ = -1;
    }

    // Reads what is there until pred holds or timeout passes.
    bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (pred()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return pred();
            if (!pump(int(std::min<long>(left.count(), 50))) && outFd_ < 0 && errFd_ < 0) return pred();
        }
    }
    bool waitForErr(const std::string &text, std::chrono::milliseconds timeout = 10s) {
        return waitFor([&] { return err_.find(text) != std::string::npos; }, timeout);
    }
    bool waitForOutLines(size_t n, std::chrono::milliseconds timeout = 10s) {
        return waitFor([&] { return size_t(std::count(out_.begin(), out_.end(), '\n')) >= n; }, timeout);
    }

    void signal(int sig) {
        if (pid_ > 0 && !exited_) kill(pid_, sig);
    }

    // Exit code; -1 when it did not end in time (it is then killed), 128+N
    // for death by signal N.
    int wait(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = Clock::now() + timeout;
        while (!exited_) {
            int status;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exited_ = true;
                code_ = -1;
                break;
            }
            pump(10);
        }
        // Whatever is left in the pipes.
        while (outFd_ >= 0 || errFd_ >= 0)
            if (!pump(100)) break;
        return code_;
    }

  private:
    // One poll of both pipes; false when nothing happened within timeoutMs.
    bool pump(int timeoutMs) {
        pollfd fds[2];
        int n = 0;
        if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
        if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
        if (n == 0) return false;
        if (poll(fds, nfds_t(n), timeoutMs) <= 0) return false;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            int &fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
            std::string &dst = fds[i].fd == outFd_ ? out_ : err_;
            if (r > 0) {
                dst.append(buf, size_t(r));
            } else {
                close(fd);
                fd = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1, inFd_ = -1;
    std::string out_, err_;
    bool exited_ = false;
    int code_ = -1;
};

struct RunResult {
    int code = -1;
    std::string out, err;
};

// Runs a program to its end (killed after timeout: code -1).
inline RunResult run(std::vector<std::string> argv, std::vector<std::string> env = {},
                     std::chrono::milliseconds timeout = 20s) {
    Child c(std::move(argv), std::move(env));
    RunResult r;
    r.code = c.wait(timeout);
    r.out = c.out();
    r.err = c.err();
    return r;
}

// `vexocan ARGS...`
inline RunResult vexocan(std::vector<std::string> args, std::vector<std::string> env = {},
                         std::chrono::milliseconds timeout = 20s) {
    args.insert(args.begin(), vexocanPath());
    return run(std::move(args), std::move(env), timeout);
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/vexocan-tooltest-XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(file(name)) << text;
        return file(name);
    }

  private:
    std::string path_;
};

// "[gateway N]" sections for nets 1.. on the given ports.
inline std::string configText(const std::vector<uint16_t> &ports, uint32_t connectTimeoutMs = 1500) {
    std::string s;
    for (size_t i = 0; i < ports.size(); ++i)
        s += "[gateway " + std::to_string(i) + "]\nnet = " + std::to_string(i + 1) +
             "\nhost = 127.0.0.1\nport = " + std::to_string(ports[i]) +
             "\ncmd_timeout_ms = 1000\nconnect_timeout_ms = " + std::to_string(connectTimeoutMs) +
             "\nkeepalive_ms = 60000\n";
    return s;
}

// A simulated gateway and a configuration with net 1 on it.
class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override { startGateway({}); }
    void startGateway(gwsim::Config cfg) {
        gw_ = std::make_unique<gwsim::Gateway>(cfg);
        std::string error;
        ASSERT_TRUE(gw_->start(&error)) << error;
        config_ = dir_.write("vexocan.conf", configText({gw_->port()}));
    }
    gwsim::Gateway &gw() { return *gw_; }
    const std::string &config() const { return config_; }
    // `vexocan SUBCOMMAND ARGS... --config FILE`
    RunResult tool(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
        args.push_back("--config");
        args.push_back(config_);
        return vexocan(std::move(args), {}, timeout);
    }
    std::vector<std::string> toolArgv(std::vector<std::string> args) {
        args.insert(args.begin(), vexocanPath());
        args.push_back("--config");
        args.push_back(config_);
        return args;
    }
    // Frames ("CTXM") the gateway received, in order.
    std::vector<gwsim::Message> framesReceived() {
        std::vector<gwsim::Message> out;
        for (auto &m : gw_->messages())
            if (m.isFrame) out.push_back(m);
        return out;
    }

    TempDir dir_;
    std::unique_ptr<gwsim::Gateway> gw_;
    std::string config_;
};

inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What a received "CTXM" frame carries: identifier (with class flags), the
// length byte and the data bytes within the length.
struct SentFrame {
    uint32_t id = 0;
    uint8_t len = 0;
    std::vector<uint8_t> data;
    bool operator==(const SentFrame &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const SentFrame &f) {
    os << std::hex << "{id 0x" << f.id << " len " << int(f.len) << " data";
    for (auto b : f.data) os << ' ' << int(b);
    return os << std::dec << '}';
}
inline SentFrame decode(const gwsim::Message &m) {
    SentFrame f;
    f.id = be32(m.raw.data() + 4);
    f.len = m.raw[13];
    f.data.assign(m.raw.begin() + 14, m.raw.begin() + 14 + std::min<int>(f.len & 0xF, 8));
    return f;
}

inline gwsim::Frame simFrame(uint32_t id, std::vector<uint8_t> data, uint16_t lost = 0, uint8_t lenFlags = 0) {
    gwsim::Frame f;
    f.id = id;
    f.len = uint8_t(data.size()) | lenFlags;
    std::copy(data.begin(), data.end(), f.data.begin());
    f.lost = lost;
    return f;
}

}  // namespace vexo::tooltest
