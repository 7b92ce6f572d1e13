// index-lists: ended by -1, ascending, never time, within the inputs; slot 1 and a linear
// slot 7 empty; as many derivative values as the pattern has entries.
#include "refhost/check/context.h"

namespace refhost::checking {

// Checks the two index lists of each equation, then counts what the values method writes. Reading
// a list needs only the method itself, so those checks go on when setup gives no record; only the
// count is skipped, because it calls the method with the record's values. An unset slot is passed
// over here.
void check_index_lists(check_context& c) {
    draws d(c.options.seed);
    const point p = c.draw_point(d, false);
    parameters values;
    const auto record = c.record_for(p, values);
    const bool no_record = c.record_missing(record);
    for (std::size_t e = 0; e < c.registered->equations.size(); ++e) {
        const lor_equation& eq = *c.registered->equations[e];
        const std::string which = "equation " + std::to_string(e + 1);
        for (std::int32_t slot : {SLOT_INDEX_LIST, SLOT_PATTERN}) {
            lor_method m = eq.method(slot);
            if (m == nullptr) continue;
            std::vector<std::int32_t> list;
            const std::string where = which + " slot " + std::to_string(slot);
            if (!read_index_list(m, list)) {
                c.fail(where + ": the index list has no terminator -1");
                continue;
            }
            if (slot == SLOT_INDEX_LIST || eq.is_linear()) {
                if (!list.empty()) c.fail(where + ": the index list is not empty");
                continue;
            }
            for (std::size_t k = 0; k < list.size(); ++k) {
                if (list[k] == 0) c.fail(where + ": the index list names time (position 0)");
                if (list[k] < 0 || static_cast<std::size_t>(list[k]) >= c.input_names.size()) {
                    c.fail(where + ": position " + std::to_string(list[k]) +
                           " is past the last input");
                }
                // Equal neighbours fail as well, so a listed position cannot repeat. Only the
                // first break in order is reported: 3, 2, 1 gives "3 before 2" and the rest of
                // that list is left.
                if (k > 0 && list[k] <= list[k - 1]) {
                    c.fail(where + ": positions are not in ascending order (" +
                           std::to_string(list[k - 1]) + " before " + std::to_string(list[k]) +
                           ")");
                    break;
                }
            }
        }
        lor_method values_fn = eq.method(SLOT_VALUES);
        if (eq.is_linear() || values_fn == nullptr || no_record) continue;
        const std::size_t n = c.pattern_of(eq).size();
        storage out(room / 8);
        call(values_fn, p.x.data(), c.values_of(record), out.out());
        std::size_t written = 0;
        for (std::size_t i = 0; i < room / 8; ++i) {
            // One past the highest cell whose bits changed: cells 0 to 4 filled give 5. The scan
            // covers the whole storage, not just n cells, and only a count below n fails here.
            if (bits_of(out.value(i)) != never_written) written = i + 1;
        }
        if (written < n) {
            c.fail(which + ": jacobian_values writes " + std::to_string(written) +
                   " values for a pattern of " + std::to_string(n));
        }
    }
}

}  // namespace refhost::checking
