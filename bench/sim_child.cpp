/*
 * Runs simulated gateways in a forked child and steers them from the parent over a socket pair.
 * The constructor waits for the child's first line, which carries the ports or an error; after
 * that a request is one text line sent by call() and one line read back. Replies carry no tag, so
 * two threads must not use one SimChild at the same time. The child works through its commands in
 * order, but a blast runs on a second thread so that its reply need not wait for the frames.
 */
#include "sim_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "bench_util.h"
#include "gwsim/gwsim.h"

namespace bench {

namespace {

// Reads byte by byte, so that nothing behind the newline is taken and no buffer has to survive
// between calls. End of file or an error gives false, with any unfinished line left in out.
bool readLine(int fd, std::string &out) {
    out.clear();
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        out.push_back(c);
    }
}

[[noreturn]] void childMain(int fd, int gateways, const SimPlace &place) {
    // The kernel kills this child when its parent dies, so a crashed benchmark leaves no simulator
    // behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!place.netns.empty()) {
        // Before any socket or thread exists: both inherit the namespace.
        int ns = open(("/run/netns/" + place.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            writeAll(fd, "error cannot enter network namespace " + place.netns + ": " + std::strerror(errno) + "\n");
            _exit(1);
        }
        close(ns);
    }
    std::vector<std::unique_ptr<gwsim::Gateway>> gws;
    std::ostringstream ports;
    for (int i = 0; i < gateways; ++i) {
        gwsim::Config c;
        c.host = place.host;
        c.recordFrames = false;  // the log would copy every frame
        c.recordLimit = 1000;
        auto g = std::make_unique<gwsim::Gateway>(c);
        std::string error;
        if (!g->start(&error)) {
            writeAll(fd, "error " + error + "\n");
            _exit(1);
        }
        ports << (i ? " " : "") << g->port();
        gws.push_back(std::move(g));
    }
    writeAll(fd, ports.str() + "\n");
    std::thread blaster;
    // Written by the blaster thread and read here only after a join, which is why it needs no
    // lock.
    uint64_t blasted = 0;
    std::string line;
    while (readLine(fd, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::ostringstream out;
        if (cmd == "blast") {
            // Runs on its own thread: the caller reads while the frames go out.
            int g;
            uint32_t id;
            uint64_t count;
            in >> g >> id >> count;
            // Assigning to a thread object that is still joinable would terminate the process, so
            // an earlier blast is waited for first, and the reply waits with it.
            if (blaster.joinable())
                blaster.join();
            gwsim::Gateway *gw = gws.at(size_t(g)).get();
            blaster = std::thread([gw, id, count, &blasted] {
                gwsim::Frame f;
                f.id = id;
                f.len = 8;
                blasted = gw->blast(f, count, gwsim::DataMode::Counter);
            });
            out << "ok";
        } else if (cmd == "blastwait") {
            if (blaster.joinable())
                blaster.join();
            out << blasted;
        } else if (cmd == "gen") {
            int g;
            uint32_t id;
            // Not uint8_t: the stream would read that as a character and turn the text 8 into 56.
            unsigned len;
            uint64_t gap;
            in >> g >> id >> len >> gap;
            gwsim::GenSpec s;
            s.frame.id = id;
            s.frame.len = uint8_t(len);
            s.gap = gwsim::Micros(gap);
            s.dataMode = gwsim::DataMode::Counter;
            out << gws.at(size_t(g))->startGenerator(s);
        } else if (cmd == "stopgens") {
            for (auto &g : gws)
                g->stopGenerators();
            out << "ok";
        } else if (cmd == "pace") {
            uint64_t rate;
            in >> rate;
            for (auto &g : gws)
                g->setPacing(rate);
            out << "ok";
        } else if (cmd == "counters") {
            int g;
            in >> g;
            // SimChild::counters reads the seven numbers in this same order; change both together.
            auto c = gws.at(size_t(g))->counters();
            out << c.frames << ' ' << c.echoes << ' ' << c.injected << ' ' << c.delivered << ' ' << c.dropped
                << ' ' << c.open << ' ' << c.accepted;
        } else if (cmd == "drop") {
            int g;
            in >> g;
            gws.at(size_t(g))->closeAll();
            out << "ok";
        } else if (cmd == "cpu") {
            out << bench::cpuNs();
        } else if (cmd == "quit") {
            break;
        } else {
            out << "error unknown command";
        }
        writeAll(fd, out.str() + "\n");
    }
    // A running blast still uses its gateway, so it has to end before the gateways are stopped.
    if (blaster.joinable())
        blaster.join();
    for (auto &g : gws)
        g->stop();
    _exit(0);
}

} // namespace

SimChild::SimChild(int gateways, const SimPlace &place) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // With its own copy of the parent's end open, the child would not see end of file when the
        // parent goes away.
        close(sv[0]);
        childMain(sv[1], gateways, place);
    }
    // After a failed fork this closes the last copy of the child's end, so readLine fails below
    // and ok() stays false.
    close(sv[1]);
    fd_ = sv[0];
    std::string line;
    if (!readLine(fd_, line) || line.rfind("error", 0) == 0) {
        std::fprintf(stderr, "simulator: %s\n", line.c_str());
        // The object counts as built, so its destructor still runs and reaps the child.
        return;
    }
    std::istringstream in(line);
    unsigned p;
    while (in >> p)
        ports_.push_back(uint16_t(p));
}

SimChild::~SimChild() {
    if (fd_ >= 0) {
        writeAll(fd_, "quit\n");
        close(fd_);
    }
    if (pid_ > 0) {
        int st;
        waitpid(pid_, &st, 0);
    }
}

std::string SimChild::call(const std::string &line) {
    writeAll(fd_, line + "\n");
    std::string reply;
    readLine(fd_, reply);
    return reply;
}

void SimChild::blastStart(int g, uint32_t id, uint64_t count) {
    call("blast " + std::to_string(g) + " " + std::to_string(id) + " " + std::to_string(count));
}

// The leading 0 keeps stoull from throwing when the child is gone and the reply is empty: that
// gives 0, while a reply of 1000 is read as 01000, still 1000 in base 10.
uint64_t SimChild::blastWait() { return std::stoull("0" + call("blastwait")); }

uint64_t SimChild::startGenerator(int g, uint32_t id, uint8_t len, uint64_t gapUs) {
    return std::stoull("0" + call("gen " + std::to_string(g) + " " + std::to_string(id) + " " +
                             std::to_string(len) + " " + std::to_string(gapUs)));
}

void SimChild::stopGenerators() { call("stopgens"); }
void SimChild::dropLinks(int g) { call("drop " + std::to_string(g)); }
void SimChild::setPacing(uint64_t bitrate) { call("pace " + std::to_string(bitrate)); }

SimCounters SimChild::counters(int g) {
    std::istringstream in(call("counters " + std::to_string(g)));
    SimCounters c;
    in >> c.frames >> c.echoes >> c.injected >> c.delivered >> c.dropped >> c.open >> c.accepted;
    return c;
}

uint64_t SimChild::cpuNs() { return std::stoull("0" + call("cpu")); }

} // namespace bench
