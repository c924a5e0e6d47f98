// Small helpers shared by the benchmark programs: clocks, CPU time, memory,
// percentiles, a child process that reports back, and the result rows that
// bench/run turns into one table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Monotonic time in nanoseconds.
uint64_t nowNs();

// User+system CPU time of this process (all its threads), in nanoseconds.
uint64_t cpuNs();

// CPU time of this process's threads so far, summed by thread name
// (/proc/self/task/*/schedstat, nanoseconds on a CPU).
std::vector<std::pair<std::string, uint64_t>> threadCpuByName();
// Names the calling thread (up to 15 characters).
void nameThread(const char *name);

// Resident and virtual size of this process in bytes (/proc/self/statm).
uint64_t rssBytes();
uint64_t vmBytes();

// Resident and mapped bytes of the mappings whose path contains `name`.
struct Mapping {
    uint64_t size = 0;
    uint64_t rss = 0;
};
Mapping mappingOf(const std::string &name);

// Percentile (0..100) of samples; sorts them.
struct Spread {
    double median = 0, p99 = 0, max = 0;
};
Spread spreadOf(std::vector<uint64_t> &samples);

// Runs fn in a forked child and hands back what it wrote to its stream, or
// nothing when the child did not exit with 0. Call only while this process
// has a single thread.
std::string runInChild(const std::function<void(int fd)> &fn);
void writeAll(int fd, const std::string &s);
// What a child reports: "key value" lines, and the value of one key in
// them (-1 when it is not there).
std::string kv(const std::string &k, double v);
double lookup(const std::string &text, const std::string &key);

// One row of the final table. plugin/limit are numbers in `unit`; a limit
// below 0 means "no limit figure". higherIsBetter decides the ratio's sense
// (plug-in / limit either way; the target text says what is wanted).
struct Row {
    std::string figure;
    double plugin = 0;
    double limit = -1;
    std::string unit;
    std::string target;  // "" when there is none
    int met = -1;        // 1 met, 0 missed, -1 no target
    std::string note;
};
// Tab-separated: figure, plug-in, limit, ratio, target, met, note.
void printRow(const Row &r);
std::string formatNumber(double v, const std::string &unit);

} // namespace bench
