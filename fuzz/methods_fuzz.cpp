// Arbitrary bit patterns as inputs and parameters of every method of every plug-in. Whatever
// the values, a method writes no more than its slot allows and gives the same bits each call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "refhost/host/describe.h"
#include "refhost/host/host.h"
#include "refhost/host/plugin_files.h"

namespace {

// Members are destroyed in reverse order, so the registration goes first, while the plug-in it
// came from still exists; keep "plugin" declared above "reg".
struct loaded {
    std::unique_ptr<refhost::plugin> plugin;
    std::unique_ptr<refhost::registration> reg;
};

// Filled on the first call and kept for the whole run, so later inputs reuse the same
// registrations.
std::vector<loaded>& plugins() {
    static std::vector<loaded> all = [] {
        std::vector<loaded> v;
        for (const auto& file : refhost::plugins_in(KOV_PLUGIN_DIR)) {
            loaded l;
            l.plugin = std::make_unique<refhost::plugin>(refhost::plugin::load(file));
            l.reg = std::make_unique<refhost::registration>(l.plugin->register_function());
            v.push_back(std::move(l));
        }
        return v;
    }();
    return all;
}

// Takes up to 8 bytes and advances both arguments. A short tail leaves the remaining bytes of the
// double zero, and exhausted data gives +0.0, so short inputs still fill every value.
double take(const std::uint8_t*& data, std::size_t& size) {
    std::uint64_t bits = 0;
    const std::size_t n = size < 8 ? size : 8;
    std::memcpy(&bits, data, n);
    data += n;
    size -= n;
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const loaded& l = plugins()[data[0] % plugins().size()];
    ++data;
    --size;
    const lor_group& g = l.reg->registered();
    std::vector<double> x(g.inputs.size());
    for (double& v : x) v = take(data, size);
    // Methods index this by parameter position, so it must be at least as long as the longest
    // parameter record.
    std::vector<double> params(4);
    for (double& v : params) v = take(data, size);
    for (const auto& eq : g.equations) {
        // Read before the attachments are called, because its length sets the size allowed to the
        // derivative values.
        std::vector<std::int32_t> pattern;
        if (lor_method m = eq->method(SLOT_PATTERN)) refhost::read_index_list(m, pattern);
        for (const auto& a : eq->attachments) {
            std::size_t bytes = 0;
            // One double per input, time included: five named inputs make 6 × 8 = 48 bytes.
            if (a.param) {
                bytes = 8 * x.size();
            } else if (a.slot == SLOT_RESIDUAL) {
                bytes = 8;
            } else if (a.slot == SLOT_VALUES) {
                bytes = 8 * pattern.size();
            } else if (a.slot == SLOT_FLAG) {
                bytes = 1;
            } else {
                // Four bytes per position plus the terminator: a pattern of four takes 20 bytes,
                // an empty list 4.
                bytes =
                    4 * ((eq->is_linear() || a.slot == SLOT_INDEX_LIST ? 0 : pattern.size()) + 1);
            }
            unsigned char first[256], second[256];
            std::memset(first, 0xA5, sizeof first);
            std::memset(second, 0xA5, sizeof second);
            refhost::call(a.method, x.data(), params.data(), first);
            refhost::call(a.method, x.data(), params.data(), second);
            for (std::size_t i = bytes; i < sizeof first; ++i) {
                if (first[i] != 0xA5) std::abort();  // wrote past its output
            }
            // Comparing bytes rather than doubles lets identical NaNs match and tells +0.0 from
            // -0.0.
            if (std::memcmp(first, second, bytes) != 0) std::abort();  // not the same bits twice
        }
    }
    return 0;
}
