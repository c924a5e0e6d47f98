// The function table the host calls through, and its stubs.
#include "control/control.h"
#include "datapath/datapath.h"
#include "plugin.h"

namespace vexo {
namespace {

// Shared filler for the table slots that have no function of their own. It answers VEXO_ENOSYS
// without touching its arguments.
int canFctNotImplemented(HostHandle *, void *, void *, void *) { return VEXO_ENOSYS; }
int canGetOverlappedResultVxEth(HostHandle *, void *, void *, void *) { return VEXO_ENOSYS; }
int canSendTEth(HostHandle *, void *, void *, void *) { return VEXO_ENOSYS; }
int canWriteTEth(HostHandle *, void *, void *, void *) { return VEXO_ENOSYS; }
int canGetOverlappedResultTEth(HostHandle *, void *, void *, void *) { return VEXO_ENOSYS; }

} // namespace
} // namespace vexo

using namespace vexo;

#define NI canFctNotImplemented
// Entries are matched to fields by position. The stubs share one signature, so the compiler would
// not notice two of them swapped. The extern is needed as well: a const at namespace scope is
// otherwise local to its translation unit.
extern "C" const CanVtable canVtableVxEth = {
    canCloseVxEth,
    canGetOverlappedResultVxEth,
    canTakeVxEth,
    canReadVxEth,
    canSendVxEth,
    canWriteVxEth,
    canStatusVxEth,
    canIoctlVxEth,
    canTakeTEth,
    canReadTEth,
    canSendTEth,
    canWriteTEth,
    canGetOverlappedResultTEth,
    {NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI, NI},
};
#undef NI
