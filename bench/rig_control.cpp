/*
 * Runs outside commands under a time limit and reads facts about the running process. A Rig takes
 * its settings from the environment and drives its script through runCommand, so changing the loss
 * or the cable blocks the caller until the script ends or its time is up. runCommand forks,
 * gathers the child's standard output through a pipe and reaps the child before it returns. The
 * other functions do not depend on the rig: they pick a number out of JSON text, build a path
 * beside the running executable and sample /proc.
 */
#include "rig_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench_util.h"

namespace bench {

Rig Rig::fromEnvironment() {
    Rig r;
    const char *name = std::getenv("VEXO_RIG");
    const char *gw = std::getenv("VEXO_RIG_GW_ADDR");
    const char *script = std::getenv("VEXO_RIG_SCRIPT");
    // All three must be set and non-empty, otherwise the members stay empty. ok() looks at the
    // name alone, so a half-described rig must not leave a name behind.
    if (name && *name && gw && *gw && script && *script) {
        r.name_ = name;
        r.gwAddr_ = gw;
        r.script_ = script;
    }
    return r;
}

bool Rig::script(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {"/bin/bash", script_};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r = runCommand(argv, 10000);
    return r.exited && r.status == 0;
}

bool Rig::loss(double pct) const {
    char b[16];
    // Two decimals whatever the value: 0.5 reaches the script as "0.50".
    std::snprintf(b, sizeof b, "%.2f", pct);
    return script({"loss", name_, b});
}

bool Rig::cable(bool out) const { return script({"cable", name_, out ? "out" : "in"}); }

// Works in two phases under one deadline: read the pipe until it ends, then wait for the exit. A
// failed pipe or fork returns the default Ran, with exited false and status -1.
Ran runCommand(const std::vector<std::string> &argv, int timeoutMs, bool interruptFirst) {
    Ran r;
    int p[2];
    // The descriptor that dup2 makes does not inherit close-on-exec, so the program gets its
    // standard output but neither of the pipe's original ends.
    if (pipe2(p, O_CLOEXEC) != 0)
        return r;
    // Made before the fork: the child of a process with threads may only
    // make system calls until it runs the program.
    std::vector<const char *> v;
    for (auto &a : argv)
        v.push_back(a.c_str());
    v.push_back(nullptr);
    const uint64_t t0 = nowNs();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        execv(v[0], const_cast<char *const *>(v.data()));
        // Reached only when execv failed; the caller then sees a normal exit with status 127.
        // _exit leaves the parent's exit handlers and stdio buffers alone.
        _exit(127);
    }
    // While this process held a write end, read would never report the end of the output.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return r;
    }
    // At the limit: SIGINT first when asked (a tool then prints its
    // summary), SIGKILL 5 s later or at once.
    uint64_t end = t0 + uint64_t(timeoutMs) * 1000000;
    bool interrupted = false, killed = false;
    char buf[4096];
    for (;;) {
        uint64_t now = nowNs();
        if (now >= end && !killed) {
            if (interruptFirst && !interrupted) {
                kill(pid, SIGINT);
                interrupted = true;
                end = now + 5000000000ull;
            } else {
                kill(pid, SIGKILL);
                killed = true;
            }
        }
        pollfd pf{p[0], POLLIN, 0};
        // Rounded up so that poll does not spin with a zero wait just before the deadline: 2.5 ms
        // left gives 2 + 1 = 3 ms.
        int wait = killed ? 1000 : int((std::max(end, now) - now) / 1000000) + 1;
        int n = poll(&pf, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            if (killed)
                break; // a grandchild holds the pipe; the child is gone
            continue;
        }
        ssize_t got = read(p[0], buf, sizeof buf);
        if (got <= 0)
            break;
        r.out.append(buf, size_t(got));
    }
    close(p[0]);
    // Its output ended: it is exiting, or it closed its output and runs
    // on, which the limit still bounds.
    int st = 0;
    // Waiting in 1 ms steps instead of blocking keeps the deadline in force for a child that
    // closed its output early.
    while (!killed && waitpid(pid, &st, WNOHANG) == 0) {
        if (nowNs() >= end) {
            kill(pid, SIGKILL);
            killed = true;
        } else {
            usleep(1000);
        }
    }
    if (killed)
        waitpid(pid, &st, 0);
    r.seconds = double(nowNs() - t0) / 1e9;
    r.interrupted = interrupted;
    // A child ended by a signal, ours or another, keeps exited false and status -1.
    if (!killed && WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    }
    return r;
}

// Takes the last match, so text with several summaries yields the latest: {"a":1} followed by
// {"a":2} gives 2. The colon must follow the closing quote directly. A value that is not a number
// reads as 0, not -1.
double jsonNumber(const std::string &text, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    size_t at = text.rfind(k);
    if (at == std::string::npos)
        return -1;
    return std::strtod(text.c_str() + at + k.size(), nullptr);
}

std::string siblingProgram(const std::string &name) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return name;
    // readlink does not terminate the text; the size passed to it kept one byte free for this.
    buf[n] = 0;
    std::string self = buf;
    // "/x/bin/bench" and "tool" give "/x/bin/tool". Without a slash, rfind's npos + 1 wraps to 0
    // and the name comes back alone.
    return self.substr(0, self.rfind('/') + 1) + name;
}

ProcSample sampleProcess() {
    ProcSample s;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The offsets 6 and 8 are the lengths of the labels; strtoull skips the blanks after them
        // and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            s.rssKb = std::strtoull(line.c_str() + 6, nullptr, 10);
        else if (line.rfind("Threads:", 0) == 0)
            s.threads = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++s.fds;
        closedir(d);
        --s.fds; // the directory's own descriptor
    }
    return s;
}

} // namespace bench
