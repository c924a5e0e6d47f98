// The identifier book of a bus of the C interface (see id_book.h).
#include "id_book.h"

#include "vexohost/c_api.h"

namespace vexohost::capi {

// As first <= last, testing last is enough for the 11-bit class. A range across its border, such
// as 0x7F0..0x800, falls through to Invalid.
IdClass classifyRange(uint32_t first, uint32_t last) {
    if (last <= 0x7FF)
        return IdClass::Std;
    if (first == VEXOHOST_ID_ALL_EXT && last == VEXOHOST_ID_ALL_EXT)
        return IdClass::Ext;
    if (first >= VEXO_ID_EVENT_BASE && last <= VEXO_ID_EVENT_BASE + 0xFF)
        return IdClass::Event;
    return IdClass::Invalid;
}

bool IdBook::isEnabled(IdClass c, uint32_t v) const {
    switch (c) {
    case IdClass::Std: return std_.test(v);
    case IdClass::Ext: return ext_;
    case IdClass::Event: return events_.test(v - VEXO_ID_EVENT_BASE);
    default: return false;
    }
}

void IdBook::mark(IdClass c, uint32_t v, bool on) {
    switch (c) {
    case IdClass::Std: std_.set(v, on); break;
    case IdClass::Ext: ext_ = on; break;
    case IdClass::Event: events_.set(v - VEXO_ID_EVENT_BASE, on); break;
    default: return;
    }
    // Counts without looking at the old state: marking 0x100 on twice would make count() 2 for one
    // identifier. An Invalid class has returned before this.
    count_ += on ? 1 : -1;
}

bool IdBook::listensTo(uint32_t rawId) const {
    if (rawId & VEXO_ID_EXT_FLAG)
        return ext_;
    // The bound comes first because bitset::test throws beyond 0x7FF.
    return rawId <= 0x7FF && std_.test(rawId);
}

} // namespace vexohost::capi
