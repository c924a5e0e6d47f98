// A replayed gateway: serves captured connections (Scripts) to the clients
// that connect, each from its own start: the first live connection plays the
// first script, the second the second (the captured client's reconnection),
// and so on; every later one plays the last.
//
// Guarantees, per connection:
// - A request is answered with the captured reply for its command code and
//   order (see replay_script.h), carrying the live request's transaction id,
//   its captured delay after the request (divided by the speed) later; a
//   request the capture never answered, or of a code it never saw, gets no
//   answer.
// - Items leave in captured order, each its captured distance after its
//   anchor reply went out (divided by the speed); without timing, as fast as
//   the client reads, still never before their anchor. Replies and items
//   share one output stream, in the order they come due; nothing else
//   writes to the socket, so messages never interleave.
// - Frames and events go to the live client as a gateway sends them, by
//   the live client's own filter (commands 7 and 8): an identifier's frames
//   follow, at their captured distance, the reply that enabled it live. Of
//   an identifier it has not enabled, they wait while the live client may
//   still enable it (it changed its filter less than kSettle ago), then are
//   left out and counted; the end of the connection tells how many, of
//   which identifiers.
// - The live client's frames (kinds 0 and 15) are confirmed at once, as the
//   simulator confirms them, unless the script says the captured gateway
//   never confirmed; the echo is stamped with the replayed gateway's clock
//   (the captured stamps, continued).
// - After the last item the connection ends as the script ends: a FIN, a
//   reset, or nothing (then it stays open until the client closes). At a gap
//   the capture misses, it is closed (a FIN, so that the client still reads
//   everything before the gap) and the gap's message goes to notice.
// - Output is bounded: at most kOutputLimit bytes wait for a slow client.
#ifndef GWSIM_REPLAY_H
#define GWSIM_REPLAY_H

#include "gwsim/replay_script.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gwsim::replay {

struct PlayOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;    // 0: ephemeral
    double speed = 1.0;   // > 0
    bool timing = true;   // false: items as fast as the client reads
    std::function<void(const std::string&)> log;     // each message as it is played (-v)
    std::function<void(const std::string&)> notice;  // a gap reached; always wanted
};

struct PlayCounters {
    uint64_t connections = 0, finished = 0;
    uint64_t replies = 0;        // captured replies played
    uint64_t frames = 0, events = 0, otherItems = 0;  // items played (aborts and unknown kinds: other)
    uint64_t confirmations = 0;  // echoes of the live clients' frames
    uint64_t unanswered = 0;     // live requests the capture left unanswered
    uint64_t unknownRequests = 0;  // live requests of a code the capture never saw
    uint64_t notReached = 0;     // items never played (the client left, or never sent their anchor's request)
    uint64_t notEnabled = 0;     // frames and events of identifiers the live client did not enable
    uint64_t ends = 0;           // connections ended as the capture ended (close or reset)
    uint64_t gapsReached = 0;    // connections stopped at a gap
    uint64_t brokenClients = 0;  // clients that sent bytes of no message
};

class Player {
public:
    static constexpr size_t kOutputLimit = 64 * 1024;
    // How long a live client that changed its filter may still enable an
    // identifier before its frames are left out.
    static constexpr std::chrono::milliseconds kSettle{250};

    Player(Script script, PlayOptions options);
    Player(std::vector<Script> scripts, PlayOptions options);  // at least one
    ~Player();  // stops
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool start(std::string* error);
    void stop();  // closes the listener and every connection, joins all threads
    uint16_t port() const { return port_; }
    std::string address() const;
    const std::vector<Script>& scripts() const { return scripts_; }
    PlayCounters counters() const;
    // True once n connections have been served to their end.
    bool waitFinished(uint64_t n, std::chrono::milliseconds timeout) const;

private:
    void acceptMain();
    void serve(int fd, uint64_t id);
    void reap(bool all);
    void count(uint64_t PlayCounters::*field, uint64_t n = 1);

    std::vector<Script> scripts_;
    PlayOptions opt_;
    int listenFd_ = -1, wakeFd_ = -1;
    uint16_t port_ = 0;
    std::string host_;
    std::atomic<bool> running_{false};
    std::thread acceptor_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;  // counters_ changed
    // One per connection: joined once finished (by the accept thread) or at stop.
    struct Served {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Served> threads_;
    PlayCounters counters_;
};

}  // namespace gwsim::replay

#endif
