// The README's shell examples, run as written and in order, in a fresh
// folder that stands for the repository root: build/ and tools/ link to the
// tree under test, the home is the folder's own, and the test runs in a
// network namespace of its own so that the README's fixed ports are free.
//
// Each command runs in its own bash with the assignments and exports seen
// before it, and must exit 0. What a shell session would do besides, the
// test does: a command ending in '&' keeps running (a simulator until it
// listens), `kill $!` and `kill %N` end those jobs, the C++ block is the
// file app.cpp. Commands that run until Ctrl-C are listed below with the
// event to wait for (the test sends frames while it waits where the event
// needs one), then get SIGINT and must end with 0; the interactive view
// runs on a terminal and gets 'q'. A README command that never ends fails
// the test at its bounded wait.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One README command: its text (comment removed), whether it ended in '&'.
struct Command {
    std::string text;
    bool background = false;
    int line = 0;         // in README.md
    std::string section;  // the "## " heading it is under
};

// Removes a comment (a '#' after a blank, outside quotes).
std::string stripComment(const std::string &line) {
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

bool unbalancedQuote(const std::string &s) {
    char quote = 0;
    for (char c : s) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        }
    }
    return quote != 0;
}

// The commands of the README's ```sh blocks, and its ```cpp block.
struct Readme {
    std::vector<Command> commands;
    std::string cpp;
};

Readme parseReadme(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    Readme r;
    const std::regex heredoc(R"(<<'?(\w+)'?)");
    std::string section;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("## ", 0) == 0) section = lines[i].substr(3);
        if (lines[i] == "```cpp") {
            for (++i; i < lines.size() && lines[i] != "```"; ++i) r.cpp += lines[i] + "\n";
            continue;
        }
        if (lines[i] != "```sh") continue;
        for (++i; i < lines.size() && lines[i] != "```"; ++i) {
            const int at = int(i) + 1;
            std::string cmd = trim(stripComment(lines[i]));
            if (cmd.empty()) continue;
            // A quoted argument over several lines, or a continued line.
            while ((unbalancedQuote(cmd) || cmd.back() == '\\') && i + 1 < lines.size()) {
                if (unbalancedQuote(cmd)) {
                    cmd += "\n" + lines[++i];
                } else {
                    cmd.pop_back();
                    cmd += " " + trim(stripComment(lines[++i]));
                }
            }
            std::smatch m;
            if (std::regex_search(cmd, m, heredoc)) {
                const std::string end = m[1];
                for (++i; i < lines.size() && lines[i] != end; ++i) cmd += "\n" + lines[i];
                cmd += "\n" + end;
            }
            Command c{trim(cmd), false, at, section};
            if (!c.text.empty() && c.text.back() == '&' && c.text.find("&&") == std::string::npos) {
                c.text = trim(c.text.substr(0, c.text.size() - 1));
                c.background = true;
            }
            r.commands.push_back(c);
        }
    }
    return r;
}

// A process in its own process group, standard output and error on one pipe
// (or on a terminal), standard input from /dev/null (or the terminal).
class Proc {
  public:
    Proc(const std::string &script, const std::string &cwd, const std::vector<std::string> &env, bool terminal) {
        std::vector<std::string> envStore;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "VEXOCAN_CONFIG=", 15) && std::strncmp(*e, "HOME=", 5) &&
                std::strncmp(*e, "XDG_CONFIG_HOME=", 16) && std::strncmp(*e, "PYTHONPATH=", 11))
                envStore.push_back(*e);
        for (const auto &e : env) envStore.push_back(e);
        std::vector<char *> envp;
        for (auto &e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bash = "/bin/bash", dashC = "-c", body = script;
        char *argv[] = {bash.data(), dashC.data(), body.data(), nullptr};
        if (terminal) {
            winsize ws{40, 120, 0, 0};
            pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
        } else {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) return;
            pid_ = fork();
            if (pid_ == 0) {
                dup2(p[1], 1);
                dup2(p[1], 2);
                const int devnull = open("/dev/null", O_RDONLY);
                if (devnull >= 0) dup2(devnull, 0);
                setpgid(0, 0);
            }
            close(p[1]);
            fd_ = p[0];
        }
        if (pid_ == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            ::signal(SIGINT, SIG_DFL);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
    }
    ~Proc() {
        std::erase(background(), this);
        if (pid_ > 0 && !ended_) {
            kill(-pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    const std::string &out() const { return out_; }
    bool ended() {
        poll(0);
        return ended_;
    }
    void signal(int sig) {
        if (pid_ > 0 && !ended_) kill(-pid_, sig);
    }
    // Takes in what is there, without waiting.
    void pump() { poll(0); }
    void write(const std::string &text) { (void)::write(fd_, text.data(), text.size()); }
    // Reads output until pred holds, the process ended (then pred once
    // more) or timeout passes.
    bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!pred()) {
            if (ended_ || Clock::now() > deadline) return pred();
            poll(50);
        }
        return true;
    }
    // The exit status; -1 when it did not end in time (it is killed then).
    int wait(std::chrono::milliseconds timeout) {
        waitFor([] { return false; }, timeout);
        if (!ended_) {
            kill(-pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
            ended_ = true;
            return -1;
        }
        return code_;
    }

    // Background jobs whose output is read whenever another process is
    // waited for, so that none blocks on a full pipe (a simulator's -v).
    static std::vector<Proc *> &background() {
        static std::vector<Proc *> list;
        return list;
    }

  private:
    void poll(int ms) {
        for (Proc *p : background())
            if (p != this) p->take(0);
        take(ms);
    }
    void take(int ms) {
        if (fd_ >= 0) {
            // Waits up to ms for the first bytes, then takes all that is there.
            for (int wait = ms; fd_ >= 0; wait = 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, wait) <= 0) break;
                char buf[4096];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) {
                    out_.append(buf, size_t(n));
                } else {
                    close(fd_);
                    fd_ = -1;
                }
            }
        } else if (ms) {
            usleep(useconds_t(ms) * 1000);
        }
        if (!ended_) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                ended_ = true;
                code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                // What is left in the pipe.
                while (fd_ >= 0) {
                    char buf[4096];
                    pollfd p{fd_, POLLIN, 0};
                    if (::poll(&p, 1, 100) <= 0) break;
                    const ssize_t n = read(fd_, buf, sizeof buf);
                    if (n <= 0) break;
                    out_.append(buf, size_t(n));
                }
            }
        }
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
    bool ended_ = false;
    int code_ = -1;
};

// How the test ends a command that runs until it is stopped.
enum class Where { Output, File, NewLog, Watcher, Terminal };
struct UntilRule {
    Where where;
    std::string file;     // Where::File
    std::string text;     // what must appear
    bool stimulus;        // the test sends 123#11 on net1 while it waits
};

// The README's commands that do not end by themselves.
const std::map<std::string, UntilRule> &untilRules() {
    static const std::map<std::string, UntilRule> rules = {
        {"vexocan dump net1", {Where::Output, "", "  net1  123   [1]  11", true}},
        {"vexocan dump net1 123:7FF 18FEF100:1FFFFF00", {Where::Output, "", "  net1  123   [1]  11", true}},
        {"vexocan dump net1,123:7FF -t a", {Where::Output, "", "  net1  123   [1]  11", true}},
        {"vexocan dump net1 net2,123:7FF", {Where::Output, "", "  net1  123   [1]  11", true}},
        {"vexocan dump net1 -t A", {Where::Output, "", "  net1  123   [1]  11", true}},
        {"vexocan dump net1 -L > bus.log", {Where::File, "bus.log", " net1 123#11", true}},
        {"vexocan dump net1 -l", {Where::NewLog, "", " net1 123#11", true}},
        {"vexocan dump net1 ev:5 -L --events", {Where::Output, "", " net1.ev 005#", false}},
        {"vexocan gen net1", {Where::Watcher, "", " net1 ", false}},
        {"vexocan dump net1 --dbc car.dbc", {Where::Output, "", "  net1  123   [1]  11", true}},
        {"vexocan top net1 --dbc car.dbc", {Where::Terminal, "", "q quit", false}},
        {"vexocan gen net1 --dbc car.dbc -I Engine -D Speed=1200,Temp=20 -g 10", {Where::Watcher, "", " net1 100#", false}},
        {"vexocan gen net1 -I 123 -D 1122 -L 8 -c 4 -g 100",
         {Where::Watcher, "", " net1 123#1122000000000000", false}},
        {"PYTHONPATH=build/python /usr/bin/python3 -m can.logger -i vexocan -c net1 --config=vexocan.conf",
         {Where::Output, "", "ID: 0123", true}},
        {"vexocan top net1 --bitrate 500000 --stuffing worst -r 0.5", {Where::Terminal, "", "q quit", false}},
        {"vexocan top net1 100-1FF ev:0-255 -s rate", {Where::Terminal, "", "q quit", false}},
        {"vexocan dump 127.0.0.1:19230 -L > replayed.log", {Where::File, "replayed.log", " 123#", false}},
    };
    return rules;
}

// Commands a test cannot run as written, and what stands in for them.
struct Exclusion {
    const char *why;
    const char *standIn;  // a shell command run instead, or ""
};
const std::map<std::string, Exclusion> &exclusions() {
    static const std::map<std::string, Exclusion> list = {
        {"bash scripts/demo.sh", {"builds the source tree's build/ again; the demo is tested by demo_test", ""}},
        {"bash scripts/test.sh", {"the test command that runs this test", ""}},
        {"tcpdump -i eth0 -w field.pcap 'tcp port 19227'",
         {"a capture on the bench's interface: the capture of the Wireshark example stands in", "cp link.pcap field.pcap"}},
    };
    return list;
}

// Sections whose examples need what a test machine does not have.
const std::map<std::string, std::string> &excludedSections() {
    static const std::map<std::string, std::string> list = {
        {"SocketCAN", "Linux CAN interfaces (vcan, can0) and root: the socketcan tests run these inside their "
                      "virtual machine"},
    };
    return list;
}

class ReadmeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The README's fixed ports in a network of this process's own.
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        char tmpl[] = "/tmp/vexocan-readme-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directory_symlink(VEXO_BUILD_DIR, dir_ + "/build");
        for (const char *sub : {"tools", "tests"})
            fs::create_directory_symlink(std::string(VEXO_SOURCE_DIR) + "/" + sub, dir_ + "/" + sub);
        fs::create_directory(dir_ + "/home");
        env_ = {"HOME=" + dir_ + "/home"};
    }
    void TearDown() override {
        jobs_.clear();
        watcher_.reset();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    std::unique_ptr<Proc> start(const std::string &cmd, bool terminal = false) {
        const bool assignment = std::regex_search(cmd, std::regex(R"(^\w+=)"));
        return std::make_unique<Proc>(prelude_ + (assignment ? "" : "exec ") + cmd, dir_, env_, terminal);
    }
    // The test's own frame on net1, through the README's configuration.
    void sendStimulus() {
        Proc p("exec build/bin/vexocan send net1 123#11 --config vexocan.conf", dir_, env_, false);
        p.wait(10s);
    }
    std::string fileText(const std::string &name) {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string newLogText() {
        for (const auto &e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind("vexocan-", 0) == 0 && e.path().extension() == ".log")
                return fileText(e.path().filename().string());
        return "";
    }
    // A dump of net1 of the test's own, for commands that print nothing.
    Proc &watcher() {
        if (!watcher_) {
            watcher_ = std::make_unique<Proc>("exec build/bin/vexocan dump net1 -L --config vexocan.conf", dir_,
                                              env_, false);
            Proc::background().push_back(watcher_.get());
            EXPECT_TRUE(watcher_->waitFor([&] { return watcher_->out().find("Ctrl-C stops") != std::string::npos; },
                                          20s))
                << watcher_->out();
        }
        return *watcher_;
    }

    // The end of what the background jobs printed, for a failure's message.
    std::string jobsOutput() {
        std::string text;
        for (size_t i = 0; i < jobs_.size(); ++i) {
            jobs_[i]->pump();
            const std::string &o = jobs_[i]->out();
            text += "\n--- job " + std::to_string(i + 1) + ", the end of its output:\n" +
                    o.substr(o.size() > 2000 ? o.size() - 2000 : 0);
        }
        return text;
    }

    void runUntil(const Command &c, const UntilRule &rule) {
        const bool terminal = rule.where == Where::Terminal;
        const size_t watcherFrom = rule.where == Where::Watcher ? watcher().out().size() : 0;
        auto p = start(c.text, terminal);
        auto seen = [&] {
            switch (rule.where) {
            case Where::Output:
            case Where::Terminal: return p->out().find(rule.text) != std::string::npos;
            case Where::File: return fileText(rule.file).find(rule.text) != std::string::npos;
            case Where::NewLog: return newLogText().find(rule.text) != std::string::npos;
            case Where::Watcher:
                watcher_->pump();
                return watcher_->out().find(rule.text, watcherFrom) != std::string::npos;
            }
            return false;
        };
        bool ok = false;
        for (auto deadline = Clock::now() + 30s; !ok && !p->ended() && Clock::now() < deadline;) {
            if (rule.stimulus) sendStimulus();
            ok = p->waitFor(seen, rule.stimulus ? 300ms : 1000ms);
        }
        EXPECT_TRUE(ok) << "README line " << c.line << ": " << c.text << "\nnever showed '" << rule.text
                        << "'; its output:\n" << p->out() << jobsOutput();
        if (terminal) p->write("q");
        else p->signal(SIGINT);
        EXPECT_EQ(p->wait(20s), 0) << "README line " << c.line << ": " << c.text << "\n" << p->out();
    }

    void runCommand(const Command &c) {
        if (excludedSections().count(c.section)) return;
        if (auto e = exclusions().find(c.text); e != exclusions().end()) {
            if (*e->second.standIn) {
                auto p = start(e->second.standIn);
                EXPECT_EQ(p->wait(60s), 0) << e->second.standIn << "\n" << p->out();
            }
            return;
        }
        if (std::regex_match(c.text, std::regex(R"((export )?\w+=\S+)"))) {
            prelude_ += c.text + "\n";
            return;
        }
        std::smatch m;
        if (std::regex_match(c.text, m, std::regex(R"(kill (%(\d+)|\$!))"))) {
            ASSERT_FALSE(jobs_.empty()) << "README line " << c.line << ": no job to kill";
            const size_t job = m[2].matched ? size_t(std::stoul(m[2])) - 1 : jobs_.size() - 1;
            ASSERT_LT(job, jobs_.size()) << c.text;
            ASSERT_FALSE(jobs_[job]->ended()) << "job " << job + 1 << " ended before " << c.text << ":\n"
                                              << jobs_[job]->out();
            jobs_[job]->signal(SIGTERM);
            killed_.push_back(job);
            EXPECT_NE(jobs_[job]->wait(20s), -1) << c.text;
            return;
        }
        if (c.background) {
            auto p = start(c.text);
            if (c.text.find("vexocan gwsim") != std::string::npos) {
                EXPECT_TRUE(p->waitFor([&] { return p->out().find("listening on") != std::string::npos; }, 20s))
                    << "README line " << c.line << ": " << c.text << "\n" << p->out();
            }
            Proc::background().push_back(p.get());
            jobs_.push_back(std::move(p));
            return;
        }
        if (auto r = untilRules().find(c.text); r != untilRules().end()) {
            runUntil(c, r->second);
            return;
        }
        auto p = start(c.text);
        const int code = p->wait(180s);
        EXPECT_EQ(code, 0) << "README line " << c.line << ": " << c.text << "\n" << p->out();
        outputs_[c.text] = p->out();
    }

    std::string dir_;
    std::vector<std::string> env_;
    std::string prelude_;
    std::vector<std::unique_ptr<Proc>> jobs_;
    std::unique_ptr<Proc> watcher_;
    std::map<std::string, std::string> outputs_;
    std::vector<size_t> killed_;  // jobs ended by the README's kill
};

TEST_F(ReadmeTest, EveryShellExampleRunsAsWrittenInOrder) {
    const Readme readme = parseReadme(std::string(VEXO_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme.commands.empty());
    ASSERT_FALSE(readme.cpp.empty());
    std::ofstream(dir_ + "/app.cpp") << readme.cpp;
    // Every listed command is still in the README: the lists cannot go stale.
    for (const auto *list : {&untilRules()})
        for (const auto &[text, rule] : *list) {
            bool found = false;
            for (const auto &c : readme.commands) found = found || c.text == text;
            EXPECT_TRUE(found) << "listed, but not in the README: " << text;
        }
    for (const auto &[name, why] : excludedSections()) {
        bool found = false;
        for (const auto &c : readme.commands) found = found || c.section == name;
        EXPECT_TRUE(found) << "excluded section without commands in the README: " << name;
    }
    for (const auto &[text, e] : exclusions()) {
        bool found = false;
        for (const auto &c : readme.commands) found = found || c.text == text;
        EXPECT_TRUE(found) << "excluded, but not in the README: " << text;
    }
    for (const auto &c : readme.commands) {
        SCOPED_TRACE("README line " + std::to_string(c.line) + ": " + c.text);
        runCommand(c);
        if (HasFatalFailure()) return;
    }
    // What the examples promise in their comments.
    EXPECT_NE(outputs_["./app"].find("read 1, the first 123"), std::string::npos) << outputs_["./app"];
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (std::find(killed_.begin(), killed_.end(), i) == killed_.end()) {
            EXPECT_FALSE(jobs_[i]->ended()) << "job " << i + 1 << " ended early:\n" << jobs_[i]->out();
        }
}

}  // namespace
