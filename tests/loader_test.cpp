// What a host gets from a file that is not a plug-in: a message naming the file and the fault.
#include <fstream>

#include "refhost/error.h"
#include "tests/support.h"

namespace kov_test {
namespace {

// Turns the outcome of loading a path into text, so that one table can check each refusal by
// looking for the path and the reason in the message. A file that loads yields "(loaded)", which
// contains neither. Other exception types pass through and fail the test.
std::string load_message(const std::filesystem::path& path) {
    try {
        refhost::plugin::load(path);
    } catch (const refhost::load_error& e) {
        return e.what();
    }
    return "(loaded)";
}

TEST(Loader, RefusesWhatIsNotAPlugin) {
    const auto dir = scratch() / "loader_test";
    std::filesystem::create_directories(dir);
    const auto text = dir / "text.so";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(text.string()) << "not a shared library\n";
    struct row {
        std::filesystem::path path;
        const char* why;
    } rows[] = {
        {dir / "missing.so", "no such file"},
        {dir, "not a regular file"},
        {text, "cannot be loaded as a plug-in"},
        {test_plugin_path("no_entry"), "no kovFunction"},
    };
    for (const auto& r : rows) {
        const std::string message = load_message(r.path);
        EXPECT_NE(message.find(r.path.string()), std::string::npos) << message;
        EXPECT_NE(message.find(r.why), std::string::npos) << message;
    }
}

TEST(Loader, LoadsARelativePathAsThatFile) {
    const auto p =
        refhost::plugin::load(std::filesystem::relative(plugin_path("temperature_source")));
    EXPECT_EQ(p.name(), "temperature_source");
    EXPECT_NE(p.register_function(), nullptr);
}

}  // namespace
}  // namespace kov_test
