// Short spins where the answer is microseconds away. On a machine whose
// idle CPUs halt, waking a thread that sleeps on another CPU costs both
// sides several microseconds; a confirmation that comes within a round trip
// is cheaper to wait for awake. Every spin is bounded by twice the smoothed
// round trip of the gateway's answers (GwTimes::srttNs), capped, and runs
// with no lock held; after it the waiter sleeps as before. A gateway's
// tx_spin setting 0 turns every spin off.
#pragma once

#include "records.h"

namespace vexo {

// The longest spin, whatever the round trip: a slow gateway's answers are
// slept for.
constexpr uint64_t kSpinCapNs = 200000;
// The spin before a first round trip is measured.
constexpr uint64_t kSpinUnmeasuredNs = 50000;

inline void cpuRelax() { __builtin_ia32_pause(); }

// How long a waiter of gw may spin; 0: not at all. Not at all either while
// the writes' confirmations usually take longer than the spin (a paced bus
// that is full, writes of many frames): it would only burn the time.
inline uint64_t spinBoundNs(const GwServer *gw) {
    if (!atomicLoad(gw->config.txSpin))
        return 0;
    uint64_t srtt = atomicLoad(gw->times.srttNs);
    uint64_t bound = srtt == 0 ? kSpinUnmeasuredNs : 2 * srtt;
    if (bound > kSpinCapNs)
        bound = kSpinCapNs;
    return atomicLoad(gw->txw.confirmNs) > bound ? 0 : bound;
}

// A blocking write's wait for its confirmations ended after ns, lock held.
inline void noteConfirmWait(GwServer *gw, uint64_t ns) {
    uint64_t old = gw->txw.confirmNs;
    atomicStore(gw->txw.confirmNs, old == 0 ? ns : (7 * old + ns) / 8);
}

// Spins until done() holds or boundNs pass; true when done() held. The
// clock is read every few dozen turns only.
template <class Done> bool spinUntil(uint64_t boundNs, Done done) {
    if (boundNs == 0)
        return done();
    uint64_t end = nowNs() + boundNs;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (done())
                return true;
            cpuRelax();
        }
        if (nowNs() >= end)
            return done();
    }
}

} // namespace vexo
