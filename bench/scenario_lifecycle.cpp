// vexo_bench lifecycle: a tool's run from the shell, the last close of a
// gateway, and one gateway's time-outs while another's link drops.
#include "scenario_common.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "api/result_codes.h"

namespace bench {

namespace {

// Seconds of a process run of argv, start to exit (-1 on a failure).
double runProcessMs(const std::vector<std::string> &args) {
    uint64_t t0 = nowNs();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<const char *> argv;
        for (auto &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    return double(nowNs() - t0) / 1e6;
}

std::string toolPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    std::string self = buf;
    return self.substr(0, self.rfind('/')) + "/vexocan";
}

} // namespace

// How fast a gateway is let go, and whether one gateway's trouble reaches
// the time-outs of another.
int scenarioLifecycle(const Options &o) {
    const int samples = o.quick ? 5 : 20;
    SimChild sim(2);
    if (!sim.ok())
        return 1;

    // The tool from the shell: process start to exit, connect and handshake
    // included. The simulator child serves it like the plug-in below.
    std::string tool = toolPath();
    char conf[] = "/tmp/vexo_bench_conf_XXXXXX";
    int fd = mkstemp(conf);
    if (fd >= 0) {
        std::string text = "[gateway 0]\nnet = 1\nhost = 127.0.0.1\nport = " + std::to_string(sim.port(0)) + "\n";
        writeAll(fd, text);
        close(fd);
        std::vector<uint64_t> ms;
        for (int i = 0; i < samples; ++i) {
            double t = runProcessMs({tool, "send", "--config", conf, "1", "123#11"});
            if (t < 0)
                break;
            ms.push_back(uint64_t(t * 1000));
        }
        unlink(conf);
        if (ms.size() == size_t(samples)) {
            Spread s = spreadOf(ms);
            printRow({"vexocan send 1 123#11, process start to exit, median", s.median / 1000, -1, "ms", "<60 ms",
                      s.median / 1000 < 60, std::to_string(samples) + " runs; max " + formatNumber(s.max / 1000, "ms") + " ms"});
        } else {
            printRow({"vexocan send 1 123#11, process start to exit, median", -1, -1, "ms", "<60 ms", 0,
                      "the tool failed (" + tool + ")"});
        }
    }

    vexohost::Host host;
    if (!loadPlugin(host, sim, 2))
        return 1;

    // The last close of a connected gateway: the threads are told, end, and
    // the close returns.
    std::vector<uint64_t> closes;
    for (int i = 0; i < samples; ++i) {
        auto h = openHandle(host, 1, 16, 16);
        if (!h)
            return 1;
        uint64_t t0 = nowNs();
        h->close();
        closes.push_back(nowNs() - t0);
    }
    Spread c = spreadOf(closes);
    printRow({"last close of a connected gateway, median", c.median / 1e6, -1, "ms", "<20 ms", c.median / 1e6 < 20,
              std::to_string(samples) + " closes; max " + formatNumber(c.max / 1e6, "ms") + " ms"});

    // Gateway 1's link is dropped over and over while its handle reads with
    // a 100 ms time-out; gateway 2's reads with 100 ms must not end later.
    auto a = openHandle(host, 1, 64, 64, 0, 100);
    auto b = openHandle(host, 2, 64, 64, 0, 100);
    if (!a || !b || !enable(*a, kRxId) || !enable(*b, kRxId))
        return 1;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            CanMsg m[4];
            int32_t n = 4;
            if (a->read(m, &n) == VEXO_NOT_CONNECTED)
                usleep(1000);
        }
    });
    std::thread dropper([&] {
        while (!stop) {
            sim.dropLinks(0);
            usleep(30000);
        }
    });
    std::vector<uint64_t> late;
    for (int i = 0; i < samples * 5; ++i) {
        CanMsg m[1];
        int32_t n = 1;
        uint64_t t0 = nowNs();
        int r = b->read(m, &n);
        uint64_t t = nowNs() - t0;
        if (r == VEXO_RX_TIMEOUT)
            late.push_back(t > 100 * 1000000ull ? t - 100 * 1000000ull : 0);
    }
    stop = true;
    dropper.join();
    reader.join();
    Spread l = spreadOf(late);
    printRow({"time-out of gateway 2 while gateway 1's link drops every 30 ms: lateness, maximum", l.max / 1e6, -1,
              "ms", "<=10 ms", l.max / 1e6 <= 10,
              std::to_string(late.size()) + " reads of 100 ms; median " + formatNumber(l.median / 1e6, "ms") + " ms"});
    a.reset();
    b.reset();
    host.unload();
    return 0;
}

} // namespace bench
