// Checks of the numbers on every subcommand's command line, before CLI11
// converts them: one short message for anything out of range, negative
// where only counts make sense, too long for the type, not a number, or
// not finite. Whole numbers are decimal or 0x hex, as in the configuration.
#ifndef VEXOCAN_NUMBER_OPTION_H
#define VEXOCAN_NUMBER_OPTION_H

#include <CLI/CLI.hpp>

#include <cstdint>

namespace vexocan {

// "0 is not a whole number from 1 to 4294967295".
CLI::Validator wholeNumber(uint64_t min, uint64_t max);
// "nan is not a number from 0.001 to 86400".
CLI::Validator realNumber(double min, double max);

constexpr uint64_t kMaxCount = 4294967295u;  // -n and the like

}  // namespace vexocan

#endif
