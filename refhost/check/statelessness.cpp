// statelessness: repeated and interleaved calls give the same bits, and methods that must not
// read their record give the same output for a null one.
#include "refhost/check/context.h"

namespace refhost::checking {

void check_statelessness(check_context& c) {
    draws d(c.options.seed + 2);
    const point p = c.draw_point(d, false);
    point q = c.draw_point(d, false);
    q.x = p.x;
    parameters pv, qv;
    const auto pr = c.record_for(p, pv);
    const auto qr = c.record_for(q, qv);
    if (c.record_missing(pr) || c.record_missing(qr)) return;
    // Interleaved: a plug-in that keeps anything between calls gives itself away here.
    const auto first = evaluate_all(c, p.x, c.values_of(pr), nullptr);
    const auto other = evaluate_all(c, p.x, c.values_of(qr), nullptr);
    const auto again = evaluate_all(c, p.x, c.values_of(pr), nullptr);
    const auto other_again = evaluate_all(c, p.x, c.values_of(qr), nullptr);
    if (first != again || other != other_again) {
        c.fail("repeated calls with the same inputs and parameter record give other results");
    }
    const eval_record some{p.x.data(), nullptr, nullptr, c.values_of(pr)};
    if (evaluate_all(c, p.x, c.values_of(pr), &some).others != first.others) {
        c.fail(
            "a method that must not read its first argument gives another output for a "
            "non-null one");
    }
}

}  // namespace refhost::checking
