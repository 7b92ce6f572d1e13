// derivatives: each analytic value against a central finite difference at seeded points and
// at the --point point; no input that the pattern does not list.
#include "refhost/check/context.h"

namespace refhost::checking {
namespace {

// A residual's central finite differences by input, at a point where it is r0.
struct finite_differences {
    std::vector<double> slope;
    std::vector<bool> kink;  // the residual is not smooth there: its slope says nothing
    double scale;            // the size of the residual and its terms, to judge errors by
};

template <class Residual>
finite_differences differences(const Residual& r, const std::vector<double>& x, double r0) {
    finite_differences out{std::vector<double>(x.size(), 0.0), std::vector<bool>(x.size(), false),
                           std::max(1.0, std::fabs(r0))};
    for (std::size_t i = 1; i < x.size(); ++i) {
        auto fd = [&](double h) {
            std::vector<double> up = x, down = x;
            up[i] += h;
            down[i] -= h;
            return (r(up) - r(down)) / (up[i] - down[i]);
        };
        const double h =
            std::cbrt(std::numeric_limits<double>::epsilon()) * std::max(std::fabs(x[i]), 1.0);
        const double wide = fd(h), narrow = fd(h / 4);
        out.slope[i] = wide;
        // Two steps that disagree: the residual is not smooth here, so neither says anything
        // about the derivative.
        out.kink[i] = !(std::fabs(wide - narrow) <=
                        1e-3 * std::max(std::fabs(wide), std::fabs(narrow)) + 1e-9);
        out.scale = std::max(out.scale, std::fabs(wide) * std::max(std::fabs(x[i]), 1.0));
    }
    return out;
}

}  // namespace

void check_derivatives(check_context& c) {
    draws d(c.options.seed + 4);
    std::vector<point> points;
    for (int i = 0; i < c.options.random_points; ++i) points.push_back(c.draw_point(d, false));
    if (!c.options.point.empty()) points.push_back(c.draw_point(d, true));

    for (std::size_t e = 0; e < c.registered->equations.size(); ++e) {
        const lor_equation& eq = *c.registered->equations[e];
        lor_method residual = eq.method(SLOT_RESIDUAL);
        lor_method values_fn = eq.method(SLOT_VALUES);
        if (eq.is_linear() || residual == nullptr || values_fn == nullptr) continue;
        const std::string which = "equation " + std::to_string(e + 1);
        const auto pattern = c.pattern_of(eq);
        std::vector<bool> ever_nonzero(pattern.size(), false);
        std::set<std::string> said;
        auto once = [&](const std::string& key, const std::string& reason) {
            if (said.insert(key).second) c.fail(reason);
        };
        for (std::size_t pi = 0; pi < points.size(); ++pi) {
            const point& p = points[pi];
            parameters values;
            const auto record = c.record_for(p, values);
            if (c.record_missing(record)) return;
            const double* params = c.values_of(record);
            // Full guarded storage even here: a plug-in that writes past its residual must
            // not take the checker down with it.
            auto r = [&](const std::vector<double>& x) {
                storage out(1);
                call(residual, x.data(), params, out.out());
                return out.value(0);
            };
            storage jv(pattern.size());
            call(values_fn, p.x.data(), params, jv.out());
            const double r0 = r(p.x);
            if (!std::isfinite(r0)) continue;
            const std::string at = " at point " + std::to_string(pi + 1) + " (seed " +
                                   std::to_string(c.options.seed) + ")";

            const auto [slope, kink, scale] = differences(r, p.x, r0);
            for (std::size_t i = 1; i < p.x.size(); ++i) {
                const auto k =
                    std::find(pattern.begin(), pattern.end(), static_cast<std::int32_t>(i));
                const double unit = std::max(std::fabs(p.x[i]), 1.0);
                if (k == pattern.end()) {
                    if (!kink[i] && std::fabs(slope[i]) * unit > 1e-6 * scale) {
                        once("unlisted" + std::to_string(i),
                             which + ": the residual depends on input " + c.input(i) +
                                 ", which the pattern does not list (slope " + num(slope[i]) + at +
                                 ")");
                    }
                    continue;
                }
                const std::size_t pos = static_cast<std::size_t>(k - pattern.begin());
                const double a = jv.value(pos);
                if (a != 0.0) ever_nonzero[pos] = true;
                if (kink[i] || !std::isfinite(a)) continue;
                const double tolerance =
                    1e-4 * std::max(std::fabs(a), std::fabs(slope[i])) + 1e-7 * scale / unit;
                if (std::fabs(a - slope[i]) > tolerance) {
                    once("wrong" + std::to_string(i),
                         which + ": the derivative with respect to input " + c.input(i) + " is " +
                             num(a) + ", the finite difference " + num(slope[i]) + at);
                }
            }
        }
        for (std::size_t k = 0; k < pattern.size(); ++k) {
            if (!ever_nonzero[k] && !points.empty()) {
                c.fail(which + ": the listed entry for input " + c.input(pattern[k]) +
                       " is never non-zero");
            }
        }
    }
}

}  // namespace refhost::checking
