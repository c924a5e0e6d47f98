// Own-echo matching for a bus of the C interface opened with own messages.
//
// Such a bus has two handles: the writer, and the reader opened to get local
// echoes marked (mode 0x200). The plug-in gives a confirmed frame to the
// process's other handles listening to it, so the reader receives the
// writer's frames once the gateway confirmed them. Every marked echo is
// checked against the frames the writer sent and that still wait for their
// echo: a match is an own frame, anything else came from another bus of
// this process or another client of the gateway. Two identical frames sent
// at the same moment by this bus and another cannot be told apart.
//
// Used by c_api.cpp: a write records its frames before it hands them to the
// plug-in and drops those not taken; a read asks of every marked echo
// whether it is an own frame; a disable forgets the frames that will bring
// no echo now.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "api/can_api.h"

namespace vexohost::capi {

class OwnEchoes {
  public:
    // Whether the reader listens to a raw identifier (as the plug-in holds
    // it). Asked before the matcher's lock is taken, so it may take the
    // identifier lock, which a disable holds around forgetUnlistened.
    using Listens = std::function<bool(uint32_t rawId)>;

    // Records the frames about to be written, those listened to as waiting
    // for their echo; answers the first one's sequence number (every frame
    // takes one).
    uint64_t expect(const std::vector<CanMsg> &msgs, const Listens &listens);
    // Forgets the frames from sequence number from on: they were not taken,
    // or their write failed, so no echo will come for them.
    void dropFrom(uint64_t from);
    // Whether m (a marked echo) is one of the frames waiting; if so it no
    // longer waits.
    bool take(const CanMsgT &m);
    // Forgets the frames the reader no longer listens to. listens is asked
    // under the matcher's lock.
    void forgetUnlistened(const Listens &listens);

  private:
    using Clock = std::chrono::steady_clock;
    // A frame the writer sent that waits for its echo.
    struct Pending {
        uint64_t seq;
        uint32_t id;  // as the plug-in holds it, 29-bit ones with VEXO_ID_EXT_FLAG
        uint8_t dlc;
        uint8_t data[8];
        Clock::time_point sent;
    };
    void prune(Clock::time_point now);  // lock_ held

    std::mutex lock_;  // guards pending_ and nextSeq_
    std::deque<Pending> pending_;
    uint64_t nextSeq_ = 0;
};

} // namespace vexohost::capi
