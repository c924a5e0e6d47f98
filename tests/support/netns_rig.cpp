/*
 * Sets up a simulated gateway and a client in two network namespaces and controls the link between
 * them through a script. The fixture takes the rig from environment variables and resets the link
 * before each test in a rig; bringUp then starts the simulator, registers its port and loads the
 * plug-in, in that order. Work for the gateway side is run on short-lived threads that join its
 * namespace.
 */
#include "netns_rig.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexo::test {

bool runInNetns(const std::string &ns, const std::function<void()> &fn, std::string *error) {
    std::string failure;
    // A thread of its own: setns changes only the calling thread, and the
    // test's thread must stay in the client namespace.
    std::thread t([&] {
        const std::string path = "/var/run/netns/" + ns;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failure = "open " + path + ": " + std::strerror(errno);
            return;
        }
        int r = ::setns(fd, CLONE_NEWNET);
        // Saved at once, as close may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        if (r != 0) {
            failure = "setns " + path + ": " + std::strerror(err);
            return;
        }
        // An exception that leaves fn would end the process, since it runs at the top of a thread.
        fn();
    });
    // The lambda writes failure by reference, so it may be read only after the join.
    t.join();
    if (!failure.empty() && error)
        *error = failure;
    return failure.empty();
}

uint64_t tcpRetransmits() {
    // thread-self: the namespace is a thread's, and the caller's may not be
    // the main thread's.
    std::ifstream f("/proc/thread-self/net/snmp");
    std::string names, values;
    // The table comes in pairs of lines, names above values, both starting with the same prefix.
    // Reading the two in step finds the value: if RetransSegs is the 13th word of one line, its
    // count is the 13th of the other.
    while (std::getline(f, names) && std::getline(f, values)) {
        if (names.rfind("Tcp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RetransSegs")
                return std::stoull(value);
    }
    ADD_FAILURE() << "no RetransSegs in /proc/thread-self/net/snmp";
    return 0;
}

namespace {

std::string envText(const char *name) {
    const char *v = std::getenv(name);
    // An unset variable and an empty one look the same to the caller.
    return v ? v : "";
}

} // namespace

void RigEnv::SetUp() {
    rig_ = envText("VEXO_RIG");
    gwAddr_ = envText("VEXO_RIG_GW_ADDR");
    script_ = envText("VEXO_RIG_SCRIPT");
    if (rig_.empty())
        GTEST_SKIP() << "not inside a network rig: run through tests/netem/netns_rig.sh run -- "
                        "<this test binary>";
    ASSERT_FALSE(gwAddr_.empty()) << "VEXO_RIG is set but VEXO_RIG_GW_ADDR is not";
    ASSERT_FALSE(script_.empty()) << "VEXO_RIG is set but VEXO_RIG_SCRIPT is not";
    // A test that failed half-way may have left the network spoiled.
    ASSERT_NO_FATAL_FAILURE(plugCable());
    ASSERT_NO_FATAL_FAILURE(setLoss("0"));
}

void RigEnv::TearDown() {
    host.unload();
    // TearDown also runs after a skipped or failed SetUp, when no simulator exists.
    if (sim_)
        sim_->stop();
    vexohost::Registry::reset();
}

void RigEnv::bringUp(gwsim::Config config) {
    vexohost::Registry::reset();
    config.host = gwAddr_;
    config.port = 0;
    sim_ = std::make_unique<gwsim::Gateway>(config);
    bool started = false;
    std::string error;
    // Two results are checked apart: whether the namespace was joined, and whether the simulator
    // then started. The port is read only after that, as the configuration asked for port 0.
    ASSERT_TRUE(runInNetns(rig_ + "-gw", [&] { started = sim_->start(&error); }, &error))
        << error;
    ASSERT_TRUE(started) << "simulator at " << gwAddr_ << ": " << error;
    vexohost::GatewayConfig c;
    c.net = 1;
    c.host = gwAddr_;
    c.port = sim_->port();
    c.cmdTimeoutMs = RigTimeouts::kCmdMs;
    c.connectTimeoutMs = RigTimeouts::kConnectMs;
    c.keepAliveMs = RigTimeouts::kKeepAliveMs;
    vexohost::Registry::set(0, c);
    ASSERT_TRUE(host.load(&error)) << error;
}

void RigEnv::rig(const std::string &args) {
    // The rig's name and the arguments are letters, digits, dots and
    // dashes; only the script's path needs quoting.
    const std::string cmd = "'" + script_ + "' " + args;
    int status = std::system(cmd.c_str());
    // Fails unless the script ran, exited normally and returned 0; death by a signal counts as a
    // failure.
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << cmd << ": status " << status;
}

void RigEnv::setLoss(const std::string &pct, const std::string &dir) {
    rig("loss " + rig_ + " " + pct + " " + dir);
}

uint64_t RigEnv::gatewayRetransmits() {
    uint64_t n = 0;
    std::string error;
    // The counter belongs to a namespace, so it must be read from a thread inside the gateway's; n
    // stays 0 if joining fails.
    EXPECT_TRUE(runInNetns(rig_ + "-gw", [&] { n = tcpRetransmits(); }, &error)) << error;
    return n;
}

void RigEnv::pullCable() { rig("cable " + rig_ + " out"); }

void RigEnv::plugCable() { rig("cable " + rig_ + " in"); }

std::unique_ptr<vexohost::Handle> RigEnv::openHandle(int32_t txQueue, int32_t rxQueue,
                                                     int64_t txTimeoutMs, int64_t rxTimeoutMs) {
    auto h = std::make_unique<vexohost::Handle>(host);
    int r = h->open(1, 0, txQueue, rxQueue, txTimeoutMs, rxTimeoutMs);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
    // caller gets the handle even when open failed.
    EXPECT_EQ(r, 0) << vexohost::describeResult(r);
    return h;
}

} // namespace vexo::test
