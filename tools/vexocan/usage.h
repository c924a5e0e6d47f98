// What vexocan says before any subcommand runs: the subcommand list (for
// `vexocan`, `vexocan help` and an unknown subcommand) and --version.
#ifndef VEXOCAN_USAGE_H
#define VEXOCAN_USAGE_H

#include <CLI/CLI.hpp>

#include <optional>

namespace vexocan {

// Looks at the command line before CLI11 does. Answers an exit status when
// it has handled the run: no subcommand, "help [SUBCOMMAND]", an unknown
// subcommand, --version; nullopt to go on parsing.
std::optional<int> handleWithoutSubcommand(CLI::App &app, int argc, char **argv);

}  // namespace vexocan

#endif
