/*
 * Measures the running process through the monotonic clock, getrusage and /proc, reduces samples
 * to median, p99 and maximum, and prints results as tab-separated rows. A measurement can also run
 * in a forked child: it writes the "key value" lines built by kv into a pipe, runInChild returns
 * them as one string, and lookup picks a value out by key. A negative number stands for "no
 * figure" along that path: lookup answers -1 for a key it does not find, and formatNumber shows it
 * as a dash.
 */
#include "bench_util.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {

uint64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

uint64_t cpuNs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ns = [](const timeval &tv) { return uint64_t(tv.tv_sec) * 1000000000ull + uint64_t(tv.tv_usec) * 1000ull; };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

std::vector<std::pair<std::string, uint64_t>> threadCpuByName() {
    // Threads that share a name add up to one entry, and the map's order makes the result sorted
    // by name.
    std::map<std::string, uint64_t> sum;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return {};
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm"), sched(base + "/schedstat");
        std::string name;
        uint64_t ns = 0;
        // A thread may end between the directory read and these opens; its files then yield
        // nothing and it is left out.
        if (std::getline(comm, name) && (sched >> ns))
            sum[name] += ns;
    }
    closedir(d);
    return {sum.begin(), sum.end()};
}

void nameThread(const char *name) { pthread_setname_np(pthread_self(), name); }

// Index 0 is the total size and 1 the resident size, both counted in pages; v holds just these
// two. If the file can't be read the answer is 0.
static uint64_t statmField(int index) {
    std::ifstream f("/proc/self/statm");
    uint64_t v[2] = {0, 0};
    f >> v[0] >> v[1];
    return v[index] * uint64_t(sysconf(_SC_PAGESIZE));
}
uint64_t rssBytes() { return statmField(1); }
uint64_t vmBytes() { return statmField(0); }

Mapping mappingOf(const std::string &name) {
    std::ifstream f("/proc/self/smaps");
    std::string line;
    Mapping m;
    bool in = false;
    while (std::getline(f, line)) {
        // A mapping header starts with "start-end perms".
        size_t dash = line.find('-');
        // Hex digits alone must stand before the first dash: "7f12a000-7f12b000 r-xp" is a header,
        // while "Rss: 8 kB" has no dash and belongs to the mapping above it.
        bool header = dash != std::string::npos && dash > 0 &&
                      std::all_of(line.begin(), line.begin() + long(dash), [](char c) { return std::isxdigit(uint8_t(c)); });
        if (header) {
            in = line.find(name) != std::string::npos;
            continue;
        }
        if (!in)
            continue;
        unsigned long kb = 0;
        // Sizes accumulate because one library usually appears as several mappings, one per
        // segment.
        if (std::sscanf(line.c_str(), "Size: %lu kB", &kb) == 1)
            m.size += kb * 1024;
        else if (std::sscanf(line.c_str(), "Rss: %lu kB", &kb) == 1)
            m.rss += kb * 1024;
    }
    return m;
}

Spread spreadOf(std::vector<uint64_t> &s) {
    Spread r;
    if (s.empty())
        return r;
    std::sort(s.begin(), s.end());
    // Nearest sample, no interpolation: with 4 samples p=50 gives index 2, the third smallest. The
    // min keeps the index inside the vector.
    auto at = [&](double p) { return double(s[std::min(s.size() - 1, size_t(p / 100.0 * double(s.size())))]); };
    r.median = at(50);
    r.p99 = at(99);
    r.max = double(s.back());
    return r;
}

void writeAll(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

std::string runInChild(const std::function<void(int fd)> &fn) {
    int p[2];
    if (pipe(p) != 0)
        return {};
    // Text still buffered here would be copied into the child and printed twice if the child
    // flushed stdout.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        fn(p[1]);
        close(p[1]);
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent.
        _exit(0);
    }
    // While the parent held a write end itself, the read loop below would never see end of file.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Drain the pipe before waitpid: a child blocked on a full pipe could not exit, and both would
    // wait forever.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return {};
    return out;
}

std::string formatNumber(double v, const std::string &unit) {
    char b[64];
    if (v < 0)
        return "-";
    if (unit == "frames/s") {
        std::snprintf(b, sizeof b, "%.0f", v);
        // thousands separators for readability
        std::string s = b;
        // Working from the right keeps earlier positions valid: "1234567" becomes "1234,567" at
        // i=4, then "1,234,567" at i=1.
        for (int i = int(s.size()) - 3; i > 0; i -= 3)
            s.insert(size_t(i), ",");
        return s;
    }
    if (v >= 100)
        std::snprintf(b, sizeof b, "%.0f", v);
    else if (v >= 10)
        std::snprintf(b, sizeof b, "%.1f", v);
    else
        std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

void printRow(const Row &r) {
    std::string ratio = "-";
    if (r.limit > 0 && r.plugin >= 0) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", r.plugin / r.limit);
        ratio = b;
    }
    const char *met = r.met < 0 ? "-" : r.met ? "yes" : "NO";
    std::printf("%s\t%s %s\t%s\t%s\t%s\t%s\t%s\n", r.figure.c_str(), formatNumber(r.plugin, r.unit).c_str(),
                r.unit.c_str(), r.limit < 0 ? "-" : (formatNumber(r.limit, r.unit) + " " + r.unit).c_str(),
                ratio.c_str(), r.target.empty() ? "-" : r.target.c_str(), met, r.note.c_str());
    std::fflush(stdout);
}

std::string kv(const std::string &k, double v) {
    std::ostringstream o;
    // 17 significant digits bring a double back unchanged from its text.
    o.precision(17);
    o << k << ' ' << v << '\n';
    return o.str();
}

double lookup(const std::string &text, const std::string &key) {
    std::istringstream in(text);
    std::string k;
    double v;
    while (in >> k >> v)
        if (k == key)
            return v;
    return -1;
}

} // namespace bench
