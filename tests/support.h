// What the tests share: bit patterns, guard-filled buffers, the built plug-ins, and a check of a
// registration against the call log of the stand-in host.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "refhost/host/host.h"

namespace kov_test {

inline std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}
inline double from_bits(std::uint64_t b) {
    return std::bit_cast<double>(b);
}

// Neither a value a method may write nor a NaN the arithmetic could make.
inline constexpr std::uint64_t guard_bits = 0x5AFE5AFE5AFE5AFEull;
inline constexpr std::int32_t guard_int = 0x5AFE5AFE;
inline constexpr unsigned char guard_byte = 0xA5;

// Output storage of N elements, each holding the guard; `written` says how many a method may
// overwrite, so that everything past them must still hold the guard.
template <class T, std::size_t N>
struct guarded {
    std::array<T, N> cell;

    guarded() {
        if constexpr (std::is_same_v<T, double>) {
            cell.fill(from_bits(guard_bits));
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            cell.fill(guard_int);
        } else {
            cell.fill(guard_byte);
        }
    }
    void* out() { return cell.data(); }

    ::testing::AssertionResult untouched_from(std::size_t first) const {
        for (std::size_t i = first; i < N; ++i) {
            if (std::memcmp(&cell[i], &guarded{}.cell[i], sizeof(T)) != 0) {
                return ::testing::AssertionFailure() << "element " << i << " was overwritten";
            }
        }
        return ::testing::AssertionSuccess();
    }
};

std::filesystem::path plugin_path(const std::string& name);
std::filesystem::path test_plugin_path(const std::string& name);
std::vector<std::filesystem::path> built_plugins();

// refhost run as a user runs it, its standard output and error together.
struct run_result {
    int status = -1;
    std::string out;
};
// `env` is put before the command, as in "VAR=value".
run_result refhost(const std::string& args, const std::string& env = "");
// The same with its standard output alone.
run_result refhost_output(const std::string& args, const std::string& env = "");
// Its standard output into `target` (a shell redirection's target), its standard error read.
run_result refhost_output_to(const std::string& args, const std::string& target);
std::string quoted(const std::filesystem::path& p);

// A component as the host must see it registered.
struct expected_equation {
    bool linear = false;
    std::vector<std::int32_t> pattern;  // nonlinear
    std::vector<double> row;            // linear
};

struct expected_component {
    std::string name;
    std::vector<std::string> inputs;  // element variables, in order
    std::vector<expected_equation> equations;
    std::vector<std::string> params;
    // Equations (by index) whose slot 8 must be one and the same function.
    std::vector<std::size_t> shared_jacobian_values;
};

// The call log of one registration checked call by call: every handle the host returned is
// passed on exactly where it belongs, and the group returned is the one the host created.
void expect_registration(const std::vector<standin::host_call>& log, builder b, group returned,
                         const expected_component& expected);

// Networks that several tests solve.
// A heater whose flow the file leaves open, started at `start`: inlet and outlet temperatures
// are given, and the flow the heater's power needs, 0.5 × 1e5 ÷ (4186 × 8.35), is solved for.
std::string implicit_flow(const std::string& start);
// A heater and a meter on the heater's unknown flow, one block of two equations: the meter's
// power and the heater's fix the flow, Peau = Cp × Gm × Tin + S × Pnp. `started`: from a flow
// of 1 and 300 K, otherwise from zero.
std::string heater_and_meter(bool started);

// The whole of a file, empty where it cannot be read.
std::string read(const std::filesystem::path& path);

// A folder of this test process's own for the files a test writes: test binaries run side by
// side (ctest -j, the hardening runs) never write each other's files.
const std::filesystem::path& scratch();

}  // namespace kov_test
