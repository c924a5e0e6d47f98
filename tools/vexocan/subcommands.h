// The subcommands of vexocan. Each lives in its own file and is added to the
// application by one function declared here; main.cpp calls them all, parses
// the command line and runs the one that was chosen.
#ifndef VEXOCAN_SUBCOMMANDS_H
#define VEXOCAN_SUBCOMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>

namespace vexocan {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work failed (cannot listen, connect, ...)
constexpr int kExitUsage = 2;    // bad command line

// A subcommand as registered: its CLI11 app and what to run when chosen.
struct Subcommand {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

// Thrown by a run function for usage errors found after parsing; main prints
// the message on one line and exits with kExitUsage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Subcommand addGwsimCommand(CLI::App& app);  // gwsim_cmd.cpp
Subcommand addDumpCommand(CLI::App& app);   // dump_cmd.cpp
Subcommand addSendCommand(CLI::App& app);   // send_cmd.cpp
Subcommand addGenCommand(CLI::App& app);    // gen_cmd.cpp
Subcommand addReplayCommand(CLI::App& app); // replay_cmd.cpp
Subcommand addStatusCommand(CLI::App& app); // status_cmd.cpp
Subcommand addBaudCommand(CLI::App& app);   // baud_cmd.cpp
Subcommand addDemoCommand(CLI::App& app);   // demo_cmd.cpp
Subcommand addTopCommand(CLI::App& app);    // top_cmd.cpp
Subcommand addBridgeCommand(CLI::App& app); // bridge_cmd.cpp

}  // namespace vexocan

#endif
