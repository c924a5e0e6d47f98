// The shared library's dynamic interface: exactly the external names are
// exported, the registry functions are left to the host, and the platform
// library is a dynamic dependency found beside the plug-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string kPlugin = std::string(VEXO_BUILD_DIR) + "/lib/libvexoEthPlugin.so";

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Names from `nm -D` output lines "ADDR TYPE NAME" (undefined: "U NAME").
std::set<std::string> names(const std::string &nmOutput) {
    std::set<std::string> s;
    std::istringstream in(nmOutput);
    std::string line;
    while (std::getline(in, line)) {
        auto pos = line.find_last_of(' ');
        if (pos != std::string::npos)
            s.insert(line.substr(pos + 1));
    }
    return s;
}

TEST(PluginExports, OnlyTheExternalInterface) {
    auto defined = names(run("nm -D --defined-only " + kPlugin));
    ASSERT_FALSE(defined.empty()) << "nm found nothing in " << kPlugin;
    std::set<std::string> ours;
    for (const auto &n : defined) {
        // Linker-made markers and sanitizer runtime hooks are not ours.
        if (n.rfind("_", 0) == 0)
            continue;
        ours.insert(n);
    }
    std::set<std::string> expected = {"canOpenPlugin", "canOpenEth",      "DllMain",
                                      "processAttachE", "processDetachE", "abortCanXfers",
                                      "debugPrintfLock", "canVtableVxEth",
                                      "canOpenFailureReason"};
    EXPECT_EQ(ours, expected);
}

TEST(PluginExports, RegistryAndPlatformComeFromOutside) {
    auto undefined = names(run("nm -D --undefined-only " + kPlugin));
    for (const char *n : {"openRegistryCanIfEther", "getPeerDataFromRegistry",
                          "closeRegistryCanIfEther", "vornInfo", "vornMutexLock",
                          "vornTimerSet", "vornThreadCreate", "vornTimeGet"})
        EXPECT_TRUE(undefined.count(n)) << n << " should be imported";
}

TEST(PluginExports, NeedsPlatformLibraryBesideIt) {
    std::string dyn = run("readelf -d " + kPlugin);
    EXPECT_NE(dyn.find("Shared library: [libvorn.so.2]"), std::string::npos) << dyn;
    EXPECT_NE(dyn.find("$ORIGIN"), std::string::npos) << dyn;
    std::string soname = run("readelf -d " + std::string(VEXO_BUILD_DIR) + "/lib/libvorn.so.2");
    EXPECT_NE(soname.find("Library soname: [libvorn.so.2]"), std::string::npos) << soname;
}

} // namespace
