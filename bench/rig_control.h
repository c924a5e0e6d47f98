// What the lossy-network benchmarks need around them: the network rig they
// run in (tests/netem/netns_rig.sh run sets it up and names it in the
// environment), commands run with a time limit, and the process figures a
// soak watches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class Rig {
  public:
    // The rig this process runs in, from VEXO_RIG, VEXO_RIG_GW_ADDR and
    // VEXO_RIG_SCRIPT; ok() is false outside one.
    static Rig fromEnvironment();
    bool ok() const { return !name_.empty(); }
    const std::string &name() const { return name_; }
    const std::string &gatewayAddress() const { return gwAddr_; }
    std::string gatewayNamespace() const { return name_ + "-gw"; }

    // Drop pct % of the packets both ways; pull the cable or put it back.
    // Each answers when the rule is in place; false when the script failed.
    bool loss(double pct) const;
    bool cable(bool out) const;

  private:
    bool script(const std::vector<std::string> &args) const;
    std::string name_, gwAddr_, script_;
};

// The result of a command run with a time limit.
struct Ran {
    bool exited = false;  // false: killed at the time limit, or not started
    bool interrupted = false; // it was sent SIGINT at the time limit
    int status = -1;      // exit status when it exited
    std::string out;      // its standard output
    double seconds = 0;   // start to end
};
// Runs argv (argv[0] a path), standard error to ours, standard input from
// /dev/null; kills it (SIGKILL) once timeoutMs have passed, or with
// interruptFirst sends SIGINT then and SIGKILL 5 s later.
Ran runCommand(const std::vector<std::string> &argv, int timeoutMs, bool interruptFirst = false);

// The number after "key": in a one-line JSON object, or -1.
double jsonNumber(const std::string &text, const std::string &key);

// Path of a program next to this one (build-*/bin/).
std::string siblingProgram(const std::string &name);

// Resident memory, open descriptors and threads of this process.
struct ProcSample {
    uint64_t rssKb = 0;
    uint64_t fds = 0;
    uint64_t threads = 0;
};
ProcSample sampleProcess();

} // namespace bench
