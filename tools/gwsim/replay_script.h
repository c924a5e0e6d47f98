// What a replay plays: one captured connection turned into the gateway's
// part of it.
//
// - Replies: every captured request, by command code in capture order, with
//   the reply the gateway gave it (matched by transaction id) or none, and
//   how long after the request the reply left. The k-th request of a code
//   that a live client sends gets the k-th captured one's reply; past the
//   captured ones the last captured request of that code stands for them.
// - Items: every other message the gateway sent (frames, events, other
//   clients' echoes, transmit aborts), in stream order, each with its time
//   since the start of the connection and its anchor: the last reply before
//   it to a command that decides what the gateway sends the client (the
//   handshake's, and enabling or disabling identifiers); the timing of
//   others (keep-alives, queries) is incidental. An item is played its
//   captured distance after its anchor reply went out, so that frames which
//   followed an identifier being enabled follow it live too. A frame or
//   event is anchored instead to the reply that enabled its identifier
//   (its route, below), so that the live client's own filters decide it.
// - Own echoes (confirmations of the captured client's frames) are not
//   played: the live client's own frames are confirmed instead, unless the
//   captured client transmitted and the gateway never confirmed.
// - Reconnections: see buildScripts.
// - The end: the gateway's close or reset that ended the capture, or
//   silence (also when the client ended it: the live client ends its own);
//   or the first gap that the capture misses, where the replay stops.
#ifndef GWSIM_REPLAY_SCRIPT_H
#define GWSIM_REPLAY_SCRIPT_H

#include "gwsim/tcp_reassembly.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gwsim::replay {

constexpr uint16_t kDefaultGatewayPort = 19227;  // the dissector's default

struct ScriptOptions {
    int64_t stream = -1;  // tcp.stream number; -1: the first that speaks the protocol
    uint16_t gatewayPort = kDefaultGatewayPort;
};

struct CapturedReply {
    std::vector<uint8_t> bytes;  // the whole message
    uint64_t atNs = 0;           // since the start of the connection
    uint64_t delayNs = 0;        // after its request
};

struct CapturedRequest {
    uint32_t transId = 0;
    uint64_t atNs = 0;
    int reply = -1;  // index into Script::replies; -1: never answered
};

// What a gateway filters a received message by: an 11-bit identifier, all
// 29-bit identifiers as one, or an event number; kNoRoute for the rest
// (transmit aborts), which every client gets.
constexpr int kNoRoute = -1;
constexpr int kRouteCount = 2048 + 1 + 256;
int routeOfItem(const uint8_t* message);       // a gateway's 36-byte message
int routeOfIdCode(uint32_t code);              // the identifier code of commands 7 and 8
std::string routeText(int route);              // "123", "all 29-bit", "ev:5"
// Routes in order, as ranges: "100-10F, all 29-bit, ev:5".
std::string routesText(const std::vector<bool>& on);

struct Item {
    uint64_t atNs = 0;
    int anchor = -1;  // index into Script::replies; -1: the start of the connection
    int route = kNoRoute;  // the route the live client's filter decides; kNoRoute: played as it came
    std::array<uint8_t, 36> bytes{};
};

enum class End { Silence, Close, Reset, Gap };

struct Script {
    uint64_t stream = 0;
    std::string gateway, client;  // "ADDR:PORT" as captured
    capture::Endpoint gatewayAt, clientAt;
    std::vector<CapturedReply> replies;
    std::map<uint32_t, std::vector<CapturedRequest>> requests;  // by command code
    std::vector<Item> items;
    bool confirms = true;  // echo the live client's frames
    End end = End::Silence;
    uint64_t endAtNs = 0;
    int endAnchor = -1;
    std::string endNote;  // who ended the captured connection, or the gap's message

    // The routes the captured client enabled (with a reply of success) at
    // any time of the connection.
    std::vector<bool> capturedRoutes = std::vector<bool>(kRouteCount, false);

    // What the capture held that is not played as it was.
    uint64_t ownEchoes = 0;      // confirmations of the captured client's frames
    uint64_t unanswered = 0;     // requests the gateway never answered
    uint64_t strayReplies = 0;   // replies to no captured request
    uint64_t cutItems = 0;       // messages behind a gap in the client's bytes
    uint64_t retransmitted = 0, overlapping = 0, outOfOrder = 0;  // segments, both ways
    uint64_t packets = 0, streams = 0;
};

// False with *error (nothing to play) for a capture that holds no packets,
// no connection of the protocol, a stream number it does not have, or a
// stream that ends inside a message or holds bytes of another protocol.
bool buildScript(const capture::Connections& conns, const ScriptOptions& options, Script& out,
                 std::string* error);
bool loadScript(const std::string& path, const ScriptOptions& options, Script& out, std::string* error);

// The chosen connection, then each later one of the same client host to the
// same gateway that began after the one before it had ended (the captured
// client connecting again after a dropped link), in capture order: what successive live connections play. The chain stops
// before a later connection that cannot be played; *note says why.
bool buildScripts(const capture::Connections& conns, const ScriptOptions& options, std::vector<Script>& out,
                  std::string* error, std::string* note = nullptr);
bool loadScripts(const std::string& path, const ScriptOptions& options, std::vector<Script>& out,
                 std::string* error, std::string* note = nullptr);

}  // namespace gwsim::replay

#endif
