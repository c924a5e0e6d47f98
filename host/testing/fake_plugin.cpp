// See fake_plugin.h. Only the host library's tests load this.
#include "fake_plugin.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// The one record of what the host did: the load-time constructor, the open and the table entries
// write it, and fakePluginState hands out its address.
FakeState g;

// Carries the net from the open to fakeClose, which needs it to pick out FAKE_STAY_OPEN_NET.
struct FakePriv {
    int32_t net;
};

bool valid(HostHandle *h) { return h && h->magic == VEXO_HANDLE_MAGIC; }

// Replaces the whole record, so only the latest accepted call can be inspected. The pointers are
// stored without being followed.
void record(int slot, HostHandle *h, const void *a, const void *b, const void *c,
            uint32_t code = 0) {
    g.last = FakeCall{slot, h, a, b, c, code};
}

// A handle whose open failed still has a good magic but a null priv, so it is refused here before
// anything is recorded.
int fakeClose(HostHandle *h) {
    if (!valid(h) || !h->priv)
        return VEXO_EBADFD;
    record(0, h, nullptr, nullptr, nullptr);
    // This refusal is recorded but leaves magic and priv alone, so the handle stays open and
    // closes does not count it.
    if (static_cast<FakePriv *>(h->priv)->net == FAKE_STAY_OPEN_NET)
        return VEXO_EBADFD;
    // priv keeps its old address after the free; the changed magic is what makes a second close
    // stop before following it.
    h->magic = VEXO_HANDLE_CLOSED;
    std::free(h->priv);
    ++g.closes;
    return VEXO_OK;
}

// Adding the slot to the result shows which entry was reached and whether the host passed its
// answer on unchanged.
template <int Slot> int opMsgs(HostHandle *h, CanMsg *m, int32_t *n) {
    if (!valid(h))
        return VEXO_EBADFD;
    record(Slot, h, m, n, nullptr);
    return FAKE_SLOT_RESULT + Slot;
}
template <int Slot> int opMsgsOv(HostHandle *h, CanMsg *m, int32_t *n, void *ov) {
    if (!valid(h))
        return VEXO_EBADFD;
    record(Slot, h, m, n, ov);
    return FAKE_SLOT_RESULT + Slot;
}
template <int Slot> int opMsgsT(HostHandle *h, CanMsgT *m, int32_t *n) {
    if (!valid(h))
        return VEXO_EBADFD;
    record(Slot, h, m, n, nullptr);
    return FAKE_SLOT_RESULT + Slot;
}
template <int Slot> int opMsgsTOv(HostHandle *h, CanMsgT *m, int32_t *n, void *ov) {
    if (!valid(h))
        return VEXO_EBADFD;
    record(Slot, h, m, n, ov);
    return FAKE_SLOT_RESULT + Slot;
}
int opStatus(HostHandle *h, CanStatus *s) {
    if (!valid(h))
        return VEXO_EBADFD;
    record(6, h, s, nullptr, nullptr);
    return FAKE_SLOT_RESULT + 6;
}
int opIoctl(HostHandle *h, uint32_t code, void *arg) {
    if (!valid(h))
        return VEXO_EBADFD;
    record(7, h, arg, nullptr, nullptr, code);
    return FAKE_SLOT_RESULT + 7;
}
// The stubs answer 38 like the real ones, and say which slot was called.
template <int Slot> int stub(HostHandle *h, void *a, void *b, void *c) {
    record(Slot, h, a, b, c);
    return VEXO_ENOSYS;
}

// Position in the initializer is the slot number, so each template argument must match its place,
// as must the 6 and 7 written in opStatus and opIoctl. Slots 0 to 12 are listed; the pack adds 13
// + 0 to 13 + 18, which ends at slot 31.
template <size_t... I> constexpr CanVtable makeTable(std::index_sequence<I...>) {
    return CanVtable{fakeClose,        stub<1>,          opMsgs<2>,    opMsgsOv<3>,
                     opMsgs<4>,        opMsgsOv<5>,      opStatus,     opIoctl,
                     opMsgsT<8>,       opMsgsTOv<9>,     stub<10>,     stub<11>,
                     stub<12>,         {stub<13 + int(I)>...}};
}
const CanVtable kTable = makeTable(std::make_index_sequence<19>{});

// Runs while the library is being loaded, so it sees only registry entries set before that. A
// refused open leaves no session to close.
__attribute__((constructor)) void fakeLoad() {
    void *reg = nullptr;
    g.loadRegistryResult = openRegistryCanIfEther(&reg);
    if (g.loadRegistryResult != 0)
        return;
    for (uint32_t i = 0; i < 20; ++i) {
        char host[256];
        uint16_t port;
        uint32_t v[5];
        getPeerDataFromRegistry(reg, i, &g.loadNet[i], host, sizeof host, &port, &v[0],
                                &v[1], &v[2], &v[3], &v[4]);
        if (i == 0) {
            // Copies the full buffer because a host name of 256 bytes or more arrives without a
            // NUL.
            std::memcpy(g.loadHost0, host, sizeof host);
            g.loadPort0 = port;
            std::memcpy(g.loadValues0, v, sizeof v);
        }
    }
    closeRegistryCanIfEther(reg);
}

} // namespace

extern "C" {

VEXO_EXPORT FakeState *fakePluginState(void) { return &g; }

VEXO_EXPORT int canOpenPlugin(int32_t net, uint32_t mode, int32_t txQueueSize,
                              int32_t rxQueueSize, int64_t txTimeoutMs,
                              int64_t rxTimeoutMs, HostHandle *handle) {
    if (!valid(handle))
        return VEXO_EBADFD;
    ++g.opens;
    g.net = net;
    g.mode = mode;
    g.txQueueSize = txQueueSize;
    g.rxQueueSize = rxQueueSize;
    g.txTimeoutMs = txTimeoutMs;
    g.rxTimeoutMs = rxTimeoutMs;
    g.magicSeen = handle->magic;
    // Set before the failure branch, so even a failed open leaves a table through which close can
    // be called.
    handle->fnTable = &kTable;
    handle->fd = -1;
    if (net == FAKE_FAIL_NET) {
        handle->priv = nullptr;
        handle->info = nullptr;
        return VEXO_ENODEV;
    }
    // Two separate blocks because their owners differ: fakeClose frees priv, while info is left
    // for the host to free.
    auto *priv = static_cast<FakePriv *>(std::calloc(1, sizeof(FakePriv)));
    auto *info = static_cast<PluginInfo *>(std::calloc(1, sizeof(PluginInfo)));
    priv->net = net;
    info->tag = VEXO_PLUGIN_TAG;
    info->version = VEXO_PLUGIN_VERSION;
    info->fnCount = VEXO_FN_COUNT;
    handle->priv = priv;
    handle->info = info;
    return VEXO_OK;
}

} // extern "C"
