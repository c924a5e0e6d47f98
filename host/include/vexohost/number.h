// Numbers as the configuration file and the command-line tools write them:
// decimal ("31") or 0x-hex ("0x1F", "0X1f"), no sign, no blanks, no octal.
// One parser, so that a value accepted in one place is accepted in all.
#ifndef VEXOHOST_NUMBER_H
#define VEXOHOST_NUMBER_H

#include <cstdint>
#include <string_view>

namespace vexohost {

enum class NumberStatus {
    Ok,
    Malformed,  // empty, a bare "0x", or a character that is not a digit
    TooLarge,   // well formed, but above the caller's maximum
};

// Sets *out only on Ok. The form is judged before the value, so junk is
// Malformed however many digits precede it.
NumberStatus scanNumber(std::string_view text, uint64_t max, uint64_t *out);

// The same as a yes or no, for callers that give one message for both.
bool parseNumber(std::string_view text, uint64_t max, uint64_t *out);

}  // namespace vexohost

#endif
