/*
 * Handles the command lines that need no subcommand to run: help, the version, and a missing or
 * unknown subcommand. handleWithoutSubcommand finds the first real word by hand and either prints
 * something and answers an exit status, or answers nullopt to let CLI11 parse the same arguments.
 * Requested help goes to standard output, errors to standard error as one line. Names come from
 * the app, so subcommands must be registered before the call.
 */
#include "vexocan/usage.h"

#include "vexocan/subcommands.h"

#include <cstdio>
#include <string>

#include "api/can_api.h"
#include "vexohost/host.h"

#ifndef VEXOCAN_VERSION
#define VEXOCAN_VERSION "unknown"
#endif

namespace vexocan {

namespace {

// The full list, for `vexocan help`.
void printList(CLI::App &app, FILE *to) {
    std::fprintf(to, "Usage: vexocan [--config FILE] SUBCOMMAND [OPTIONS]\n\nSubcommands:\n");
    for (const CLI::App *sub : app.get_subcommands({})) {
        // The first sentence: a list of one line each.
        std::string d = sub->get_description();
        // "A live view of a net: one line per identifier" is listed as "A live view of a net".
        if (const size_t end = d.find_first_of(":."); end != std::string::npos) d.resize(end);
        std::fprintf(to, "  %-8s %s\n", sub->get_name().c_str(), d.c_str());
    }
    std::fprintf(to, "\nRun 'vexocan SUBCOMMAND --help' for one subcommand, 'vexocan --help-all' "
                     "for all, 'vexocan --version' for the versions.\n");
}

int printVersion() {
    // Packed as major from bit 12 up, minor in four bits, patch in the low eight: 0x1203 prints as
    // 1.2.3.
    const unsigned v = VEXO_PLUGIN_VERSION;
    std::printf("vexocan %s\n", VEXOCAN_VERSION);
    vexohost::Host host;
    std::string error;
    if (!host.load(&error)) {
        std::printf("plug-in %u.%u.%u (built against; none loadable: %s)\n", v >> 12, (v >> 8) & 0xF,
                    v & 0xFF, error.c_str());
        return kExitFailure;
    }
    std::printf("plug-in %u.%u.%u (%s)\n", v >> 12, (v >> 8) & 0xF, v & 0xFF, host.pluginPath().c_str());
    host.unload();
    return kExitOk;
}

// One line, for the error cases: the names and where to read more.
void printShortList(CLI::App &app, const std::string &what) {
    std::string names;
    for (const CLI::App *sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
    std::fprintf(stderr, "vexocan: %s; subcommands: %s (vexocan help, vexocan SUBCOMMAND --help)\n",
                 what.c_str(), names.c_str());
}

}  // namespace

std::optional<int> handleWithoutSubcommand(CLI::App &app, int argc, char **argv) {
    // The first word that is neither an option nor the value of --config.
    int i = 1;
    while (i < argc) {
        const std::string a = argv[i];
        if (a == "--version") return printVersion();
        if (a == "--config") {
            // Skips the value too. If it is missing, i ends beyond argc, which the >= test below
            // covers.
            i += 2;
            continue;
        }
        // Other options are taken to have no separate value; --config=FILE passes here as one
        // word.
        if (a.rfind("-", 0) == 0) {
            ++i;
            continue;
        }
        break;
    }
    if (i >= argc) {
        // --help and --help-all are CLI11's; anything else without a
        // subcommand gets the list.
        for (int k = 1; k < argc; ++k) {
            const std::string a = argv[k];
            if (a == "--help" || a == "-h" || a == "--help-all") return std::nullopt;
        }
        printShortList(app, "a subcommand is required");
        return kExitUsage;
    }
    const std::string word = argv[i];
    if (word == "help") {
        if (i + 1 < argc) {
            CLI::App *sub = nullptr;
            try {
                // CLI11 throws for an unknown name; the empty handler leaves sub null, which leads
                // to the error below.
                sub = app.get_subcommand(argv[i + 1]);
            } catch (const CLI::OptionNotFound &) {
            }
            if (sub) {
                std::printf("%s", sub->help().c_str());
                return kExitOk;
            }
            printShortList(app, "unknown subcommand '" + std::string(argv[i + 1]) + "'");
            return kExitUsage;
        }
        printList(app, stdout);
        return kExitOk;
    }
    // Only a full match of the name is passed on to CLI11.
    for (const CLI::App *sub : app.get_subcommands({}))
        if (sub->get_name() == word) return std::nullopt;
    printShortList(app, "unknown subcommand '" + word + "'");
    return kExitUsage;
}

}  // namespace vexocan
