// Handing work to the transmit thread: a note under lock that something is
// for it, and the signal that wakes it, sent once lock is released so that
// it finds lock free when it runs.
#include "datapath.h"

namespace vexo {

void noteTxWork(GwServer *gw) {
    VEXO_CHECK_HELD(gw->lock);
    atomicOr(gw->txw.txKick, 1u);
}

// Only a thread that sleeps is signalled: one that still spins on the
// doorbell sees the note itself. The note is made under lock, and the
// thread marks itself sleeping under lock before it waits, so a note made
// after that mark finds it set.
void signalTxThread(GwServer *gw) {
    if (atomicLoad(gw->txw.sleeping))
        vornCondSignal(&gw->txw.txCond);
}

void kickTxThread(GwServer *gw) {
    noteTxWork(gw);
    signalTxThread(gw);
}

void wakeTxThread(GwServer *gw) {
    {
        Hold hold(gw->lock);
        noteTxWork(gw);
    }
    signalTxThread(gw);
}

} // namespace vexo
