// The plug-in loader and the handle objects, against a recording stand-in
// plug-in (host/testing/fake_plugin.cpp). The real plug-in is tested with
// the same Host and Handle elsewhere.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include "host/testing/fake_plugin.h"
#include "vexohost/host.h"

using vexohost::GatewayConfig;
using vexohost::Handle;
using vexohost::Host;
using vexohost::Registry;

namespace {

// Both parts are string literals joined at compile time, so VEXO_BUILD_DIR has to be defined as a
// quoted string.
const std::string kFakePlugin = VEXO_BUILD_DIR "/lib/libvexohost_fake_plugin.so";

// Resolves symbolic links, so two spellings of one directory compare equal. A path that can't be
// resolved comes back unchanged, and a failed comparison then still shows it. realpath needs a
// buffer of PATH_MAX bytes.
std::string realPath(const std::string &p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : p;
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Registry::reset();
        GatewayConfig c{.net = 42, .host = "gw0.test", .port = 4242, .cmdTimeoutMs = 11,
                        .connectTimeoutMs = 22, .linkParam = 33, .keepAliveMs = 44,
                        .noDelay = 0, .threads = {}, .timer = {}};
        Registry::set(0, c);
        std::string error;
        ASSERT_TRUE(host_.loadFrom(kFakePlugin, &error)) << error;
        state_ = reinterpret_cast<FakeState *(*)()>(host_.symbol("fakePluginState"))();
        ASSERT_NE(state_, nullptr);
    }
    void TearDown() override {
        host_.unload();
        Registry::reset();
    }

    Host host_;
    FakeState *state_ = nullptr;
};

TEST_F(LoaderTest, PluginResolvesTheRegistryFromTheProcess) {
    // The stand-in reads all 20 entries from its load-time constructor,
    // loaded RTLD_LOCAL and without a link to libvexohost.
    EXPECT_EQ(state_->loadRegistryResult, 0);
    EXPECT_EQ(state_->loadNet[0], 42);
    EXPECT_STREQ(state_->loadHost0, "gw0.test");
    EXPECT_EQ(state_->loadPort0, 4242);
    EXPECT_EQ(state_->loadValues0[0], 11u);
    EXPECT_EQ(state_->loadValues0[1], 22u);
    EXPECT_EQ(state_->loadValues0[2], 33u);
    EXPECT_EQ(state_->loadValues0[3], 44u);
    EXPECT_EQ(state_->loadValues0[4], 0u);
    // Index 1 was not configured. Reading it still succeeds and gives net 0, which is how an empty
    // entry looks to the plug-in.
    EXPECT_EQ(state_->loadNet[1], 0);
    auto st = Registry::stats();
    EXPECT_EQ(st.opens, 1u);
    // The session opened during the load has also been closed again.
    EXPECT_EQ(st.openSessions(), 0);
    for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i)
        EXPECT_EQ(st.reads[i], 1u) << "index " << i;
}

TEST_F(LoaderTest, ReloadRunsTheLoadAgain) {
    host_.unload();
    EXPECT_FALSE(host_.loaded());
    Registry::set(0, GatewayConfig{.net = 43, .host = "x", .port = 1, .cmdTimeoutMs = 1000, .connectTimeoutMs = 2000, .linkParam = 0, .keepAliveMs = 5000, .noDelay = 1, .threads = {}, .timer = {}});
    Registry::resetStats();
    ASSERT_TRUE(host_.loadFrom(kFakePlugin));
    auto *st = reinterpret_cast<FakeState *(*)()>(host_.symbol("fakePluginState"))();
    EXPECT_EQ(st->loadNet[0], 43);
    EXPECT_EQ(Registry::stats().opens, 1u);
}

TEST_F(LoaderTest, OpenPassesItsArgumentsInOrderWithTheMagicSet) {
    Handle h(host_);
    // Six different values, so a swapped pair of arguments can't go unnoticed.
    ASSERT_EQ(h.open(7, 0x200, 11, 13, 17, 19), 0);
    EXPECT_EQ(state_->net, 7);
    EXPECT_EQ(state_->mode, 0x200u);
    EXPECT_EQ(state_->txQueueSize, 11);
    EXPECT_EQ(state_->rxQueueSize, 13);
    EXPECT_EQ(state_->txTimeoutMs, 17);
    EXPECT_EQ(state_->rxTimeoutMs, 19);
    // This is the magic as the plug-in found it during the call, so the handle has to set it
    // before calling, not after success.
    EXPECT_EQ(state_->magicSeen, VEXO_HANDLE_MAGIC);
    EXPECT_TRUE(h.isOpen());
    EXPECT_NE(h.table(), nullptr);
    EXPECT_EQ(host_.openHandles(), 1u);
    auto *info = static_cast<PluginInfo *>(h.raw()->info);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->fnCount, VEXO_FN_COUNT);
}

TEST_F(LoaderTest, OpenOfAnOpenHandleIsRefused) {
    Handle h(host_);
    ASSERT_EQ(h.open(1), 0);
    EXPECT_EQ(h.open(1), VEXO_EINVAL);
    // The count stays at 1: the second open is turned down before it reaches the plug-in, which
    // would otherwise overwrite a handle in use.
    EXPECT_EQ(state_->opens, 1);
}

// One operation of Handle and the slot of the function table it must go through. passesExtra tells
// whether the operation hands on the caller's last pointer; where it is false, the slot must
// receive null there.
struct OpCase {
    const char *name;
    int slot;
    // Calls the operation with the given arguments; returns its result.
    std::function<int(Handle &, void *msgs, int32_t *count, void *extra)> call;
    bool passesExtra;
};

std::ostream &operator<<(std::ostream &os, const OpCase &c) { return os << c.name; }

// LoaderTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class HandleOpTest : public LoaderTest, public ::testing::WithParamInterface<OpCase> {};

TEST_P(HandleOpTest, GoesThroughItsSlotWithItsArguments) {
    const OpCase &c = GetParam();
    Handle h(host_);
    ASSERT_EQ(h.open(1), 0);
    // Raw storage that is cast to the message type of the case. The test compares its address and
    // not its content.
    alignas(8) unsigned char msgs[64];
    int32_t count = 3;
    int extra;
    EXPECT_EQ(c.call(h, msgs, &count, &extra), FAKE_SLOT_RESULT + c.slot);
    EXPECT_EQ(state_->last.slot, c.slot);
    EXPECT_EQ(state_->last.handle, h.raw());
    EXPECT_EQ(state_->last.a, msgs);
    // status and ioctl, slots 6 and 7, have no count and no extra pointer, so there is nothing to
    // compare for them.
    if (c.slot != 6 && c.slot != 7) {
        EXPECT_EQ(state_->last.b, &count);
        EXPECT_EQ(state_->last.c, c.passesExtra ? static_cast<void *>(&extra) : nullptr);
    }
}

// Covers slots 2 to 9. read, write and readT pass the extra pointer; take, send and takeT have no
// parameter for it. The remaining slots are the subject of CallSlotReachesEachStubSlot.
INSTANTIATE_TEST_SUITE_P(
    Table, HandleOpTest,
    ::testing::Values(
        OpCase{"take", 2, [](Handle &h, void *m, int32_t *n, void *) {
                   return h.take(static_cast<CanMsg *>(m), n); }, false},
        OpCase{"read", 3, [](Handle &h, void *m, int32_t *n, void *x) {
                   return h.read(static_cast<CanMsg *>(m), n, x); }, true},
        OpCase{"send", 4, [](Handle &h, void *m, int32_t *n, void *) {
                   return h.send(static_cast<CanMsg *>(m), n); }, false},
        OpCase{"write", 5, [](Handle &h, void *m, int32_t *n, void *x) {
                   return h.write(static_cast<CanMsg *>(m), n, x); }, true},
        OpCase{"status", 6, [](Handle &h, void *m, int32_t *, void *) {
                   return h.status(static_cast<CanStatus *>(m)); }, false},
        OpCase{"ioctl", 7, [](Handle &h, void *m, int32_t *, void *) {
                   return h.ioctl(VEXO_IOCTL_CHANGE_IDS, m); }, false},
        OpCase{"takeT", 8, [](Handle &h, void *m, int32_t *n, void *) {
                   return h.takeT(static_cast<CanMsgT *>(m), n); }, false},
        OpCase{"readT", 9, [](Handle &h, void *m, int32_t *n, void *x) {
                   return h.readT(static_cast<CanMsgT *>(m), n, x); }, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LoaderTest, IoctlPassesItsCode) {
    Handle h(host_);
    ASSERT_EQ(h.open(1), 0);
    // The four bytes of the code differ, so a cut or reordered value would not match. The null
    // argument is passed on as it is.
    h.ioctl(0x12345678, nullptr);
    EXPECT_EQ(state_->last.code, 0x12345678u);
}

TEST_F(LoaderTest, CallSlotReachesEachStubSlot) {
    Handle h(host_);
    ASSERT_EQ(h.open(1), 0);
    int a, b, c;
    // Runs two slots past the end of the table to check the upper bound as well.
    for (unsigned slot = 0; slot < VEXO_FN_COUNT + 2; ++slot) {
        SCOPED_TRACE(slot);
        // Without this, the record of the round before could pass for a call made in this one.
        state_->last.slot = -1;
        bool stub = slot == 1 || (slot >= 10 && slot < VEXO_FN_COUNT);
        int rc = h.callSlot(slot, &a, &b, &c);
        if (stub) {
            // This result comes from the plug-in itself: the recorded slot below proves that the
            // stub was reached. VEXO_EINVAL in the other branch comes from the host, with no call
            // made.
            EXPECT_EQ(rc, VEXO_ENOSYS);
            EXPECT_EQ(state_->last.slot, int(slot));
            EXPECT_EQ(state_->last.c, &c);
        } else {
            // Slots with other signatures are not called this way.
            EXPECT_EQ(rc, VEXO_EINVAL);
            EXPECT_EQ(state_->last.slot, -1);
        }
    }
}

TEST_F(LoaderTest, CloseReleasesTheHandleAndItsPluginInfo) {
    Handle h(host_);
    ASSERT_EQ(h.open(1), 0);
    EXPECT_EQ(h.close(), 0);
    EXPECT_EQ(state_->closes, 1);
    EXPECT_FALSE(h.isOpen());
    EXPECT_EQ(h.raw()->info, nullptr);  // freed: the leak checker watches it
    EXPECT_EQ(host_.openHandles(), 0u);
    // A second close still reaches the plug-in, which refuses it.
    EXPECT_EQ(h.close(), VEXO_EBADFD);
    // closes counts the closes that were carried out, so the refused second one leaves it at 1.
    EXPECT_EQ(state_->closes, 1);
}

TEST_F(LoaderTest, ClosedHandleCanBeOpenedAgain) {
    Handle h(host_);
    ASSERT_EQ(h.open(1), 0);
    ASSERT_EQ(h.close(), 0);
    ASSERT_EQ(h.open(2), 0);
    // Closing leaves a different magic in the handle, so a new open has to set it again.
    EXPECT_EQ(state_->magicSeen, VEXO_HANDLE_MAGIC);
    EXPECT_EQ(state_->net, 2);
}

TEST_F(LoaderTest, DestructorClosesAnOpenHandle) {
    {
        Handle h(host_);
        ASSERT_EQ(h.open(1), 0);
    }
    EXPECT_EQ(state_->closes, 1);
    EXPECT_EQ(host_.openHandles(), 0u);
}

TEST_F(LoaderTest, FailedOpenLeavesNothingToClose) {
    {
        Handle h(host_);
        EXPECT_EQ(h.open(FAKE_FAIL_NET), VEXO_ENODEV);
        EXPECT_FALSE(h.isOpen());
        EXPECT_EQ(host_.openHandles(), 0u);
    }
    // Neither the failed open nor the destructor may call close, as the plug-in never accepted
    // this handle.
    EXPECT_EQ(state_->closes, 0);
}

TEST_F(LoaderTest, NeverOpenedHandleCallsNothing) {
    Handle h(host_);
    int32_t n = 1;
    CanMsg m{};
    state_->last.slot = -1;
    EXPECT_EQ(h.read(&m, &n), VEXO_EBADFD);
    EXPECT_EQ(h.close(), VEXO_EBADFD);
    EXPECT_EQ(h.callSlot(1), VEXO_EBADFD);
    // The three refusals came from the handle alone: it has no function table before its first
    // open. A handle that was opened and closed behaves differently, and its second close does
    // reach the plug-in.
    EXPECT_EQ(state_->last.slot, -1);
}

TEST_F(LoaderTest, UnloadClosesOpenHandles) {
    Handle a(host_), b(host_);
    ASSERT_EQ(a.open(1), 0);
    ASSERT_EQ(b.open(2), 0);
    // By default unload() closes what is still open first, while the code of the plug-in is still
    // there to do it. Two handles are used to show that it does not stop after one. state_ is
    // dangling from here on.
    host_.unload();
    // The stand-in is gone; the host's records show what its close did.
    for (Handle *h : {&a, &b}) {
        EXPECT_FALSE(h->isOpen());
        EXPECT_EQ(h->raw()->magic, VEXO_HANDLE_CLOSED);
        EXPECT_EQ(h->raw()->info, nullptr);
        int32_t n = 1;
        CanMsg m{};
        // Must be refused by the handle, since a call through the old table would jump into
        // unmapped code.
        EXPECT_EQ(h->take(&m, &n), VEXO_EBADFD);
    }
}

TEST_F(LoaderTest, UnloadCanAbandonOpenHandles) {
    // Held by pointer so that the destructor can be run in the middle of the test, after the
    // unload.
    auto h = std::make_unique<Handle>(host_);
    ASSERT_EQ(h->open(1), 0);
    // Both pointers are saved now because the handle is gone by the time they are freed.
    void *priv = h->raw()->priv;
    void *info = h->raw()->info;
    host_.unload(Host::OpenHandles::Abandon);
    EXPECT_EQ(h->raw()->magic, VEXO_HANDLE_MAGIC);  // never closed
    EXPECT_EQ(h->close(), VEXO_EBADFD);             // and nothing calls in
    h.reset();                                      // nor does the destructor
    // What the stand-in allocated is lost with it; hand it back here so that
    // the leak checker stays quiet.
    std::free(priv);
    std::free(info);
}

TEST(Loader, OpenWithoutPluginIsRefused) {
    Host host;
    Handle h(host);
    // A host without a plug-in has its own result code, so callers can tell this from a plug-in
    // that refused the open.
    EXPECT_EQ(h.open(1), vexohost::kPluginNotLoaded);
    EXPECT_FALSE(h.isOpen());
}

TEST(Loader, LibraryWithoutOpenIsNotLoaded) {
    // libvorn is a real library that exports no canOpenPlugin.
    Host host;
    std::string error;
    EXPECT_FALSE(host.loadFrom(VEXO_BUILD_DIR "/lib/libvorn.so.2", &error));
    EXPECT_NE(error.find("canOpenPlugin"), std::string::npos) << error;
    EXPECT_FALSE(host.loaded());
    // The library itself could be opened, but the load fails as a whole: the host must not be left
    // half loaded with a null open function.
    EXPECT_EQ(host.openFunction(), nullptr);
}

TEST(Loader, MissingFileIsAnError) {
    Host host;
    std::string error;
    const std::string path = VEXO_BUILD_DIR "/lib/no-such-plugin.so";
    EXPECT_FALSE(host.loadFrom(path, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_FALSE(host.loaded());
}

TEST(Loader, SecondLoadIsRefused) {
    Host host;
    ASSERT_TRUE(host.loadFrom(kFakePlugin));
    std::string error;
    EXPECT_FALSE(host.loadFrom(kFakePlugin, &error));
    EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
    // The refusal must leave the first plug-in in place and usable.
    EXPECT_TRUE(host.loaded());
}

TEST(Loader, SearchesBesideTheLibraryThenInVexocan) {
    std::string dir = Host::libraryDirectory();
    // Compared after resolving links, since the loader may report the directory in another
    // spelling than the build does.
    EXPECT_EQ(realPath(dir), realPath(VEXO_BUILD_DIR "/lib"));
    std::vector<std::string> paths = Host::defaultPluginPaths();
    ASSERT_EQ(paths.size(), 2u);
    // The order is the order of the search: a plug-in beside the library is preferred to the one
    // in vexocan. The paths are built on dir exactly as reported, so they are compared unresolved.
    EXPECT_EQ(paths[0], dir + "/libvexoEthPlugin.so");
    EXPECT_EQ(paths[1], dir + "/vexocan/libvexoEthPlugin.so");
}

} // namespace
