// The Debian package from `cpack -G DEB`: its description names every
// subcommand the tool lists, and it puts the Lua dissector where Wireshark
// loads Lua plug-ins from (tshark's "Global Lua Plugins" folder), as
// `cmake --install` does under any prefix.
#include <regex>

#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

std::string sh(const std::string &s) { return "'" + s + "'"; }

// The subcommands `vexocan help` lists, in its "  name   text" lines.
std::vector<std::string> subcommands() {
    std::vector<std::string> names;
    std::regex entry(R"(^  ([a-z]+)\s{2,}\S.*)");
    for (const auto &l : splitLines(vexocan({"help"}).out)) {
        std::smatch m;
        if (std::regex_match(l, m, entry)) names.push_back(m[1]);
    }
    return names;
}

// Where Wireshark looks for Lua plug-ins, relative to /usr; "" without tshark.
std::string wiresharkLuaDir() {
    auto r = run({"/bin/sh", "-c", "exec tshark -G folders 2>/dev/null"});
    for (const auto &l : splitLines(r.out))
        if (l.rfind("Global Lua Plugins:", 0) == 0) {
            std::string dir = l.substr(l.find('/'));
            if (dir.rfind("/usr/", 0) == 0) return dir.substr(5);
        }
    return "";
}

TEST(Package, DescriptionAndDissector) {
    if (access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "dpkg-deb missing";
    TempDir out;
    auto r = run({"/bin/sh", "-c",
                  "exec cpack -G DEB -B " + sh(out.path()) + " --config " +
                      sh(std::string(VEXO_BUILD_DIR) + "/CPackConfig.cmake")},
                 {}, 120s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string deb = out.path() + "/vexocan_2.4.2_amd64.deb";
    ASSERT_EQ(access(deb.c_str(), R_OK), 0) << r.out;

    const auto description = run({"/usr/bin/dpkg-deb", "-f", deb, "Description"}).out;
    const auto names = subcommands();
    ASSERT_GE(names.size(), 9u) << vexocan({"help"}).out;
    for (const auto &name : names) EXPECT_NE(description.find(" " + name), std::string::npos) << name << "\n" << description;

    const std::string lua = wiresharkLuaDir();
    if (lua.empty()) GTEST_SKIP() << "tshark missing: no Lua plug-in folder to compare with";
    const auto contents = run({"/usr/bin/dpkg-deb", "-c", deb}).out;
    EXPECT_NE(contents.find("./usr/" + lua + "/vexocan.lua"), std::string::npos) << lua << "\n" << contents;
}

TEST(Package, InstallPutsTheDissectorWhereWiresharkLooks) {
    const std::string lua = wiresharkLuaDir();
    if (lua.empty()) GTEST_SKIP() << "tshark missing: no Lua plug-in folder to compare with";
    TempDir prefix;
    auto r = run({"/bin/sh", "-c",
                  "exec cmake --install " + sh(VEXO_BUILD_DIR) + " --prefix " + sh(prefix.path())},
                 {}, 60s);
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream installed(prefix.path() + "/" + lua + "/vexocan.lua"),
        source(VEXO_SOURCE_DIR "/tools/wireshark/vexocan.lua");
    ASSERT_TRUE(installed) << prefix.path() + "/" + lua;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}),
              std::string(std::istreambuf_iterator<char>(source), {}));
}

}  // namespace
