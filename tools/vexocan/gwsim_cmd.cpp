// `vexocan gwsim`: run the gateway simulator until SIGINT or SIGTERM.
#include "vexohost/number.h"
#include "vexocan/number_option.h"
#include "vexocan/subcommands.h"
#include "gwsim/message_names.h"

#include "gwsim/can_socket.h"
#include "gwsim/gwsim.h"
#include "gwsim/replay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

namespace vexocan {

namespace {

struct GwsimOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    int firstTag = 0;
    std::string baud;
    std::string features;
    std::string info10, info12, info14, info32;
    std::string ident;
    uint64_t bitrate = 0;
    std::string stuffing = "exact";
    std::vector<std::string> gens;
    double duration = 0;
    bool verbose = false;
    bool stats = false;
    bool dropWhenFull = false;
    std::string pcap;
    // faults
    uint64_t closeAfter = 0;
    int64_t closeAt = 0;
    std::string closeMode = "between";
    std::string mute;
    std::string result;
    std::string corrupt;
    int64_t replyDelayUs = 0;
    int64_t echoDelayUs = 0;
    bool splitWrites = false;
    int64_t refuseMs = 0;
    bool acceptClose = false;
    bool stopReading = false;
    // replay
    std::string replay;
    double speed = 1.0;
    bool noTiming = false;
    int64_t stream = -1;
    // a SocketCAN interface as the bus
    std::string can;
};

// Decimal or 0x-hex, as everywhere in the tools (a leading 0 is no octal).
bool parseNumber(const std::string& s, uint64_t& out, uint64_t max) {
    // The shared parser takes the limit before the output pointer. Here the output comes first and
    // the limit last, so mind the order when moving a call between the two.
    return vexohost::parseNumber(s, max, &out);
}

// Admits plain digits only, so the 0x form that parseNumber would take is refused, as are signs,
// blanks and empty text: "16" passes, "0x10" does not.
bool parseDecimal(const std::string& s, uint64_t& out, uint64_t max) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    return parseNumber(s, out, max);
}

// ID:LEN:GAP_US[:COUNT]. ID is hex: up to 3 digits (at most 7FF) an 11-bit
// identifier, more digits a 29-bit one; ev:N (as dump writes events) or evN
// is event N (decimal, 0..255).
bool parseGen(const std::string& text, gwsim::GenSpec& spec, std::string& why) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at every colon. For the last field colon is npos, and the huge count that colon -
    // start then gives is cut by substr to the rest of the text. "123:8:1000" gives three parts; a
    // trailing colon gives an empty last part, which the number checks below refuse.
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // "ev:5" is one identifier, not two fields.
    if (parts.size() > 1 && parts[0] == "ev") {
        // "ev:5:8:1000" arrives as ev, 5, 8, 1000 and becomes ev5, 8, 1000. This has to come
        // before the field count is checked: with a COUNT the unmerged form has five parts and
        // would be refused.
        parts[1] = "ev" + parts[1];
        parts.erase(parts.begin());
    }
    if (parts.size() < 3 || parts.size() > 4) {
        why = "expected ID:LEN:GAP_US[:COUNT]";
        return false;
    }
    // A reference into parts, which must therefore not be changed from here on.
    const std::string& id = parts[0];
    uint64_t v = 0;
    // No hex identifier can be caught by this test, because v is not a hex digit.
    if (id.rfind("ev", 0) == 0) {
        if (!parseDecimal(id.substr(2), v, 255)) {
            why = "event number must be 0..255";
            return false;
        }
        spec.frame.id = gwsim::kEventBase + uint32_t(v);
    } else {
        // The digits are checked before "0x" is put in front, so a text that brings its own prefix
        // fails on the x. Eight digits can still exceed 29 bits; the limit handed to parseNumber
        // refuses those, for example 20000000.
        if (id.empty() || id.size() > 8 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            !parseNumber("0x" + id, v, 0x1FFFFFFF)) {
            why = "identifier must be hex, 11-bit (up to 7FF) or 29-bit (up to 1FFFFFFF)";
            return false;
        }
        // Three digits reach FFF, but an 11-bit identifier ends at 7FF. "800" is refused rather
        // than silently taken as a 29-bit identifier; "0800" or "00000800" says that plainly.
        if (id.size() <= 3 && v > 0x7FF) {
            why = "an 11-bit identifier is at most 7FF; write 8 digits for a 29-bit one";
            return false;
        }
        // The number of digits decides, not the value: "7FF" becomes 0x7FF, while "07FF" becomes
        // the 29-bit identifier 0x7FF with kExtFlag set.
        const bool ext = id.size() > 3;
        spec.frame.id = ext ? (gwsim::kExtFlag | uint32_t(v)) : uint32_t(v);
    }
    if (!parseDecimal(parts[1], v, 8)) {
        why = "length must be 0..8";
        return false;
    }
    spec.frame.len = uint8_t(v);
    // The limit is one hour. The ull suffix matters: 3,600,000,000 does not fit in a 32-bit int.
    if (!parseDecimal(parts[2], v, 3600ull * 1000000)) {
        why = "gap must be microseconds";
        return false;
    }
    spec.gap = gwsim::Micros(v);
    // 0 stands for no limit, which is why a COUNT of 0 written out is refused below instead of
    // meaning endless. When the function returns false, spec may be partly filled; both callers
    // then drop it.
    spec.count = 0;
    if (parts.size() == 4 && (!parseDecimal(parts[3], spec.count, UINT64_MAX) || spec.count == 0)) {
        why = "count must be a positive number";
        return false;
    }
    spec.dataMode = gwsim::DataMode::Counter;
    return true;
}

// VALUE or VALUE@CODE; CODE "all" or a number.
bool splitAt(const std::string& s, std::string& value, gwsim::CodeSel& sel) {
    const size_t at = s.find('@');
    // Without an '@', at is npos and substr returns the whole text, so "0xFFFFFFFE" applies to
    // every code. "0xFFFFFFFE@5" gives that value with a selection of code 5 alone. The value
    // itself is not examined here; each caller checks it in its own way.
    value = s.substr(0, at);
    sel = gwsim::CodeSel::all();
    if (at == std::string::npos) return true;
    uint64_t code;
    if (!parseNumber(s.substr(at + 1), code, 0xFFFFFFFE)) return false;
    sel = gwsim::CodeSel::only(uint32_t(code));
    return true;
}

// Runs the complete parser on a scratch spec, so that a bad --gen is reported with its reason
// while the command line is read. An empty string tells CLI11 that the text is accepted. The
// option keeps the text, and runGwsim parses it again.
CLI::Validator genValidator() {
    return CLI::Validator(
        [](std::string& s) {
            gwsim::GenSpec spec;
            std::string why;
            return parseGen(s, spec, why) ? std::string() : "'" + s + "': " + why;
        },
        "");
}

// The text in what completes the message "'x' is not ...". Only the pointer is captured, so it
// must outlive the validator; the string literals passed below do.
CLI::Validator numberValidator(uint64_t max, const char* what) {
    return CLI::Validator(
        [max, what](std::string& s) {
            uint64_t v;
            return parseNumber(s, v, max) ? std::string() : "'" + s + "' is not " + what;
        },
        "");
}

// For texts that numberValidator has already accepted: the parser's result is not looked at. The
// cast keeps 32 bits and callers narrow further, which loses nothing as long as each option's
// validator limit matches the width of its field.
uint32_t num(const std::string& s) {
    uint64_t v = 0;
    parseNumber(s, v, UINT64_MAX);
    return uint32_t(v);
}

// Blocks SIGINT and SIGTERM in every thread to come; waitForStop takes them.
sigset_t blockStopSignals() {
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // A blocked signal stays pending instead of ending the process, so a Ctrl-C that arrives while
    // the server is still starting is picked up by the first sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    return sigs;
}

// Until a signal, or until --duration has passed.
void waitForStop(const sigset_t& sigs, double duration) {
    // Computed even when the duration is 0, but then never consulted, because the loop tests
    // duration > 0 first.
    const auto until = gwsim::Clock::now() + std::chrono::duration_cast<gwsim::Clock::duration>(
                                                 std::chrono::duration<double>(duration));
    for (;;) {
        // The wait is cut into ticks of 100 ms so that the deadline is looked at between them; the
        // end can thus come up to about a tick late. A duration of 0.25 s is passed over at 0.1
        // and 0.2 s and ends the loop at about 0.3 s.
        timespec tick{0, 100 * 1000 * 1000};
        // Returns -1 when the tick runs out, which matches neither signal and falls through to the
        // deadline test.
        const int sig = sigtimedwait(&sigs, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
        if (duration > 0 && gwsim::Clock::now() >= until) break;
    }
}

// --replay: the gateway of a capture instead of the simulated one.
int runReplay(const GwsimOptions& o) {
    if (!o.gens.empty() || !o.pcap.empty() || o.closeAfter || o.closeAt || !o.mute.empty() || !o.result.empty() ||
        !o.corrupt.empty() || o.replyDelayUs || o.echoDelayUs || o.splitWrites || o.refuseMs || o.acceptClose ||
        o.stopReading)
        throw UsageError("--replay plays what the capture holds: --gen, --pcap and the fault options do not apply");
    if (!(o.speed > 0)) throw UsageError("--speed must be above 0");
    gwsim::replay::ScriptOptions so;
    so.stream = o.stream;
    if (o.port != 0) so.gatewayPort = uint16_t(o.port);
    std::vector<gwsim::replay::Script> scripts;
    std::string error, note;
    if (!gwsim::replay::loadScripts(o.replay, so, scripts, &error, &note)) {
        std::fprintf(stderr, "vexocan gwsim: %s\n", error.c_str());
        return kExitFailure;
    }
    const sigset_t sigs = blockStopSignals();
    gwsim::replay::PlayOptions po;
    po.host = o.host;
    po.port = uint16_t(o.port);
    po.speed = o.speed;
    po.timing = !o.noTiming;
    po.notice = [](const std::string& line) { std::fprintf(stderr, "vexocan gwsim: %s\n", line.c_str()); };
    if (o.verbose) po.log = [](const std::string& line) { std::fprintf(stderr, "gwsim: %s\n", line.c_str()); };
    // What the capture's client asked for; the live clients' filters decide
    // what they get, so a difference is worth knowing before anything plays.
    for (const auto& script : scripts)
        std::fprintf(stderr, "vexocan gwsim: stream %llu: the captured client enabled %s; each live client gets the "
                     "frames and events its own filter enables\n",
                     (unsigned long long)script.stream, gwsim::replay::routesText(script.capturedRoutes).c_str());
    if (o.verbose) {
        for (size_t i = 0; i < scripts.size(); ++i) {
            const auto& script = scripts[i];
            size_t requests = 0;
            for (const auto& [code, list] : script.requests) requests += list.size();
            const std::string which = i + 1 < scripts.size() ? std::to_string(i + 1) + " plays"
                                                             : std::to_string(i + 1) + " and every later one play";
            std::fprintf(stderr,
                         "gwsim: connection %s stream %llu of %s (gateway %s, client %s): %zu requests, "
                         "%zu replies, %zu frames and events; %s\n",
                         which.c_str(),
                         (unsigned long long)script.stream, o.replay.c_str(), script.gateway.c_str(),
                         script.client.c_str(), requests, script.replies.size(), script.items.size(),
                         script.endNote.c_str());
        }
        if (!note.empty()) std::fprintf(stderr, "gwsim: %s\n", note.c_str());
    }
    gwsim::replay::Player player(std::move(scripts), po);
    if (!player.start(&error)) {
        std::fprintf(stderr, "vexocan gwsim: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("listening on %s\n", player.address().c_str());
    std::fflush(stdout);
    waitForStop(sigs, o.duration);
    player.stop();
    if (o.stats) {
        const auto c = player.counters();
        gwsim::replay::Script sc;  // the loaded streams' figures, summed
        for (const auto& s : player.scripts()) {
            sc.ownEchoes += s.ownEchoes;
            sc.strayReplies += s.strayReplies;
            sc.cutItems += s.cutItems;
            sc.retransmitted += s.retransmitted;
            sc.overlapping += s.overlapping;
            sc.outOfOrder += s.outOfOrder;
        }
        std::fprintf(stderr,
                     "gwsim: replay: connections %llu; played: replies %llu, frames %llu, events %llu, "
                     "other %llu, confirmations %llu, ends %llu; skipped: captured own echoes %llu, requests "
                     "not answered %llu, requests the capture never saw %llu, stray replies %llu, not enabled "
                     "by the live client %llu; missing: gaps reached %llu, messages not reached %llu, cut by a "
                     "gap %llu; capture: segments retransmitted %llu, overlapping %llu, put in order %llu\n",
                     (unsigned long long)c.connections, (unsigned long long)c.replies,
                     (unsigned long long)c.frames, (unsigned long long)c.events,
                     (unsigned long long)c.otherItems, (unsigned long long)c.confirmations,
                     (unsigned long long)c.ends, (unsigned long long)sc.ownEchoes,
                     (unsigned long long)c.unanswered, (unsigned long long)c.unknownRequests,
                     (unsigned long long)sc.strayReplies, (unsigned long long)c.notEnabled,
                     (unsigned long long)c.gapsReached,
                     (unsigned long long)c.notReached, (unsigned long long)sc.cutItems,
                     (unsigned long long)sc.retransmitted, (unsigned long long)sc.overlapping,
                     (unsigned long long)sc.outOfOrder);
    }
    return kExitOk;
}

int runGwsim(const GwsimOptions& o) {
    if (!o.replay.empty()) {
        if (!o.can.empty()) throw UsageError("--replay and --can exclude each other");
        return runReplay(o);
    }
    gwsim::Config cfg;
    cfg.host = o.host;
    cfg.port = uint16_t(o.port);
    cfg.firstTag = o.firstTag;
    if (!o.baud.empty()) cfg.baudRate = num(o.baud);
    if (!o.features.empty()) cfg.info.features = uint16_t(num(o.features));
    if (!o.info10.empty()) cfg.info.value10 = uint16_t(num(o.info10));
    if (!o.info12.empty()) cfg.info.value12 = uint16_t(num(o.info12));
    if (!o.info14.empty()) cfg.info.value14 = uint16_t(num(o.info14));
    if (!o.info32.empty()) cfg.info.byte32 = int8_t(num(o.info32));
    if (!o.ident.empty()) {
        if (o.ident.size() > 14) throw UsageError("--ident: at most 14 characters");
        cfg.info.ident.fill(0);
        std::copy(o.ident.begin(), o.ident.end(), cfg.info.ident.begin());
    }
    cfg.bitrate = o.bitrate;
    if (!o.can.empty()) {
        if (!o.gens.empty()) throw UsageError("--gen does not apply with --can: feed the interface (cangen " + o.can + ")");
        if (o.echoDelayUs) throw UsageError("--echo-delay does not apply with --can: the kernel's echo is the confirmation");
        if (!o.baud.empty()) throw UsageError("--baud does not apply with --can: the code is the interface's bit rate (--bitrate for one that has none)");
        cfg.canInterface = o.can;
        // The baud-rate code is the bit rate in bit/s: what the interface
        // runs at, else --bitrate, else none (a vcan has no bit rate).
        const uint32_t rate = gwsim::cansock::interfaceBitrate(o.can);
        cfg.baudRate = rate != gwsim::cansock::kNoBitrate ? rate : o.bitrate ? uint32_t(o.bitrate) : gwsim::kBaudUnknown;
        cfg.bitrate = 0;  // the interface paces itself
        cfg.notice = [](const std::string& line) { std::fprintf(stderr, "vexocan gwsim: %s\n", line.c_str()); };
    }
    cfg.stuffing = o.stuffing == "worst" ? gwsim::Stuffing::Worst : gwsim::Stuffing::Exact;
    cfg.dropWhenFull = o.dropWhenFull;
    cfg.pcapPath = o.pcap;
    cfg.recordLimit = 0;  // a long-running tool keeps no log
    cfg.recordFrames = false;

    gwsim::Faults f;
    f.closeAfterMessages = o.closeAfter;
    f.closeAfterTime = gwsim::Millis(o.closeAt);
    f.closeMode = o.closeMode == "abort" ? gwsim::CloseMode::Abort
                  : o.closeMode == "mid" ? gwsim::CloseMode::MidMessage
                                         : gwsim::CloseMode::BetweenMessages;
    if (!o.mute.empty()) {
        uint64_t code;
        if (o.mute == "all") f.mute = gwsim::CodeSel::all();
        else if (!parseNumber(o.mute, code, 0xFFFFFFFE)) throw UsageError("--mute: expected a command code or 'all'");
        // A code the protocol does not have would mute nothing.
        else if (gwsim::commandName(uint32_t(code)).rfind("command ", 0) == 0)
            throw UsageError("--mute: " + o.mute + " is no command of the protocol (2 to 20, e.g. 6: keep-alive)");
        else f.mute = gwsim::CodeSel::only(uint32_t(code));
    }
    if (!o.result.empty()) {
        std::string value;
        uint64_t word;
        if (!splitAt(o.result, value, f.forceResult) || !parseNumber(value, word, 0xFFFFFFFF))
            throw UsageError("--result: expected WORD[@CODE]");
        f.forcedResult = uint32_t(word);
    }
    if (!o.corrupt.empty()) {
        std::string how;
        if (!splitAt(o.corrupt, how, f.corruptReply) || (how != "magic" && how != "length"))
            throw UsageError("--corrupt: expected magic|length[@CODE]");
        f.corruption = how == "magic" ? gwsim::Corruption::BadMagic : gwsim::Corruption::OversizedLength;
    }
    f.replyDelay = gwsim::Micros(o.replyDelayUs);
    f.echoDelay = gwsim::Micros(o.echoDelayUs);
    f.splitWrites = o.splitWrites;
    f.acceptAndClose = o.acceptClose;
    f.stopReading = o.stopReading;

    std::vector<gwsim::GenSpec> gens;
    for (const auto& g : o.gens) {
        gwsim::GenSpec spec;
        std::string why;
        if (!parseGen(g, spec, why)) throw UsageError("--gen " + g + ": " + why);
        gens.push_back(spec);
    }

    // Signals are taken synchronously by this thread: block them before any
    // thread exists, so that every thread inherits the mask.
    const sigset_t sigs = blockStopSignals();

    gwsim::Gateway gw(cfg);
    gw.setFaults(f);
    if (o.refuseMs > 0) gw.refuseConnectionsFor(gwsim::Millis(o.refuseMs));
    if (o.verbose)
        gw.setLogger([](const std::string& line) { std::fprintf(stderr, "gwsim: %s\n", line.c_str()); });
    std::string error;
    if (!gw.start(&error)) {
        std::fprintf(stderr, "vexocan gwsim: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("listening on %s\n", gw.address().c_str());
    std::fflush(stdout);
    for (const auto& spec : gens) gw.startGenerator(spec);

    waitForStop(sigs, o.duration);
    gw.stop();
    if (o.stats) {
        const auto c = gw.counters();
        std::fprintf(stderr,
                     "gwsim: connections %llu, commands %llu, frames in %llu, echoes %llu, "
                     "foreign echoes %llu, injected %llu, delivered %llu, dropped %llu\n",
                     (unsigned long long)c.accepted, (unsigned long long)c.commands,
                     (unsigned long long)c.frames, (unsigned long long)c.echoes,
                     (unsigned long long)c.foreignEchoes, (unsigned long long)c.injected,
                     (unsigned long long)c.delivered, (unsigned long long)c.dropped);
        if (!o.can.empty())
            std::fprintf(stderr,
                         "gwsim: %s: clients' frames sent %llu, confirmed by the kernel %llu, refused %llu; "
                         "frames from the interface %llu, dropped by the kernel before read %llu; skipped: "
                         "remote %llu, error %llu, CAN FD %llu\n",
                         o.can.c_str(), (unsigned long long)c.canSent, (unsigned long long)c.canConfirmed,
                         (unsigned long long)c.canFailed, (unsigned long long)c.canReceived,
                         (unsigned long long)c.canDropped, (unsigned long long)c.canRemote,
                         (unsigned long long)c.canError, (unsigned long long)c.canFd);
    }
    return kExitOk;
}

}  // namespace

Subcommand addGwsimCommand(CLI::App& app) {
    auto o = std::make_shared<GwsimOptions>();
    CLI::App* c = app.add_subcommand(
        "gwsim",
        "Run a CAN-to-Ethernet gateway simulator: serves the gateway protocol on TCP to any number "
        "of clients, with a simulated bus, traffic generation and fault injection. Prints "
        "'listening on HOST:PORT' and runs until SIGINT or SIGTERM. With --replay CAPTURE it plays "
        "the gateway of a captured connection (pcap or pcapng) to every client that connects instead; "
        "with --can IFACE a SocketCAN interface is the bus (vexocan gwsim --can vcan0 --bitrate 500000).");
    c->option_defaults()->always_capture_default();

    c->add_option("--host", o->host, "Address to bind (IPv4; loopback by default)")->type_name("ADDR")->group("Network");
    c->add_option("--port", o->port, "TCP port; 0 picks a free one. With --replay also the gateway's port in the capture (default 19227)")->check(wholeNumber(0, 65535))->type_name("PORT")->group("Network");

    c->add_option("--first-tag", o->firstTag, "Lowest tag handed out by command 5 (0..63)")
        ->check(wholeNumber(0, 63))->type_name("TAG")->group("Gateway");
    c->add_option("--baud", o->baud, "Baud-rate code the gateway starts with (default: none, 0x7FFFFFFF)")
        ->check(numberValidator(0xFFFFFFFF, "a 32-bit number"))->type_name("CODE")->group("Gateway");
    c->add_option("--features", o->features, "Feature bits, information record bytes 30..31 (default 0x0863)")
        ->check(numberValidator(0xFFFF, "a 16-bit number"))->type_name("BITS")->group("Gateway");
    c->add_option("--info-10", o->info10, "Information record bytes 10..11 (default 0x0A0B)")
        ->check(numberValidator(0xFFFF, "a 16-bit number"))->type_name("U16")->group("Gateway");
    c->add_option("--info-12", o->info12, "Information record bytes 12..13 (default 0x0C0D)")
        ->check(numberValidator(0xFFFF, "a 16-bit number"))->type_name("U16")->group("Gateway");
    c->add_option("--info-14", o->info14, "Information record bytes 14..15 (default 0x0E0F)")
        ->check(numberValidator(0xFFFF, "a 16-bit number"))->type_name("U16")->group("Gateway");
    c->add_option("--info-32", o->info32, "Information record byte 32 (default 0x20)")
        ->check(numberValidator(0xFF, "an 8-bit number"))->type_name("U8")->group("Gateway");
    c->add_option("--ident", o->ident, "Information record bytes 16..29, text of up to 14 characters "
                                       "(default GWSIM-SN-00001)")->type_name("TEXT")->group("Gateway");

    c->add_option("--can", o->can,
                  "Use the SocketCAN interface IFACE (vcan0, can0) as the bus: its frames go to the clients "
                  "that enabled them, the clients' frames go onto it and are confirmed once the kernel has "
                  "sent them (its own-message echo). The baud-rate code is the interface's bit rate in bit/s "
                  "(--bitrate for one without, such as vcan); setting another is refused. Remote, error and "
                  "CAN FD frames are skipped with one line on first sight; --stats counts them")
        ->type_name("IFACE")->group("Bus");
    c->add_option("--bitrate", o->bitrate, "Pace the bus like a classic CAN bus of BPS bit/s (0: unpaced); with --can the bit rate to report when the interface has none")
        ->check(wholeNumber(0, 1000000000))->type_name("BPS")->group("Bus");
    c->add_option("--stuffing", o->stuffing, "Stuff bits counted by the pacing: exact or worst")
        ->check(CLI::IsMember({"exact", "worst"}))->type_name("exact|worst")->group("Bus");
    c->add_option("--gen", o->gens,
                  "Generate frames: ID (hex; 3 digits 11-bit, more 29-bit; ev:N or evN: event N), LEN bytes "
                  "(0..8), GAP_US microseconds between frames (0: as fast as possible), COUNT frames "
                  "(default: until stopped). Data bytes count up. Repeatable")
        ->type_name("ID:LEN:GAP_US[:COUNT]")->check(genValidator())->group("Bus");
    c->add_flag("--drop-when-full", o->dropWhenFull,
                "Drop bus frames for a client whose send queue is full instead of waiting")->group("Bus");

    c->add_option("--close-after", o->closeAfter, "Fault: close each connection after it sent N messages")
        ->check(wholeNumber(1, kMaxCount))->type_name("N")->group("Faults");
    c->add_option("--close-at", o->closeAt, "Fault: close each connection MS ms after accepting it")
        ->type_name("MS")->check(wholeNumber(0, 86400000))->group("Faults");
    c->add_option("--close-mode", o->closeMode,
                  "How --close-after/--close-at close: abort (at once), between (after whole "
                  "messages) or mid (after half a frame)")
        ->check(CLI::IsMember({"abort", "between", "mid"}))->type_name("abort|between|mid")->group("Faults");
    c->add_option("--mute", o->mute, "Fault: stop answering commands: 'all' or one command code of the protocol (2 to 20)")
        ->type_name("CODE|all")->group("Faults");
    c->add_option("--result", o->result,
                  "Fault: answer commands with result WORD (e.g. 0xFFFFFFFE), all or only CODE")
        ->type_name("WORD[@CODE]")->group("Faults");
    c->add_option("--corrupt", o->corrupt,
                  "Fault: send replies with a garbage magic or an oversized payload length, all or only CODE")
        ->type_name("magic|length[@CODE]")->group("Faults");
    c->add_option("--reply-delay", o->replyDelayUs, "Fault: delay every reply by US microseconds")
        ->type_name("US")->check(wholeNumber(0, 60000000))->group("Faults");
    c->add_option("--echo-delay", o->echoDelayUs, "Fault: delay every echo by US microseconds")
        ->type_name("US")->check(wholeNumber(0, 60000000))->group("Faults");
    c->add_flag("--split-writes", o->splitWrites, "Fault: write everything one byte at a time")->group("Faults");
    c->add_option("--refuse", o->refuseMs, "Fault: refuse connections for the first MS ms")
        ->type_name("MS")->check(wholeNumber(0, 86400000))->group("Faults");
    c->add_flag("--accept-close", o->acceptClose, "Fault: accept connections and close them at once")->group("Faults");
    c->add_flag("--stop-reading", o->stopReading, "Fault: never read from the sockets")->group("Faults");

    c->add_option("--duration", o->duration, "Stop after SEC seconds (0: run until a signal)")
        ->type_name("SEC")->check(realNumber(0, 31536000));
    c->add_flag("-v,--verbose", o->verbose,
                "Log connections and commands on standard error (with --replay: each message as it is played)");
    c->add_option("--pcap", o->pcap,
                  "Write every byte of every connection, both ways, to FILE as a pcap capture "
                  "(made-up Ethernet, IPv4 and TCP headers; no capture rights needed)")
        ->type_name("FILE");
    c->add_flag("--stats", o->stats, "Print counters on standard error when stopping (with --replay: what "
                                     "was played, skipped and missing)");

    c->add_option("--replay", o->replay,
                  "Play the gateway of a captured connection (pcap or pcapng, as tcpdump, dumpcap, tshark and "
                  "--pcap write them; TCP reassembled as Wireshark does) to every client that connects: "
                  "each command answered with the captured reply for its code and order (with the new "
                  "transaction id; a command the capture never answered gets no answer), the captured "
                  "frames, events and aborts at their captured times, the client's frames confirmed unless "
                  "the captured gateway never confirmed, and the end as captured (close, reset or "
                  "silence). Frames and events go by the live client's own filter, as a gateway sends them: "
                  "the identifiers the captured client enabled are named at the start, an identifier's frames "
                  "follow the reply that enabled it live, and those of identifiers the live client did not "
                  "enable are left out and told, per connection, at its end. A client that connects again gets "
                  "the captured client's next connection to the gateway (its reconnection). A gap the capture "
                  "misses stops the replay there with a message; a capture cut to a snap length is refused "
                  "before listening. The gateway's "
                  "side is the one on --port (default 19227); else the one sending frames, else the one "
                  "connected to. -v prints each message as it is played")
        ->type_name("CAPTURE")->group("Replay");
    c->add_option("--speed", o->speed, "With --replay: play X times as fast (default 1)")
        ->type_name("X")->check(realNumber(0.001, 1000000))->group("Replay");
    c->add_flag("--no-timing", o->noTiming,
                "With --replay: send the captured frames as fast as the client reads them, each still "
                "after the reply it followed")->group("Replay");
    c->add_option("--stream", o->stream,
                  "With --replay: the captured connection to play, numbered as tshark's tcp.stream "
                  "(default: the first that speaks the gateway protocol)")
        ->type_name("N")->check(wholeNumber(0, 1000000000))->default_str("")->group("Replay");

    return Subcommand{c, [o] { return runGwsim(*o); }};
}

}  // namespace vexocan
