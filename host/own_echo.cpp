// The own-echo matcher of a bus of the C interface (see own_echo.h).
#include "own_echo.h"

#include <cstring>

namespace vexohost::capi {

namespace {
// An echo comes within milliseconds of its confirmation; an entry this old
// lost its echo (the reader did not listen to it, or the link dropped).
constexpr auto kPendingLife = std::chrono::seconds(10);
constexpr size_t kPendingMax = 4096;
} // namespace

void OwnEchoes::prune(Clock::time_point now) {
    while (!pending_.empty() &&
           (pending_.size() > kPendingMax || now - pending_.front().sent > kPendingLife))
        pending_.pop_front();
}

uint64_t OwnEchoes::expect(const std::vector<CanMsg> &msgs, const Listens &listens) {
    std::vector<bool> listened;
    for (const CanMsg &m : msgs)
        listened.push_back(listens(m.id));
    std::lock_guard lock(lock_);
    uint64_t first = nextSeq_;
    auto now = Clock::now();
    for (size_t k = 0; k < msgs.size(); ++k) {
        uint64_t seq = nextSeq_++;
        if (!listened[k])
            continue;
        Pending p{seq, msgs[k].id, uint8_t(msgs[k].len & VEXO_LEN_DLC_MASK), {}, now};
        std::memcpy(p.data, msgs[k].data, 8);
        pending_.push_back(p);
    }
    prune(now);
    return first;
}

void OwnEchoes::dropFrom(uint64_t from) {
    std::lock_guard lock(lock_);
    std::erase_if(pending_, [&](const Pending &p) { return p.seq >= from; });
}

bool OwnEchoes::take(const CanMsgT &m) {
    std::lock_guard lock(lock_);
    prune(Clock::now());
    uint8_t dlc = m.len & VEXO_LEN_DLC_MASK;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->id == m.id && it->dlc == dlc && std::memcmp(it->data, m.data, 8) == 0) {
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

void OwnEchoes::forgetUnlistened(const Listens &listens) {
    std::lock_guard lock(lock_);
    std::erase_if(pending_, [&](const Pending &p) { return !listens(p.id); });
}

} // namespace vexohost::capi
