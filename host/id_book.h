// The identifiers one bus of the C interface has enabled on its reader: the
// 11-bit ones one by one, all 29-bit ones as one, events one by one. The C
// interface (c_api.cpp) keeps this book so that a change skips identifiers
// already in the asked state, a read without any identifier waits instead
// of asking the plug-in, and the own-echo matcher (own_echo.h) expects
// echoes only of frames the reader listens to.
//
// Not locked itself: the bus's identifier lock guards it and is held across
// a whole change. count() alone may be read without that lock.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>

namespace vexohost::capi {

// What a range first..last (first <= last) of an enable or disable names.
enum class IdClass { Std, Ext, Event, Invalid };
IdClass classifyRange(uint32_t first, uint32_t last);

class IdBook {
  public:
    // v is an identifier of class c as the C interface names it.
    bool isEnabled(IdClass c, uint32_t v) const;
    void mark(IdClass c, uint32_t v, bool on);  // only when isEnabled(c, v) != on
    // Whether the reader gets frames of rawId, as the plug-in holds it
    // (29-bit ones with VEXO_ID_EXT_FLAG).
    bool listensTo(uint32_t rawId) const;
    // Identifiers and events enabled.
    int count() const { return count_.load(); }

  private:
    std::bitset<0x800> std_;
    bool ext_ = false;
    std::bitset<256> events_;
    std::atomic<int> count_{0};
};

} // namespace vexohost::capi
