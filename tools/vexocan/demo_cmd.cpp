// `vexocan demo`: the whole stack on one machine, for a first look. A
// gateway simulator on an ephemeral loopback port, a generated
// configuration with two nets on it, the plug-in loaded through the host
// stand-in; frames go out on one net and arrive on the other, an event
// arrives, the status and baud rate are queried, the simulator drops the
// links and the plug-in reconnects.
#include "vexocan/subcommands.h"

#include "gwsim/gwsim.h"
#include "vexocan/frame_syntax.h"
#include "vexocan/tool_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vexocan {

namespace {

// Runs a scripted tour of the plug-in against an in-process gateway simulator and exits non-zero
// if a step goes wrong. One Demo object carries the step counter, the totals and a sticky ok_ flag
// through the run; its helpers print as they go, and a failure clears ok_. The order matters:
// simulator, configuration holding its port, plug-in, handles, identifier enables, then traffic,
// since each stage uses what the one before it set up. Teardown goes the other way. With --keep a
// second, detached simulator takes over the same port once the first has stopped.
constexpr uint32_t kModeEchoMark = 0x200;
constexpr uint64_t kStepNs = 3'000'000'000;  // the longest any one step may take

struct DemoOptions {
    bool keep = false;
};

// Starts `vexocan gwsim` on port in a session of its own, so that it stays
// up after the demo; its output goes to logPath. Answers its pid once it
// listens, or 0 (with *why) if it does not within a few seconds.
pid_t startKeptSimulator(uint16_t port, const std::string &logPath, std::string *why) {
    // Formatted before the fork, so that between fork and execl the child needs nothing but plain
    // system calls.
    const std::string portText = std::to_string(port);
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so a Ctrl-C typed there later does not stop
        // the kept simulator.
        setsid();
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit rather than exit: the child holds a copy of the parent's stdio buffers and exit
        // handlers, and exit would flush and run them a second time.
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        // Standard output and standard error both go to the log, because the parent polls that
        // file for the listening line and quotes it when the start fails.
        dup2(out, 1);
        dup2(out, 2);
        // The demo's own signal mask must not reach the simulator.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // /proc/self/exe is the running binary itself, so the simulator does not depend on PATH.
        // execl returns only on failure, which the _exit below turns into status 127.
        execl("/proc/self/exe", "vexocan", "gwsim", "--host", "127.0.0.1", "--port", portText.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        *why = std::string("cannot start a simulator: ") + std::strerror(errno);
        return 0;
    }
    // Its log says when it listens; a bounded wait for that line.
    const uint64_t deadline = monotonicNs() + 5'000'000'000;
    // Each pass reads the whole log again and then looks for an early exit without blocking. If
    // the child has ended, waitpid also reaps it, so a return of 0 leaves no zombie behind.
    while (monotonicNs() < deadline) {
        std::ifstream log(logPath);
        const std::string text((std::istreambuf_iterator<char>(log)), {});
        if (text.find("listening on") != std::string::npos) return pid;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            *why = "the simulator ended at once: " + text;
            return 0;
        }
        sleepUntilNs(monotonicNs() + 20'000'000);
    }
    // On time-out the child is ended and reaped before returning, so a result of 0 also means that
    // no simulator is left running.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    *why = "the simulator did not start listening within 5 s";
    return 0;
}

// Good for one run: the counters and ok_ start fresh with the object and are not reset, which is
// why the subcommand builds a new Demo for each call.
class Demo {
public:
    int run(const DemoOptions &o);

private:
    bool step(const std::string &text) {
        std::printf("\n[%d] %s\n", ++step_, text.c_str());
        // Flushed so that the step's title is visible, even through a pipe, before the step starts
        // to wait.
        std::fflush(stdout);
        return true;
    }
    void say(const std::string &text) {
        std::printf("    %s\n", text.c_str());
        std::fflush(stdout);
    }
    // Returns false so that a helper can report and leave in one statement. run, which returns an
    // exit status, writes it as "return failed(...), kExitFailure", where the comma operator
    // discards the false.
    bool failed(const std::string &text) {
        std::printf("    FAILED: %s\n", text.c_str());
        std::fflush(stdout);
        ok_ = false;
        return false;
    }
    // A result of 0 passes silently; any other value is described, printed and recorded in ok_ by
    // failed.
    bool check(int r, const std::string &what) {
        return r == 0 || failed(what + ": " + vexohost::describeResult(r));
    }
    // Reads from h until `want` messages have arrived or the step's time is up.
    std::vector<CanMsgT> receive(vexohost::Handle &h, size_t want);
    void show(const std::string &iface, const std::vector<CanMsgT> &msgs);
    bool send(vexohost::Handle &h, const std::vector<std::string> &frames);
    bool writeConfig(uint16_t port);
    bool waitLinksUp(std::vector<vexohost::Handle *> handles, uint64_t deadlineNs);

    int step_ = 0;
    bool ok_ = true;
    std::string dir_;
    std::string config_;
    uint64_t sent_ = 0, received_ = 0, events_ = 0, echoes_ = 0, lost_ = 0;
};

// Falling short is recorded in ok_ but what did arrive is still returned, so callers show it first
// and test ok_ afterwards. Batches are appended whole, so the result can exceed want: with want 3,
// two reads of 2 give 4.
std::vector<CanMsgT> Demo::receive(vexohost::Handle &h, size_t want) {
    std::vector<CanMsgT> out;
    const uint64_t deadline = monotonicNs() + kStepNs;
    CanMsgT buf[16];
    while (out.size() < want && monotonicNs() < deadline) {
        // In: the room in buf; out: the messages read. It has to be set again before each read.
        int32_t n = 16;
        const int r = h.readT(buf, &n);  // the handles' receive time-out bounds this
        // A silent read may overrun the deadline by up to one receive time-out: with the 1000 ms
        // that run gives its handles, a read begun at 2.9 s ends near 3.9 s, and the loop stops
        // there.
        if (r == VEXO_RX_TIMEOUT) continue;
        if (r != 0) {
            failed("read: " + vexohost::describeResult(r));
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    if (out.size() < want)
        failed("expected " + std::to_string(want) + " messages, got " + std::to_string(out.size()));
    return out;
}

void Demo::show(const std::string &iface, const std::vector<CanMsgT> &msgs) {
    for (const auto &m : msgs) {
        say("  " + formatDumpLine("(" + formatSeconds(m.timestamp) + ")", iface, m));
        // The lost total is gathered here and not in receive, so a batch must be shown exactly
        // once to be counted right.
        lost_ += m.lost;
    }
}

// Parses the whole list before writing, so one malformed frame means that none of them goes out.
bool Demo::send(vexohost::Handle &h, const std::vector<std::string> &frames) {
    std::vector<CanMsg> msgs;
    for (const auto &text : frames) {
        std::string why;
        auto f = parseFrame(text, &why);
        if (!f) return failed(why);
        msgs.push_back(f->toMsg());
    }
    // In: the frames to write; out: the number written, which is what the total and the printed
    // line use.
    int32_t n = int32_t(msgs.size());
    if (!check(h.write(msgs.data(), &n), "write")) return false;
    sent_ += uint64_t(n);
    std::string list;
    for (const auto &f : frames) list += " " + f;
    say("net 1 sent" + list + ": " + std::to_string(n) + " confirmed by the gateway");
    return true;
}

bool Demo::writeConfig(uint16_t port) {
    char tmpl[] = "/tmp/vexocan-demo-XXXXXX";
    // mkdtemp replaces the X's in tmpl with a unique suffix, so the array must be writable and is
    // copied into dir_ only afterwards.
    if (!mkdtemp(tmpl)) return failed("cannot create a temporary directory");
    dir_ = tmpl;
    config_ = dir_ + "/vexocan.conf";
    std::ofstream f(config_);
    f << "# Generated by vexocan demo: two nets served by one simulated gateway.\n";
    // Gateway 0 serves net 1 and gateway 1 serves net 2, both on the same port, so one simulator
    // sees two connections.
    for (int i = 0; i < 2; ++i)
        f << "[gateway " << i << "]\nnet = " << i + 1 << "\nhost = 127.0.0.1\nport = " << port
          << "\ncmd_timeout_ms = 500\nconnect_timeout_ms = 2000\nkeepalive_ms = 1000\n\n";
    // Closed before the check, because a write error may show only when the buffered text is
    // flushed; the file must also be complete before it is loaded.
    f.close();
    if (!f) return failed("cannot write " + config_);
    std::string error;
    if (!vexohost::loadConfigFile(config_, &error)) return failed(error);
    return true;
}

// Waits for the handles one after another against a single shared deadline. The deadline is tested
// only after a failed status, so a link that is already up passes even when the time has run out.
bool Demo::waitLinksUp(std::vector<vexohost::Handle *> handles, uint64_t deadlineNs) {
    for (auto *h : handles) {
        for (;;) {
            CanStatus st;
            if (h->status(&st) == 0) break;
            if (monotonicNs() > deadlineNs) return false;
            sleepUntilNs(monotonicNs() + 20'000'000);
        }
    }
    return true;
}

int Demo::run(const DemoOptions &o) {
    const uint64_t startNs = monotonicNs();
    std::printf("vexocan demo: the CAN-to-Ethernet gateway plug-in end to end, against a simulated "
                "gateway on this machine.\n");

    step("Start a gateway simulator");
    gwsim::Gateway gw;
    std::string error;
    if (!gw.start(&error)) return failed("simulator: " + error), kExitFailure;
    say("listening on " + gw.address());

    step("Write a configuration with two nets on that gateway");
    if (!writeConfig(gw.port())) return kExitFailure;
    say("configuration " + config_ + ": net 1 and net 2 -> " + gw.address());

    step("Load the plug-in through the host stand-in and open the nets");
    Session session("demo");
    if (!session.startWithRegistry()) return kExitFailure;
    say("plug-in " + session.host().pluginPath());
    // The sender has no echo mode and enables no identifiers; it is used for writes, status and
    // ioctls. The other two handles do the receiving.
    auto tx = session.open(1, 0, 256, 64, 2000, 1000);
    auto mon = session.open(1, kModeEchoMark, 16, 64, 0, 1000);
    auto rx = session.open(2, kModeEchoMark, 16, 64, 0, 1000);
    if (!tx || !mon || !rx) return failed("open"), kExitFailure;
    say("net 1: a sender and a monitor handle; net 2: a receiver (its own connection)");

    step("Enable identifiers");
    // 100-10F covers the sixteen 11-bit identifiers 0x100 to 0x10F, all29 the extended ones, ev:5
    // a single event number. Every frame and event used below falls into one of the three.
    const std::vector<std::string> selection = {"100-10F", "all29", "ev:5"};
    for (auto *h : {rx.get(), mon.get()})
        for (const auto &s : selection) {
            auto r = parseIdSelection(s, &error);
            if (!r || !check(enableRange(*h, r->first, r->last), "enable " + s)) return kExitFailure;
        }
    say("net 2 and the net 1 monitor receive 100-10F all29 ev:5");

    step("Send frames on net 1; they arrive on net 2, and the monitor sees local echoes");
    // Three shapes of frame: 11-bit with four bytes, 29-bit with three, and 11-bit with no data.
    if (!send(*tx, {"100#11223344", "1ABCDEF0#AABBCC", "10F#"})) return kExitFailure;
    auto got = receive(*rx, 3);
    say("net 2 received " + std::to_string(got.size()) + ":");
    show("net2", got);
    received_ += got.size();
    auto echoes = receive(*mon, 3);
    say("the net 1 monitor received " + std::to_string(echoes.size()) + ":");
    show("net1", echoes);
    // The comparison adds 1 for a message whose length byte has the echo flag and 0 otherwise, so
    // unmarked messages on the monitor are received but not counted as echoes.
    for (const auto &m : echoes) echoes_ += (m.len & VEXO_LEN_ECHO) != 0;
    if (!ok_) return kExitFailure;

    step("The gateway reports event 5");
    gw.injectEvent(5, 2, {0xAB, 0xCD});
    auto ev = receive(*rx, 1);
    show("net2", ev);
    for (const auto &m : ev) events_ += isEvent(m.id);
    received_ += ev.size();
    if (!ok_) return kExitFailure;

    step("Status and baud rate of net 1");
    CanStatus st{};
    if (!check(tx->status(&st), "status")) return kExitFailure;
    char line[160];
    std::snprintf(line, sizeof line,
                  "plug-in version 0x%04X, gateway version 0x%04X 0x%04X, status word 0x%08X, "
                  "features 0x%04X",
                  st.pluginVersion, st.infoValue1, st.infoValue2, st.statusWord, st.featureBits);
    say(line);
    std::string ident;
    // Zero bytes are skipped and other unprintable ones become a dot: the bytes 41 00 07 42 give
    // "A.B".
    for (uint8_t b : st.identBytes)
        if (b) ident += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
    say("identification \"" + ident + "\"");
    uint32_t baud = 0;
    if (!check(tx->ioctl(kIoctlGetBaud, &baud), "baud-rate query")) return kExitFailure;
    say("baud-rate code " + baudCodeText(baud));
    baud = 0x14;
    if (!check(tx->ioctl(kIoctlSetBaud, &baud), "setting the baud-rate code")) return kExitFailure;
    if (!check(tx->ioctl(kIoctlGetBaud, &baud), "baud-rate query")) return kExitFailure;
    say("baud-rate code set to 0x14, read back " + baudCodeText(baud));

    step("The gateway restarts: it forgets its baud rate and drops every link; the plug-in reconnects");
    // Both marks are taken before the links drop; taken later, they could already include part of
    // the reconnection, and the wait and the counts below would be off.
    const uint64_t accepted = gw.counters().accepted;
    const size_t seq = gw.messageCount();
    const uint64_t dropNs = monotonicNs();
    // Forgotten before the links close, not after: a quick reconnection could otherwise restore
    // the code and have it wiped again. It also means that 0x14 can be found below only if the
    // plug-in sent it.
    gw.setBaudRate(gwsim::kBaudUnknown);
    gw.closeAll();
    // Two more connections are expected, one for net 1, whose two handles share it, and one for
    // net 2. kStepNs / 1'000'000 turns 3 s into 3000 ms.
    if (!gw.waitAccepted(accepted + 2, gwsim::Millis(kStepNs / 1'000'000)))
        return failed("the plug-in did not connect again"), kExitFailure;
    // An accepted connection is not yet a usable link, so the handles' status is polled as well,
    // with a fresh time limit.
    if (!waitLinksUp({tx.get(), mon.get(), rx.get()}, monotonicNs() + kStepNs))
        return failed("the links did not come up again"), kExitFailure;
    std::snprintf(line, sizeof line, "reconnected after %.2f s", double(monotonicNs() - dropNs) / 1e9);
    say(line);
    size_t enables = 0, bauds = 0;
    // Looks only at messages logged from the mark on, so the enables and the setting made earlier
    // in the run are left out.
    for (const auto &m : gw.messages(seq)) {
        enables += !m.isFrame && m.code == 7;
        bauds += !m.isFrame && m.code == 2;
    }
    say("restored on the new connections: " + std::to_string(enables) + " identifier enables, " +
        std::to_string(bauds) + " baud-rate setting; the gateway's baud-rate code is " +
        baudCodeText(gw.baudRate()));
    // Does not return: the traffic step still runs and is shown, and its ok_ test then ends the
    // demo with a failure.
    if (gw.baudRate() != 0x14) failed("the baud rate was not restored");

    step("Traffic after the reconnection");
    // 0x105 lies in the range enabled before the drop and nothing here enables it again, so its
    // arrival shows that the enables were restored.
    if (!send(*tx, {"105#CAFE"})) return kExitFailure;
    got = receive(*rx, 1);
    show("net2", got);
    received_ += got.size();
    if (!ok_) return kExitFailure;

    // Handles go before the plug-in that serves them is unloaded. The port is read before the
    // simulator stops, and the stop must precede a kept simulator, which binds the same port.
    rx.reset();
    mon.reset();
    tx.reset();
    session.host().unload();
    const uint16_t port = gw.port();
    gw.stop();
    std::string kept;
    if (!o.keep) {
        std::filesystem::remove_all(dir_);
    } else {
        // The configuration is only worth keeping with a gateway behind it.
        std::string why;
        const std::string logPath = dir_ + "/gwsim.log";
        const pid_t pid = startKeptSimulator(port, logPath, &why);
        kept = "\nkept: configuration " + config_ + "\n";
        // Without a pid the configuration is still kept, but the text says that nothing listens
        // there and why. That does not make the demo fail.
        if (pid)
            kept += "      a simulator stays up on 127.0.0.1:" + std::to_string(port) + " (pid " +
                    std::to_string(pid) + ", log " + logPath + "); try: vexocan status net1 --config " +
                    config_ + "; stop it with: kill " + std::to_string(pid) + "\n";
        else
            kept += "      it points at 127.0.0.1:" + std::to_string(port) +
                    ", where no simulator runs now (" + why + ")\n";
    }

    // The single reconnection can be fixed text, because a run that did not reconnect has returned
    // before this point.
    std::printf("\nsummary: %llu frames sent and confirmed, %llu messages received on net 2 "
                "(%llu event), %llu local echoes, 1 reconnection, %llu lost, %.2f s\n",
                (unsigned long long)sent_, (unsigned long long)received_,
                (unsigned long long)events_, (unsigned long long)echoes_,
                (unsigned long long)lost_, double(monotonicNs() - startNs) / 1e9);
    if (!ok_) {
        std::printf("demo FAILED\n");
        return kExitFailure;
    }
    std::printf("demo finished: all steps worked. Next: vexocan --help, and the README.\n");
    if (!kept.empty()) std::printf("%s", kept.c_str());
    return kExitOk;
}

}  // namespace

Subcommand addDemoCommand(CLI::App &app) {
    auto o = std::make_shared<DemoOptions>();
    CLI::App *c = app.add_subcommand("demo", "Run the whole stack against a simulated gateway, no setup needed");
    c->footer("Show the plug-in at work with no gateway and no configuration: starts a gateway "
        "simulator on a free loopback port, writes a configuration with nets 1 and 2 in a "
        "temporary directory, sends frames on net 1 and shows them arriving on net 2, shows an "
        "event, the status and baud rate, has the simulator drop the links and shows the "
        "reconnection. Ends with a summary; exits 0 when every step worked.");
    c->add_flag("--keep", o->keep,
                "Keep the generated configuration and leave a simulator running on its port "
                "(prints where, and its pid to stop it)");
    // A temporary Demo is built per call; the captured pointer keeps the options valid until the
    // command runs.
    return Subcommand{c, [o] { return Demo().run(*o); }};
}

}  // namespace vexocan
