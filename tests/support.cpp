/*
 * Supports the tests in three ways: it runs the refhost program through a shell and captures its
 * output and exit status, it checks a recorded log of host calls against the registration a
 * component should have made, and it supplies network texts and a scratch folder. The run helpers
 * differ only in the redirection they put at the end of one shared command line. The log check
 * reads calls strictly in order, feeding results of earlier calls into the arguments expected of
 * later ones, and then compares the function addresses it collected.
 */
#include "tests/support.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "refhost/host/plugin_files.h"

namespace kov_test {

std::filesystem::path plugin_path(const std::string& name) {
    return std::filesystem::path(KOV_PLUGIN_DIR) / (name + KOV_PLUGIN_SUFFIX);
}

std::filesystem::path test_plugin_path(const std::string& name) {
    return std::filesystem::path(KOV_TEST_PLUGIN_DIR) / (name + KOV_PLUGIN_SUFFIX);
}

std::vector<std::filesystem::path> built_plugins() {
    return refhost::plugins_in(KOV_PLUGIN_DIR);
}

namespace {

// `redirect` ends the command line: where standard error (and output) go.
run_result run_refhost(const std::string& args, const std::string& env,
                       const std::string& redirect) {
#ifdef _WIN32
    // cmd.exe: a setting with set, and the whole line in one more pair of quotes, which cmd
    // takes off again.
    const std::string command = "\"" + (env.empty() ? "" : "set " + env + "&& ") +
                                quoted(KOV_REFHOST) + " " + args + " " + redirect + "\"";
#else
    // The shell applies assignments such as NAME=value in front of a command to that command
    // alone. Only the program path is quoted here, so env, args and redirect reach the shell as
    // written, and a caller must quote any spaces in them.
    const std::string command = env + " " + quoted(KOV_REFHOST) + " " + args + " " + redirect;
#endif
    run_result r;
#ifdef _WIN32
    FILE* pipe = ::_popen(command.c_str(), "r");
#else
    FILE* pipe = ::popen(command.c_str(), "r");
#endif
    // If no shell could be started, the result goes back as constructed, with nothing captured.
    if (pipe == nullptr) return r;
    char buf[4096];
    // Reads to end of file before closing, since a child with more output than the pipe holds
    // would otherwise not get to finish writing. Appending by count keeps zero bytes in the
    // output.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
#ifdef _WIN32
    r.status = ::_pclose(pipe);
#else
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code, so the code has to be extracted. A shell ended
    // by a signal, or a failed pclose, yields -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return r;
}

}  // namespace

run_result refhost(const std::string& args, const std::string& env) {
    return run_refhost(args, env, "2>&1");
}

run_result refhost_output(const std::string& args, const std::string& env) {
#ifdef _WIN32
    return run_refhost(args, env, "2>NUL");
#else
    return run_refhost(args, env, "2>/dev/null");
#endif
}

run_result refhost_output_to(const std::string& args, const std::string& target) {
    // Redirections apply left to right: standard error is first pointed at the pipe, then standard
    // output alone moves to target. The result therefore captures standard error only; the reverse
    // order would send both to target. The target is not quoted here.
    return run_refhost(args, "", "2>&1 >" + target);
}

// For the shell that popen starts: single quotes, with each quote inside closed and escaped;
// on Windows, cmd.exe's double quotes.
std::string quoted(const std::filesystem::path& p) {
#ifdef _WIN32
    return "\"" + std::filesystem::path(p).make_preferred().string() + "\"";
#else
    std::string out = "'";
    // A path such as it's becomes 'it'\''s': close the quote, add an escaped quote, open again.
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
#endif
}

namespace {

using arg = std::optional<std::uintptr_t>;
constexpr arg any = std::nullopt;

std::uintptr_t word(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Walks the log in order; each step checks one call and hands it back.
class log_reader {
  public:
    explicit log_reader(const std::vector<standin::host_call>& log) : log_(log) {}

    // Mismatches are recorded without stopping the test, and the position still advances, so later
    // steps stay aligned with the log. An expected argument left empty matches whatever was
    // logged; an omitted name requires the logged name to be empty.
    standin::host_call next(const std::string& op, const std::vector<arg>& args,
                            const std::string& name = "") {
        if (at_ >= log_.size()) {
            ADD_FAILURE() << "call " << at_ << ": expected " << op << ", the log has ended";
            return {};
        }
        const auto& c = log_[at_];
        EXPECT_EQ(c.op, op) << "call " << at_;
        EXPECT_EQ(c.name, name) << "call " << at_ << ": " << standin::describe(c);
        EXPECT_EQ(c.args.size(), args.size()) << "call " << at_ << ": " << standin::describe(c);
        // The shorter length bounds the loop, so a wrong argument count is reported above without
        // reading past either list.
        for (std::size_t i = 0; i < std::min(c.args.size(), args.size()); ++i) {
            if (args[i]) {
                EXPECT_EQ(c.args[i], *args[i])
                    << "call " << at_ << " argument " << i << ": " << standin::describe(c);
            }
        }
        ++at_;
        return c;
    }

    std::size_t done() const { return at_; }

  private:
    // Held by reference, so the log must outlive the reader.
    const std::vector<standin::host_call>& log_;
    std::size_t at_ = 0;
};

lor_method method_at(std::uintptr_t w) {
    return reinterpret_cast<lor_method>(w);
}

// Calls the logged function with a null first argument, which suits only methods that don't read
// it. For a pattern {0, 2} the cells must hold 0, 2, INDEX_LIST_END, with everything from cell 3
// on untouched.
void expect_pattern(std::uintptr_t fn, const std::vector<std::int32_t>& pattern) {
    guarded<std::int32_t, 16> out;
    method_at(fn)(nullptr, out.out());
    for (std::size_t i = 0; i < pattern.size(); ++i) EXPECT_EQ(out.cell[i], pattern[i]) << i;
    EXPECT_EQ(out.cell[pattern.size()], INDEX_LIST_END);
    EXPECT_TRUE(out.untouched_from(pattern.size() + 1));
}

// Unlike an index list, a row has no end marker, so the cells must be untouched straight after the
// last coefficient.
void expect_row(std::uintptr_t fn, const std::vector<double>& row) {
    guarded<double, 16> out;
    method_at(fn)(nullptr, out.out());
    for (std::size_t i = 0; i < row.size(); ++i) {
        EXPECT_EQ(bits(out.cell[i]), bits(row[i])) << "coefficient " << i;
    }
    EXPECT_TRUE(out.untouched_from(row.size()));
}

}  // namespace

void expect_registration(const std::vector<standin::host_call>& log, builder b, group returned,
                         const expected_component& expected) {
    SCOPED_TRACE(expected.name);
    log_reader r(log);
    const std::uintptr_t bw = word(b);
    const std::uintptr_t g = r.next("lor_builder_add_group", {bw}).result;
    EXPECT_EQ(word(returned), g) << "register_component returns the group it added";
    const std::uintptr_t time = r.next("lor_builder_get_time", {bw}).result;
    r.next("lor_eqn_group_add_input", {g, time});
    // Each handle is fetched just before it is added.
    for (const auto& name : expected.inputs) {
        const auto h = r.next("lor_builder_get_element_variable", {bw, any, 0}, name).result;
        r.next("lor_eqn_group_add_input", {g, h});
    }

    // Function addresses gathered by role while walking the log; the checks after the walk need
    // them complete.
    std::set<std::uintptr_t> empty, flag, own;
    std::vector<std::uintptr_t> values;
    // A function that belongs to one equation is not found anywhere else.
    auto owned = [&](std::uintptr_t fn, const char* what) {
        // insert reports false when an earlier slot already used this address.
        EXPECT_TRUE(own.insert(fn).second) << what << " is shared with another slot";
    };
    for (const auto& eq : expected.equations) {
        const auto e = r.next("lor_eqn_group_add_equation", {g}).result;
        if (eq.linear) {
            const auto coefficients = r.next("lor_eqn_set_param_method", {e, 0, any}).args[2];
            owned(coefficients, "coefficients");
            expect_row(coefficients, eq.row);
            empty.insert(r.next("lor_eqn_set_method", {e, 1, any}).args[2]);
            empty.insert(r.next("lor_eqn_set_method", {e, 7, any}).args[2]);
        } else {
            empty.insert(r.next("lor_eqn_set_method", {e, 1, any}).args[2]);
            owned(r.next("lor_eqn_set_method", {e, 3, any}).args[2], "residual");
            flag.insert(r.next("lor_eqn_set_method", {e, 4, any}).args[2]);
            const auto pattern = r.next("lor_eqn_set_method", {e, 7, any}).args[2];
            owned(pattern, "jacobian_pattern");
            expect_pattern(pattern, eq.pattern);
            // Kept in a list rather than a set because position matters: indices count nonlinear
            // equations only, in log order.
            values.push_back(r.next("lor_eqn_set_method", {e, 8, any}).args[2]);
        }
    }
    if (!expected.params.empty()) r.next("lor_eqn_group_set_setup_cleanup_fcn", {g, any, any});
    EXPECT_EQ(r.done(), log.size()) << "calls after the last expected one";

    // Exactly one address also means that at least one equation is expected. The flag set may be
    // empty, as it is when all equations are linear.
    EXPECT_EQ(empty.size(), 1u) << "one empty_index_list serves every empty list";
    EXPECT_LE(flag.size(), 1u) << "one flag_true serves every nonlinear equation";
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = i + 1; j < values.size(); ++j) {
            // Two slots must have the same function when both indices are listed, and different
            // ones otherwise. With {0, 2} listed out of three, 0 and 2 must match while 1 differs
            // from both.
            const bool shared = std::count(expected.shared_jacobian_values.begin(),
                                           expected.shared_jacobian_values.end(), i) &&
                                std::count(expected.shared_jacobian_values.begin(),
                                           expected.shared_jacobian_values.end(), j);
            EXPECT_EQ(values[i] == values[j], shared) << "jacobian_values of " << i << ", " << j;
        }
    }
    for (std::uintptr_t v : values) {
        EXPECT_FALSE(own.count(v) || empty.count(v) || flag.count(v));
    }
    for (std::uintptr_t f : flag) EXPECT_FALSE(empty.count(f) || own.count(f));
    for (std::uintptr_t f : empty) EXPECT_FALSE(own.count(f));
}

// The start text is pasted in unchanged as the value of Gm, so "1.0" ends the network with start =
// { Gm = 1.0 }.
std::string implicit_flow(const std::string& start) {
    return R"(
[nodes.outlet]
fixed = 301.5
[components.source]
type = "temperature_source"
ports = { H = "inlet" }
fixed = { Tin = 293.15, Gm = 0.0 }
[components.heater]
type = "controlled_flow_heater"
ports = { A = "inlet", B = "outlet" }
parameters = { Pnp = 100000.0, Cp = 4186.0, Tini = 293.15 }
fixed = { S = 0.5 }
start = { Gm = )" +
           start + " }\n";
}

std::string heater_and_meter(bool started) {
    const std::string network = R"(
[nodes.inlet]
fixed = 293.15
[components.heater]
type = "controlled_flow_heater"
ports = { A = "inlet", B = "n" }
parameters = { Pnp = 1e5, Cp = 4186.0, Tini = 293.15 }
fixed = { S = 0.5 }
[components.meter]
type = "flow_power_sensor"
ports = { M = "n" }
parameters = { Cp = 4186.0, Tini = 293.15 }
fixed = { Peau = 2.5e6 }
links = { Gm = "heater.Gm" }
)";
    // The extra tables can simply be appended because the base text ends in a newline and defines
    // neither a start for the heater nor a table for node n.
    return started ? network + "[components.heater.start]\nGm = 1.0\n[nodes.n]\nstart = 300.0\n"
                   : network;
}

// Binary mode keeps line endings as they are on disk. A file that can't be opened reads as an
// empty string.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::filesystem::path& scratch() {
    // Made on first use and taken away when the process ends.
    struct folder {
        std::filesystem::path path;
        folder()
            : path(std::filesystem::path(::testing::TempDir()) /
                   ("kov_tests." + std::to_string(std::random_device{}()))) {
            std::filesystem::create_directories(path);
        }
        ~folder() {
            // With an error code, remove_all reports a failed deletion there instead of throwing a
            // filesystem error out of the destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    // A local static is constructed once, even with several threads calling, and destroyed on
    // normal exit; a process that aborts leaves the folder behind.
    static const folder f;
    return f.path;
}

}  // namespace kov_test
