// The parameter record: looked up once, in record order, copied bit for bit, released alone.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "host/vanta_base_util.h"
#include "refhost/vanta_base_util/allocator.h"
#include "tests/support.h"

namespace kov_test {
namespace {

class ParamRecord : public ::testing::Test {
  protected:
    void SetUp() override { standin::fail_allocations(0); }
    void TearDown() override { standin::fail_allocations(0); }

    std::vector<standin::host_call> setup_log(refhost::parameters& values, const double** out) {
        standin::start_call_log();
        void* record = reg.registered().setup(values.handle());
        auto log = standin::stop_call_log();
        *out = static_cast<const double*>(record);
        return log;
    }

    const refhost::plugin probe = refhost::plugin::load(test_plugin_path("param_probe"));
    const refhost::registration reg{probe.register_function()};
};

TEST_F(ParamRecord, LooksEachNameUpOnceInRecordOrderAfterTheAllocation) {
    refhost::parameters values;
    // Names the component does not know are never asked for; order in the host is irrelevant.
    values.set("gamma", 3.0).set("unrelated", 9.0).set("alpha", 1.0).set("beta", 2.0);
    const double* record = nullptr;
    const auto log = setup_log(values, &record);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].op, "kel_calloc");
    EXPECT_EQ(log[0].args, (std::vector<std::uintptr_t>{1, 24}));
    const char* names[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log[1 + i].op, "lor_eqn_get_parameter");
        EXPECT_EQ(log[1 + i].name, names[i]);
        EXPECT_EQ(log[1 + i].args[0], reinterpret_cast<std::uintptr_t>(values.handle()));
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(bits(record[0]), bits(1.0));
    EXPECT_EQ(bits(record[1]), bits(2.0));
    EXPECT_EQ(bits(record[2]), bits(3.0));
    standin::start_call_log();
    reg.registered().cleanup(const_cast<double*>(record));
    const auto cleanup = standin::stop_call_log();
    ASSERT_EQ(cleanup.size(), 1u) << "cleanup_params calls kel_free alone";
    EXPECT_EQ(cleanup[0].op, "kel_free");
    EXPECT_EQ(cleanup[0].args[0], reinterpret_cast<std::uintptr_t>(record));
}

TEST_F(ParamRecord, CopiesValuesBitForBitAndLeavesAbsentOnesPositiveZero) {
    struct row {
        const char* what;
        std::uint64_t value;
    } rows[] = {
        {"negative zero", 0x8000000000000000ull},
        {"signalling NaN with payload", 0x7FF4000000000123ull},
        {"quiet NaN with sign and payload", 0xFFF800000000BEEFull},
        {"smallest subnormal", 0x0000000000000001ull},
        {"negative infinity", 0xFFF0000000000000ull},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        refhost::parameters values;
        values.set("beta", from_bits(r.value));
        const refhost::param_record record(reg.registered(), values);
        ASSERT_NE(record.values(), nullptr);
        EXPECT_EQ(bits(record.values()[0]), 0u) << "absent: +0.0";
        EXPECT_EQ(bits(record.values()[1]), r.value);
        EXPECT_EQ(bits(record.values()[2]), 0u) << "absent: +0.0";
    }
}

TEST_F(ParamRecord, EachSetupMakesAnIndependentRecord) {
    const auto before = standin::allocations().live;
    refhost::parameters one, two;
    one.set("alpha", 1.0);
    two.set("alpha", 2.0);
    auto first = std::make_unique<refhost::param_record>(reg.registered(), one);
    const refhost::param_record second(reg.registered(), two);
    ASSERT_NE(first->values(), second.values());
    EXPECT_EQ(standin::allocations().live, before + 2);
    first.reset();
    EXPECT_EQ(second.values()[0], 2.0) << "releasing one record leaves the other intact";
    EXPECT_EQ(standin::allocations().live, before + 1);
    // The values are those of the moment of setup.
    two.set("alpha", 5.0);
    EXPECT_EQ(second.values()[0], 2.0);
}

TEST_F(ParamRecord, NoStorageMeansNoRecordAndNoLookup) {
    standin::fail_allocations(1);
    refhost::parameters values;
    values.set("alpha", 1.0);
    const double* record = reinterpret_cast<const double*>(1);
    const auto log = setup_log(values, &record);
    EXPECT_EQ(record, nullptr);
    ASSERT_EQ(log.size(), 1u) << "nothing is looked up without storage";
    EXPECT_EQ(log[0].op, "kel_calloc");
    EXPECT_EQ(log[0].result, 0u);
}

TEST_F(ParamRecord, MethodsReadTheRecordThroughTheEvalRecord) {
    refhost::parameters values;
    values.set("alpha", 3.0).set("beta", 0.5);
    const refhost::param_record record(reg.registered(), values);
    const double inputs[] = {0.0, 2.0};
    guarded<double, 3> out;
    refhost::call(reg.registered().equations[0]->method(SLOT_RESIDUAL), inputs, record.values(),
                  out.out());
    EXPECT_EQ(out.cell[0], 6.5);
    EXPECT_TRUE(out.untouched_from(1));
}

// The host's allocator keeps count of every block it gives out and takes back, and counts a
// block it never gave, or gave and took back, as a bad free instead of freeing it.
TEST(Allocator, KeepsCountOfEveryBlockGivenAndTakenBack) {
    standin::fail_allocations(0);
    const auto before = standin::allocations();
    std::vector<void*> blocks;
    for (int k = 0; k < 5000; ++k) blocks.push_back(kel_calloc(1, 8 + k % 64));
    EXPECT_EQ(standin::allocations().live, before.live + 5000);
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
    double not_given = 0.0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        kel_free(blocks[k]);
        if (k % 1000 == 0) {
            kel_free(blocks[k]);  // again
            kel_free(&not_given);
        }
    }
    const auto after = standin::allocations();
    EXPECT_EQ(after.live, before.live);
    EXPECT_EQ(after.total, before.total + 5000);
    EXPECT_EQ(after.bad_frees, before.bad_frees + 10);
}

// An address inside a block it gave, at any offset, is not a block it gave: counted, and the
// block left live and whole.
TEST(Allocator, CountsAFreeInsideABlockAsBad) {
    standin::fail_allocations(0);
    auto* block = static_cast<unsigned char*>(kel_calloc(1, 64));
    ASSERT_NE(block, nullptr);
    block[63] = 0xab;
    const auto before = standin::allocations();
    for (const std::size_t offset : {1u, 7u, 8u, 16u, 63u, 64u, 4096u}) kel_free(block + offset);
    const auto after = standin::allocations();
    EXPECT_EQ(after.bad_frees, before.bad_frees + 7);
    EXPECT_EQ(after.live, before.live);
    EXPECT_EQ(block[63], 0xab);
    kel_free(block);
    EXPECT_EQ(standin::allocations().live, before.live - 1);
}

// Blocks made and freed on many threads at once, as a sweep's points make and free records:
// every one counted, none lost.
TEST(Allocator, KeepsCountAcrossThreads) {
    standin::fail_allocations(0);
    const auto before = standin::allocations();
    constexpr int threads = 8, blocks = 4000;
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
        team.emplace_back([t] {
            std::vector<void*> made;
            for (int k = 0; k < blocks; ++k) {
                made.push_back(kel_calloc(1, 8 + (k + t) % 40));
                if (k % 3 == 0) {
                    kel_free(made.back());
                    made.pop_back();
                }
            }
            for (void* b : made) kel_free(b);
        });
    }
    for (auto& t : team) t.join();
    const auto after = standin::allocations();
    EXPECT_EQ(after.live, before.live);
    EXPECT_EQ(after.total, before.total + threads * blocks);
    EXPECT_EQ(after.bad_frees, before.bad_frees);
}

// A host may free a block from a static destructor that runs after every one of the stand-in's:
// here records made before the allocator was first used, and so destroyed after it, as the
// benchmark binary's kept records were. The child is a fresh process (threadsafe style), so
// that the allocator is first used in it.
TEST(Allocator, OutlivesTheHostsStaticDestructors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct kept {
                std::vector<void*> blocks;
                ~kept() {
                    for (void* b : blocks) kel_free(b);
                }
            };
            static kept k;
            for (int i = 0; i < 100000; ++i) k.blocks.push_back(kel_calloc(1, 8));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kov_test
