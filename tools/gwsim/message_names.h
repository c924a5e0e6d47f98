// One-line summaries of protocol messages, worded as the Wireshark
// dissector (tools/wireshark/vexocan.lua) words its Info column, so that a
// replay's log and a capture opened in Wireshark read alike.
#ifndef GWSIM_MESSAGE_NAMES_H
#define GWSIM_MESSAGE_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace gwsim {

std::string commandName(uint32_t code);  // "information", "command 99"
// "information reply #80000001 result invalid argument", "rx 123 [8]",
// "echo 1ABCDEF0 [2]", "event 5", "transmit abort tag 1 slot 2", "tx 123 [8]".
// `m` holds a whole message (24 + payload bytes or 36).
std::string describeMessage(const uint8_t* m, bool fromGateway);

}  // namespace gwsim

#endif
