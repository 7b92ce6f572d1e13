// The entry point and the guarded divisor, which every plug-in shares.
#include <cmath>
#include <limits>

#include "frame/frame.h"
#include "tests/support.h"

namespace kov_test {
namespace {

std::vector<std::filesystem::path> every_plugin() {
    auto all = built_plugins();
    all.push_back(test_plugin_path("param_probe"));
    return all;
}

TEST(Entry, WritesOnlyTheThirdMemberAndCallsNothing) {
    for (const auto& path : every_plugin()) {
        SCOPED_TRACE(path.string());
        const auto p = refhost::plugin::load(path);
        // A host record may be longer than the plug-in knows; every member but the third
        // keeps its sentinel.
        std::array<std::uintptr_t, 8> record;
        for (std::size_t i = 0; i < record.size(); ++i) record[i] = 0xC0FFEE00 + i;
        standin::start_call_log();
        p.entry()(reinterpret_cast<entry_record*>(record.data()));
        EXPECT_TRUE(standin::stop_call_log().empty()) << "kovFunction calls into the host";
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (i != 2) {
                EXPECT_EQ(record[i], 0xC0FFEE00 + i) << "member " << i;
            }
        }
        EXPECT_NE(record[2], 0xC0FFEE02u);
        // Called again, it stores the same address.
        const std::uintptr_t first = record[2];
        p.entry()(reinterpret_cast<entry_record*>(record.data()));
        EXPECT_EQ(record[2], first);
    }
}

// The divisor a plug-in divides by, and what 5 divided by it gives: both zeros become the
// positive floor 1e-16 (0x3C9CD2B297D889BC), so the quotient keeps the dividend's sign;
// everything else passes unchanged.
TEST(SafeDivisor, ReplacesOnlyWhatComparesEqualToZero) {
    const double min_subnormal = std::numeric_limits<double>::denorm_min();
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint64_t nan_payload = 0x7FF8000000000123ull;
    struct row {
        double d;
        std::uint64_t want;
        std::uint64_t five_over;
    } rows[] = {
        {+0.0, 0x3C9CD2B297D889BCull, bits(5e16)},
        {-0.0, 0x3C9CD2B297D889BCull, bits(5e16)},  // not −5e16: the floor is positive
        {from_bits(nan_payload), nan_payload, nan_payload},
        {min_subnormal, bits(min_subnormal), bits(inf)},
        {1e-300, bits(1e-300), bits(5.0 / 1e-300)},
        {-1e-300, bits(-1e-300), bits(5.0 / -1e-300)},
        {1e-17, bits(1e-17), bits(5.0 / 1e-17)},  // below the floor, yet not zero: passes
        {inf, bits(inf), bits(0.0)},
        {-inf, bits(-inf), bits(-0.0)},
        {-2.5, bits(-2.5), bits(-2.0)},
    };
    EXPECT_EQ(bits(frame::DIVISOR_FLOOR), 0x3C9CD2B297D889BCull);
    for (const auto& r : rows) {
        EXPECT_EQ(bits(frame::safe_divisor(r.d)), r.want) << std::hexfloat << r.d;
        EXPECT_EQ(bits(5.0 / frame::safe_divisor(r.d)), r.five_over) << std::hexfloat << r.d;
    }
}

}  // namespace
}  // namespace kov_test
