// write-bounds: each method writes what its slot says and nothing past it, never the inputs or
// the parameter record.
#include "refhost/check/context.h"

namespace refhost::checking {
namespace {

// Calls the equations' attached methods at one drawn point and holds what each wrote against the
// size its slot allows. The function expected turns a slot into a byte count and a count of
// doubles, and check_write_bounds sizes a separate storage from them for each call. The input
// vector and the parameter record are shared by those calls, so their bits are saved beforehand
// and compared once, after the last call.
struct expectation {
    std::size_t bytes;    // what the method must write
    std::size_t doubles;  // of which doubles that must all be written
};

std::optional<expectation> expected(check_context& c, const lor_equation& eq, bool param,
                                    std::int32_t slot) {
    // The slot number is not looked at here: a parameter attachment writes one double per input
    // name, so 3 names give 24 bytes and 3 doubles.
    if (param) return expectation{8 * c.input_names.size(), c.input_names.size()};
    switch (slot) {
        case SLOT_INDEX_LIST:
            return expectation{4, 0};
        case SLOT_FLAG:
            return expectation{1, 0};
        case SLOT_RESIDUAL:
            return expectation{8, 1};
        case SLOT_PATTERN:
            // One 4-byte entry more than the pattern has: 5 entries give 24 bytes here and 40
            // bytes of values.
            return expectation{4 * (c.pattern_of(eq).size() + 1), 0};
        case SLOT_VALUES:
            return expectation{8 * c.pattern_of(eq).size(), c.pattern_of(eq).size()};
        default:
            // The caller skips a slot without a known size.
            return std::nullopt;
    }
}

}  // namespace

void check_write_bounds(check_context& c) {
    draws d(c.options.seed + 1);
    const point p = c.draw_point(d, false);
    parameters values;
    const auto record = c.record_for(p, values);
    if (c.record_missing(record)) return;
    std::vector<double> x = p.x;
    const std::vector<double> x_before = x;
    // Kept as bits, so that a NaN equals itself and a change from 0 to -0 shows.
    std::vector<std::uint64_t> params_before;
    for (std::size_t i = 0; i < c.readable_members(); ++i) {
        params_before.push_back(bits_of(c.values_of(record)[i]));
    }
    for (std::size_t e = 0; e < c.registered->equations.size(); ++e) {
        const lor_equation& eq = *c.registered->equations[e];
        for (const auto& a : eq.attachments) {
            const auto want = expected(c, eq, a.param, a.slot);
            if (!want || a.method == nullptr) continue;
            const std::string where = "equation " + std::to_string(e + 1) +
                                      (a.param ? " parameter slot " : " slot ") +
                                      std::to_string(a.slot);
            storage out(want->doubles);
            call(a.method, x.data(), c.values_of(record), out.out());
            if (const auto past = out.written_past(want->bytes)) {
                c.fail(where + " writes byte " + std::to_string(*past) +
                       " of its output, past the " + std::to_string(want->bytes) +
                       " bytes its slot allows");
            }
            // Slots that hold no doubles have a count of 0 and skip this loop; otherwise the first
            // unwritten entry is reported and the rest passed over.
            for (std::size_t i = 0; i < want->doubles; ++i) {
                if (bits_of(out.value(i)) == never_written) {
                    c.fail(where + " leaves output entry " + std::to_string(i) + " unwritten");
                    break;
                }
            }
            if (a.slot == SLOT_FLAG && !a.param && out.bytes[0] != 1) {
                c.fail(where + " writes " + std::to_string(out.bytes[0]) + ", not the byte 1");
            }
        }
    }
    // Compared after all the calls, so a failure names the input but not the method.
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (bits_of(x[i]) != bits_of(x_before[i])) c.fail("a method writes input " + c.input(i));
    }
    for (std::size_t i = 0; i < params_before.size(); ++i) {
        if (bits_of(c.values_of(record)[i]) != params_before[i]) {
            c.fail("a method writes the parameter record (\"" + c.params[i] + "\")");
        }
    }
}

}  // namespace refhost::checking
