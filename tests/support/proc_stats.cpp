#include "proc_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

namespace vexo::test {

namespace {

size_t countEntries(const char *dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Inodes of the sockets among this process's descriptors.
std::set<unsigned long> ownSocketInodes() {
    std::set<unsigned long> inodes;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char link[64] = {};
            std::string path = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            unsigned long inode = 0;
            if (n > 0 && std::sscanf(link, "socket:[%lu]", &inode) == 1)
                inodes.insert(inode);
        }
        closedir(d);
    }
    return inodes;
}

size_t tcpSockets(uint16_t port, bool remote) {
    auto own = ownSocketInodes();
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // header
    size_t n = 0;
    while (std::getline(tcp, line)) {
        unsigned localPort = 0, remotePort = 0;
        unsigned long inode = 0;
        char local[64], rem[64];
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", local, rem,
                        &inode) != 3)
            continue;
        std::sscanf(std::strchr(local, ':') + 1, "%x", &localPort);
        std::sscanf(std::strchr(rem, ':') + 1, "%x", &remotePort);
        if ((remote ? remotePort : localPort) == port && own.count(inode))
            ++n;
    }
    return n;
}

} // namespace

size_t tcpSocketsWithRemotePort(uint16_t port) { return tcpSockets(port, true); }

TcpQueues tcpQueues(uint16_t localPort, uint16_t remotePort) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // header
    TcpQueues q;
    while (std::getline(tcp, line)) {
        char local[64], rem[64];
        unsigned state = 0;
        unsigned long tx = 0, rx = 0;
        // sl local_address rem_address st tx_queue:rx_queue ...
        if (std::sscanf(line.c_str(), " %*s %63s %63s %x %lx:%lx", local, rem, &state, &tx, &rx) != 5)
            continue;
        unsigned lp = 0, rp = 0;
        std::sscanf(std::strchr(local, ':') + 1, "%x", &lp);
        std::sscanf(std::strchr(rem, ':') + 1, "%x", &rp);
        if (lp != localPort || rp != remotePort || state == 0x0A) // 0x0A: listening
            continue;
        q.found = true;
        q.state = state;
        q.tx = tx;
        q.rx = rx;
    }
    return q;
}
size_t tcpSocketsWithLocalPort(uint16_t port) { return tcpSockets(port, false); }

long currentTid() { return long(syscall(SYS_gettid)); }

char threadState(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold anything; the state follows the last ')'.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

size_t openDescriptorCount() {
    // The directory stream itself holds one descriptor while it is read.
    size_t n = countEntries("/proc/self/fd");
    return n > 0 ? n - 1 : 0;
}

uint64_t processCpuUs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return uint64_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000u +
           uint64_t(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

uint64_t threadsCpuUs(const std::string &name) {
    uint64_t ticks = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string dir = std::string("/proc/self/task/") + e->d_name;
            std::ifstream comm(dir + "/comm");
            std::string n;
            if (!std::getline(comm, n) || n != name)
                continue;
            std::ifstream statFile(dir + "/stat");
            std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
            // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
            size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            const char *p = stat.c_str() + close + 2;
            unsigned long utime = 0, stime = 0;
            if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
                ticks += utime + stime;
        }
        closedir(d);
    }
    return ticks * 1000000u / uint64_t(sysconf(_SC_CLK_TCK));
}

ProcStats procStats() {
    ProcStats s;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            s.rssKb = std::strtoul(line.c_str() + 6, nullptr, 10);
    s.descriptors = openDescriptorCount();
    s.threads = countEntries("/proc/self/task");
    s.cpuUs = processCpuUs();
    return s;
}

size_t raiseDescriptorLimit(size_t n) {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    if (l.rlim_cur < n) {
        l.rlim_cur = l.rlim_max == RLIM_INFINITY || l.rlim_max >= n ? n : l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
        getrlimit(RLIMIT_NOFILE, &l);
    }
    return size_t(l.rlim_cur);
}

void reportLine(const std::string &line) {
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (const char *path = std::getenv("VEXO_REPORT_FILE"); path && *path) {
        std::ofstream f(path, std::ios::app);
        f << line << '\n';
    }
}

} // namespace vexo::test

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer takes the C library's release of a finished thread's
// dynamic TLS block (that of a library loaded at run time) for a race with another
// thread's first use of its own TLS; the stress tests, which start and end
// many threads, meet it. It is no access of the code under test.
extern "C" const char *__tsan_default_suppressions() {
    return "race:_dl_deallocate_tls\nrace:__GI__dl_deallocate_tls\n";
}
#endif
