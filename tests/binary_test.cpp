// What the loader sees of each plug-in: one export, the host's libraries as far as the
// component uses them, and nothing that runs or is written when it is loaded.
#include <algorithm>
#include <fstream>

#include "refhost/error.h"
#include "refhost/host/binary.h"
#include "refhost/host/describe.h"
#include "tests/components.h"
#include "tests/support.h"

namespace kov_test {
namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Binary, EveryDeliverableIsBuilt) {
    std::vector<std::string> names;
    for (const auto& p : built_plugins()) names.push_back(p.stem().string());
    for (const auto& c : deliverables()) EXPECT_TRUE(has(names, c.name)) << c.name;
    // A component built in the tree but not described to the tests is named, with where to
    // describe it.
    for (const auto& name : names) {
        const bool described =
            std::any_of(deliverables().begin(), deliverables().end(),
                        [&](const expected_component& c) { return c.name == name; });
        EXPECT_TRUE(described) << name
                               << " is built but has no row in deliverables() in "
                                  "tests/components.cpp: add its inputs, equations and parameters "
                                  "there (docs/new-component.md)";
    }
}

TEST(Binary, ExportsKovFunctionAloneAndDependsOnTheHostOnly) {
    auto plugins = built_plugins();
    plugins.push_back(test_plugin_path("param_probe"));
    for (const auto& path : plugins) {
        SCOPED_TRACE(path.string());
        const auto info = refhost::read_binary(path);
        EXPECT_EQ(info.exports, std::vector<std::string>{"kovFunction"});
#ifdef KOV_INSTRUMENTED
        // A sanitizer or coverage build adds its runtime's libraries, data and initialisers.
        continue;
#endif
        const bool with_params = refhost::describe(refhost::plugin::load(path)).has_setup;
#ifdef _WIN32
        const std::string lor = "lor_api.dll", vanta = "vanta_base_util.dll", libc = "msvcrt.dll";
#else
        const std::string lor = "liblor_api.so", vanta = "libvanta_base_util.so",
                          libc = "libc.so.6";
#endif
        EXPECT_TRUE(has(info.needed, lor));
        EXPECT_EQ(has(info.needed, vanta), with_params);
        for (const auto& lib : info.needed) {
            EXPECT_TRUE(lib == lor || lib == vanta || lib == libc) << "depends on " << lib;
        }
        for (const char* section : {".CRT", ".tls", ".data", ".bss", ".init_array", ".fini_array",
                                    ".init", ".fini", ".ctors", ".dtors", ".tbss", ".tdata"}) {
            EXPECT_FALSE(has(info.sections, section)) << "has " << section;
        }
    }
}

#ifndef _WIN32
// Every binary of the build finds the stand-in host relative to itself: an absolute build folder
// would break an installed tree, and an empty or relative entry names the working folder, from
// which any file of the right name would be loaded and run.
TEST(Binary, RunPathsAreRelativeToTheBinaryAlone) {
    const auto build = std::filesystem::path(KOV_PLUGIN_DIR).parent_path();
    std::size_t read = 0;
    for (const char* folder : {"bin", "lib", "plugins", "tests/plugins"}) {
        for (const auto& entry : std::filesystem::directory_iterator(build / folder)) {
            if (!entry.is_regular_file()) continue;
            char magic[4] = {};
            std::ifstream(entry.path(), std::ios::binary).read(magic, 4);
            if (std::string(magic, 4) !=
                "\x7f"
                "ELF")
                continue;
            const auto info = refhost::read_binary(entry.path());
            ++read;
            for (const auto& dir : info.runpath) {
                EXPECT_EQ(dir.rfind("$ORIGIN", 0), 0u)
                    << entry.path() << " looks for libraries in \"" << dir << "\"";
            }
        }
    }
    EXPECT_GT(read, 10u);
}

TEST(Binary, RefhostLoadsNothingFromTheWorkingFolder) {
    // A look-alike of every library refhost needs, where a working-folder entry would find it.
    const auto dir = scratch() / "planted";
    std::filesystem::create_directories(dir);
    const auto info = refhost::read_binary(KOV_REFHOST);
    ASSERT_FALSE(info.needed.empty());
    for (const auto& lib : info.needed) std::ofstream(dir / lib) << "not a library";
    const run_result r = refhost("--version", "cd " + quoted(dir) + " &&");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("refhost "), std::string::npos) << r.out;
}
#endif

TEST(Binary, UnreadableFilesAreLoadErrors) {
    const auto dir = scratch();
    const auto empty = dir / "empty.so", text = dir / "text.so";
    { std::ofstream(empty.string()); }
    {
        std::ofstream(text.string()) << "\x7f"
                                        "ELF but nothing more";
    }
    for (const auto& path : {empty, text, dir / "missing.so"}) {
        EXPECT_THROW(refhost::read_binary(path), refhost::load_error) << path;
    }
}

}  // namespace
}  // namespace kov_test
