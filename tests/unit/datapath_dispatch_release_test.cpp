// The dispatch releases the gateway lock while it stops a waiting reader's
// timer. This executable puts a hook into vornTimerSet so that a test runs
// exactly inside that release: closing handles and shifting the list there
// must not make the walk touch a closed handle or deliver twice.
#include <dlfcn.h>

#include "datapath_fixture.h"

namespace {

std::function<void()> g_inRelease; // runs at the next disarm, once

} // namespace

extern "C" int vornTimerSet(int id, int flags, const VornTimerSpec *spec, VornTimerSpec *old) {
    using Fn = int (*)(int, int, const VornTimerSpec *, VornTimerSpec *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "vornTimerSet"));
    if (spec && spec->first == 0 && spec->repeat == 0 && g_inRelease) {
        auto hook = std::move(g_inRelease);
        g_inRelease = nullptr;
        hook();
    }
    return real(id, flags, spec, old);
}

namespace vexo::test {
namespace {

class DispatchRelease : public GatewayFixture {
  protected:
    void TearDown() override {
        g_inRelease = nullptr;
        GatewayFixture::TearDown();
    }
    HostHandle *waitingReader(int slot) {
        HostHandle *h = open(slot);
        ethOf(h)->state |= kReadBusy | kReaderWaits;
        return h;
    }
    void frame(uint16_t id = 0x10) {
        Rx rx;
        rx.idField = id;
        dispatch(rx);
    }
    bool lockIsFree() {
        // The hook runs on the dispatching thread; from another thread the
        // lock must be obtainable while the dispatch is in the release.
        bool got = false;
        std::thread t([&] {
            vornMutexLock(&gw->lock);
            got = true;
            vornMutexUnlock(&gw->lock);
        });
        t.join();
        return got;
    }
};

TEST_F(DispatchRelease, HookRunsWhileTheLockIsReleased) {
    HostHandle *a = waitingReader(1);
    listen(a, 0x10);
    bool ran = false, free = false;
    g_inRelease = [&] {
        ran = true;
        free = lockIsFree();
    };
    frame();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(free);
    EXPECT_EQ(ethOf(a)->state & kReaderWaits, 0u);
}

TEST_F(DispatchRelease, LaterHandleClosedDuringTheReleaseIsNotTouched) {
    HostHandle *a = waitingReader(1);
    HostHandle *b = open(2);
    HostHandle *c = open(3);
    for (HostHandle *h : {a, b, c})
        listen(h, 0x10);
    g_inRelease = [&] { destroy(b); };
    frame();
    EXPECT_EQ(queued(a).size(), 1u);
    EXPECT_EQ(queued(c).size(), 1u) << "the list shifted under the walk";
    EXPECT_EQ(gw->idFilter[0x10][2], -1);
}

TEST_F(DispatchRelease, WokenHandleClosedDuringTheReleaseIsNotTouched) {
    HostHandle *a = waitingReader(1);
    HostHandle *b = open(2);
    listen(a, 0x10);
    listen(b, 0x10);
    g_inRelease = [&] { destroy(a); };
    frame();
    EXPECT_EQ(queued(b).size(), 1u);
}

TEST_F(DispatchRelease, HandleThatMovedInTheListGetsTheFrameOnce) {
    HostHandle *a = waitingReader(1);
    HostHandle *b = open(2);
    listen(a, 0x10);
    listen(b, 0x10);
    // a disables and enables again: the list becomes b, a.
    g_inRelease = [&] {
        Hold hold(gw->lock);
        gw->idFilter[0x10][0] = 2;
        gw->idFilter[0x10][1] = 1;
    };
    frame();
    EXPECT_EQ(queued(a).size(), 1u);
    EXPECT_EQ(queued(b).size(), 1u);
}

TEST_F(DispatchRelease, HandleThatStoppedListeningMeanwhileGetsNothing) {
    HostHandle *a = waitingReader(1);
    HostHandle *b = open(2);
    HostHandle *late = open(3);
    listen(a, 0x10);
    listen(b, 0x10);
    g_inRelease = [&] {
        Hold hold(gw->lock);
        gw->idFilter[0x10][1] = 3; // b removed, late entered
    };
    frame();
    EXPECT_EQ(queued(a).size(), 1u);
    EXPECT_TRUE(queued(b).empty());
    EXPECT_TRUE(queued(late).empty()) << "it enabled after the frame came";
}

TEST_F(DispatchRelease, SecondWaitingReaderAfterAClosedOne) {
    HostHandle *a = waitingReader(1);
    HostHandle *b = waitingReader(2);
    HostHandle *c = waitingReader(3);
    for (HostHandle *h : {a, b, c})
        listen(h, 0x10);
    g_inRelease = [&] { destroy(b); }; // first release only
    frame();
    EXPECT_EQ(queued(a).size(), 1u);
    EXPECT_EQ(queued(c).size(), 1u);
    EXPECT_EQ(ethOf(c)->state & kReaderWaits, 0u);
}

} // namespace
} // namespace vexo::test
