// The install tree works on its own: `cmake --install` into a temporary
// prefix, then the installed vexocan runs the demo (which loads the
// installed plug-in through the installed host library), and an
// application compiles against the installed header alone, found through
// pkg-config and through find_package; the example configuration and the
// man pages are there.
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

// A sanitizer build's libraries need the sanitizer runtime, which a plain
// application lacks: there the application is only compiled, not linked.
bool sanitizedBuild() {
    // CMake's cache stores each entry as NAME:TYPE=VALUE, so matching up to the colon takes the
    // entry whatever its type and passes over longer names that start the same way. An empty
    // value, an absent entry and a cache that cannot be opened all count as a plain build.
    std::ifstream cache(std::string(VEXO_BUILD_DIR) + "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);)
        if (line.rfind("VEXO_SANITIZE:", 0) == 0) return line.substr(line.find('=') + 1) != "";
    return false;
}

// Quotes a path for the `/bin/sh -c` lines below, so that spaces and `$` in it reach the command
// unchanged. The text must hold no single quote of its own, since none is escaped.
std::string sh(const std::string &s) { return "'" + s + "'"; }

// Both the pkg-config and the find_package test build this program. It exits 0 only if `load()`
// succeeds and the constant is 275, so running it checks the library as well as the header. The
// angle-bracket include is found only through the flags or target under test.
const char kApp[] =
    "#include <vexohost/host.h>\n"
    "int main() { vexohost::Host h; CanMsg m{}; (void)m;\n"
    "  return h.load() && VEXO_NOT_CONNECTED == 275 ? 0 : 1; }\n";

// One install serves all tests of this fixture through the static members. The tests only read the
// tree and put their own files into a separate TempDir, so their order does not matter.
class InstalledTree : public ::testing::Test {
  protected:
    // Runs once, before the first test. The outcome is stored instead of asserted here, so that
    // SetUp can report it in each test.
    static void SetUpTestSuite() {
        prefix_ = new TempDir;
        auto r = run({"/bin/sh", "-c",
                      "exec cmake --install " + sh(VEXO_BUILD_DIR) + " --prefix " + sh(prefix_->path())},
                     {}, 60s);
        installed_ = r.code == 0;
        installLog_ = r.out + r.err;
    }
    static void TearDownTestSuite() {
        // The prefix lives on the heap so that it ends with the suite and not at static
        // destruction; `prefix()` may only be called between set-up and this point.
        delete prefix_;
        prefix_ = nullptr;
    }
    // A fatal failure in SetUp keeps googletest from running the test body, so a failed install
    // shows its log and not a string of missing files.
    void SetUp() override { ASSERT_TRUE(installed_) << installLog_; }
    const std::string &prefix() const { return prefix_->path(); }

    static TempDir *prefix_;
    static bool installed_;
    static std::string installLog_;
};
TempDir *InstalledTree::prefix_ = nullptr;
bool InstalledTree::installed_ = false;
std::string InstalledTree::installLog_;

TEST_F(InstalledTree, PkgConfigFindsTheHostLibrary) {
    TempDir work;
    const auto app = work.write("app.cpp", kApp);
    // A shell assignment with a trailing space, put in front of a command. pkg-config searches
    // this directory before its default ones, so a copy installed on the system is not picked up
    // first.
    const std::string env = "PKG_CONFIG_PATH=" + sh(prefix() + "/lib/pkgconfig") + " ";
    auto r = run({"/bin/sh", "-c", env + "exec pkg-config --cflags --libs vexohost"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("-lvexohost"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/include"), std::string::npos) << r.out;
    auto v = run({"/bin/sh", "-c", env + "exec pkg-config --modversion vexohost"});
    // The version is spelled out, with the newline pkg-config prints, and has to change together
    // with the project's.
    EXPECT_EQ(v.out, "2.4.2\n");
    // The command substitution stays unquoted so that the shell splits its output into separate
    // arguments. It comes after the source file on the compile lines because a linker may drop a
    // library named before the object that needs it.
    const std::string flags = "$(" + env + "pkg-config --cflags --libs vexohost)";
    if (sanitizedBuild()) {
        r = run({"/bin/sh", "-c", "exec c++ -std=c++20 -fsyntax-only " + sh(app) + " " + flags}, {}, 60s);
        EXPECT_EQ(r.code, 0) << r.err;
        return;
    }
    r = run({"/bin/sh", "-c",
             "exec c++ -std=c++20 -o " + sh(work.file("app")) + " " + sh(app) + " " + flags},
            {}, 60s);
    ASSERT_EQ(r.code, 0) << r.err;
    // The installed library finds the installed plug-in.
    r = run({work.file("app")}, {"LD_LIBRARY_PATH=" + prefix() + "/lib"});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(InstalledTree, FindPackageGivesAnImportedTarget) {
    TempDir work;
    work.write("app.cpp", kApp);
    // The include directory is printed while configuring, so it can be checked from cmake's output
    // even where nothing is built afterwards.
    work.write("CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.20)\n"
               "project(app CXX)\n"
               "set(CMAKE_CXX_STANDARD 20)\n"
               "find_package(vexohost 2.4 REQUIRED)\n"
               "get_target_property(inc vexohost::vexohost INTERFACE_INCLUDE_DIRECTORIES)\n"
               "message(STATUS \"vexohost include: ${inc}\")\n"
               "add_executable(app app.cpp)\n"
               "target_link_libraries(app PRIVATE vexohost::vexohost)\n");
    auto r = run({"/bin/sh", "-c",
                  "exec cmake -S " + sh(work.path()) + " -B " + sh(work.file("b")) +
                      " -DCMAKE_PREFIX_PATH=" + sh(prefix())},
                 {}, 60s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("vexohost include: " + prefix() + "/include"), std::string::npos) << r.out;
    // Configuring has already resolved the package and its target by now; only the build, which
    // would link, is left out.
    if (sanitizedBuild()) return;
    r = run({"/bin/sh", "-c", "exec cmake --build " + sh(work.file("b"))}, {}, 60s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Unlike the pkg-config test this needs no LD_LIBRARY_PATH: CMake writes the directory of a
    // linked shared library into the run path of programs in the build tree.
    r = run({work.file("b/app")});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(InstalledTree, ExampleConfigurationAndManPages) {
    const std::string example = prefix() + "/share/doc/vexocan/examples/vexocan.conf";
    std::ifstream installed(example), source(VEXO_SOURCE_DIR "/examples/vexocan.conf");
    ASSERT_TRUE(installed) << example;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}),
              std::string(std::istreambuf_iterator<char>(source), {}));
    if (access("/usr/bin/help2man", X_OK) != 0) GTEST_SKIP() << "help2man missing: no man pages built";
    for (const char *page : {"vexocan", "vexocan-dump", "vexocan-send", "vexocan-gen", "vexocan-replay",
                             "vexocan-status", "vexocan-baud", "vexocan-gwsim", "vexocan-demo", "vexocan-bridge"}) {
        const std::string path = prefix() + "/share/man/man1/" + page + ".1";
        std::ifstream in(path);
        ASSERT_TRUE(in) << path;
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find(".TH " + [&] {
                      std::string up = page;
                      for (auto &c : up) c = char(std::toupper(c));
                      return up;
                  }()),
                  std::string::npos)
            << path;
    }
    // The dump's page carries its --help text.
    std::ifstream dump(prefix() + "/share/man/man1/vexocan-dump.1");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(dump), {}).find("log\\-file"), std::string::npos);
}

// The README's C++ example, as it stands there, builds against the
// installed tree and ends: it reads on a second handle what the first one
// wrote, within its receive time-out.
TEST_F(InstalledTree, ReadmeExampleEnds) {
    std::ifstream readme(VEXO_SOURCE_DIR "/README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)), {});
    const size_t section = text.find("## Using the library from an application");
    ASSERT_NE(section, std::string::npos);
    // Searching from the section heading passes over any C++ block earlier in the README.
    const size_t start = text.find("```cpp\n", section);
    ASSERT_NE(start, std::string::npos);
    // The opening fence with its newline is 7 characters. The search starts behind it, or it would
    // find the opening fence again. With start 100 and end 400 the code is the 293 characters from
    // 107.
    const size_t end = text.find("```", start + 7);
    ASSERT_NE(end, std::string::npos);
    TempDir work;
    const auto app = work.write("app.cpp", text.substr(start + 7, end - start - 7));
    const std::string flags = "-I" + sh(prefix() + "/include") + " -L" + sh(prefix() + "/lib") + " -lvexohost";
    if (sanitizedBuild()) {
        auto r = run({"/bin/sh", "-c", "exec c++ -std=c++20 -fsyntax-only " + sh(app) + " " + flags}, {}, 60s);
        EXPECT_EQ(r.code, 0) << r.err;
        return;
    }
    auto r = run({"/bin/sh", "-c", "exec c++ -std=c++20 -o " + sh(work.file("app")) + " " + sh(app) + " " + flags},
                 {}, 60s);
    ASSERT_EQ(r.code, 0) << r.err;
    gwsim::Gateway gw;
    ASSERT_TRUE(gw.start());
    const auto config = work.write("vexocan.conf", configText({gw.port()}));
    r = run({work.file("app")}, {"LD_LIBRARY_PATH=" + prefix() + "/lib", "VEXOCAN_CONFIG=" + config}, 20s);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The whole output is compared, so a change to what the README example prints has to be made
    // here too.
    EXPECT_EQ(r.out, "read 1, the first 123\nsuccess (0)\n");
}

TEST(InstallTest, InstalledTreeRunsAndItsHeaderCompiles) {
    // This test installs into a prefix of its own, since it also writes app.cpp there.
    TempDir prefix;
    auto r = run({"/bin/sh", "-c",
                  "exec cmake --install '" + std::string(VEXO_BUILD_DIR) + "' --prefix '" + prefix.path() + "'"},
                 {}, 60s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    r = run({"/bin/sh", "-c", "cd '" + prefix.path() + "' && exec ./bin/vexocan demo"}, {}, 20s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The path is expected with its `/bin/../lib` part unresolved, as reached from the directory
    // of the program that was started.
    EXPECT_NE(r.out.find("plug-in " + prefix.path() + "/bin/../lib/vexocan/libvexoEthPlugin.so"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("demo finished"), std::string::npos) << r.out;

    const auto app = prefix.write("app.cpp",
                                  "#include <vexohost/host.h>\n"
                                  "int main() { vexohost::Host h; CanMsg m{}; (void)m;\n"
                                  "  return h.load() && VEXO_NOT_CONNECTED == 275 ? 0 : 1; }\n");
    // Only an include path is given and nothing is linked, so the header must compile without help
    // from any library or other flag.
    r = run({"/bin/sh", "-c", "exec c++ -std=c++20 -fsyntax-only -I'" + prefix.path() + "/include' '" + app + "'"},
            {}, 60s);
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
