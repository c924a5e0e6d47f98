// vexocan: command-line tools around the CAN-to-Ethernet gateway plug-in.
// A small dispatcher: every subcommand registers itself from its own file.
#include "vexocan/subcommands.h"

#include "vexocan/output_file.h"
#include "vexocan/tool_common.h"
#include "vexocan/usage.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    CLI::App app{"Tools for CAN-to-Ethernet gateways and the vexocan plug-in.", "vexocan"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print help for every subcommand and exit");
    app.add_option("--config", vexocan::globalConfigOption(),
                   "Gateway configuration file for the subcommand (its own --config wins)")
        ->type_name("FILE");
    bool versionFlag = false;  // handled before parsing; declared for --help
    app.add_flag("--version", versionFlag, "Print the versions of vexocan and the plug-in and exit");

    // One line per subcommand file.
    std::vector<vexocan::Subcommand> subcommands = {
        vexocan::addGwsimCommand(app),
        vexocan::addDumpCommand(app),
        vexocan::addSendCommand(app),
        vexocan::addGenCommand(app),
        vexocan::addReplayCommand(app),
        vexocan::addStatusCommand(app),
        vexocan::addBaudCommand(app),
        vexocan::addDemoCommand(app),
        vexocan::addTopCommand(app),
        vexocan::addBridgeCommand(app),
    };

    if (auto done = vexocan::handleWithoutSubcommand(app, argc, argv)) return *done;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --help-all
        // Named after the subcommand whose arguments were wrong, if any.
        std::string who = "vexocan";
        for (auto& s : subcommands)
            if (s.app->parsed()) who += " " + s.app->get_name();
        std::fprintf(stderr, "%s: %s\n", who.c_str(), e.what());
        return vexocan::kExitUsage;
    }
    for (auto& s : subcommands) {
        if (!s.app->parsed()) continue;
        try {
            // What a subcommand printed is only done once it reached the output.
            int rc = s.run();
            if (!vexocan::finishStandardOutput(s.app->get_name()) && rc == vexocan::kExitOk)
                rc = vexocan::kExitFailure;
            return rc;
        } catch (const vexocan::UsageError& e) {
            std::fprintf(stderr, "vexocan %s: %s\n", s.app->get_name().c_str(), e.what());
            return vexocan::kExitUsage;
        }
    }
    std::fprintf(stderr, "vexocan: a subcommand is required\n");
    return vexocan::kExitUsage;
}
