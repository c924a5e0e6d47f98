// The install tree works on its own: `cmake --install` into a temporary
// prefix, then the installed vexocan runs the demo (which loads the
// installed plug-in through the installed host library), and an
// application compiles against the installed header alone.
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

TEST(InstallTest, InstalledTreeRunsAndItsHeaderCompiles) {
    TempDir prefix;
    auto r = run({"/bin/sh", "-c",
                  "exec cmake --install '" + std::string(VEXO_BUILD_DIR) + "' --prefix '" + prefix.path() + "'"},
                 {}, 60s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    r = run({"/bin/sh", "-c", "cd '" + prefix.path() + "' && exec ./bin/vexocan demo"}, {}, 20s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("plug-in " + prefix.path() + "/bin/../lib/vexocan/libvexoEthPlugin.so"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("demo finished"), std::string::npos) << r.out;

    const auto app = prefix.write("app.cpp",
                                  "#include <vexohost/host.h>\n"
                                  "int main() { vexohost::Host h; CanMsg m{}; (void)m;\n"
                                  "  return h.load() && VEXO_NOT_CONNECTED == 275 ? 0 : 1; }\n");
    r = run({"/bin/sh", "-c", "exec c++ -std=c++20 -fsyntax-only -I'" + prefix.path() + "/include' '" + app + "'"},
            {}, 60s);
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
