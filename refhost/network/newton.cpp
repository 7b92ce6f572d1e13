// A network solved block by block: each block's Newton iteration and its convergence test.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include "refhost/host/message_text.h"
#include "refhost/network/diagnosis.h"
#include "refhost/network/network_impl.h"

namespace refhost {

namespace {

// A step that changes no unknown by more than this, relative to it, is what rounding leaves:
// where the steps stop shrinking there, the block is solved.
constexpr double rounding_step = 1e-12;
// An unknown multiplied by at least this at each of this many iterations in a row grows
// without bound, where the iteration does not converge.
constexpr double growth = 1.5;
constexpr int growth_run = 4;
// A flow keeps its side of zero and shrinks to no less than this part of itself in one step: a
// full step on a quotient overshoots through its pole, to where the residual levels off.
constexpr double least_shrink = 0.2;
// Limited at this many iterations running, a flow has shrunk 5¹⁰ ≈ 10⁷ times: no start within
// reason is that far above its answer.
constexpr int limited_runs = 10;
// Where no start value is given and the start makes a block's matrix singular.
constexpr double nominal_flow = 1.0;            // kg/s
constexpr double nominal_temperature = 293.15;  // K

// One block's Newton iteration, with the earlier blocks' unknowns known: residuals, scales and
// steps live in the network's arrays by member of the block, so nothing is allocated.
class block_newton {
  public:
    block_newton(built_network& m, const variable_list& variables, const solver_settings& settings,
                 solve_result& result)
        : m_(m), variables_(variables), settings_(settings), result_(result) {}

    // Block b solved, or false with the reason in result.failure: Newton's method from the
    // start values, then the recoveries.
    bool solve(std::size_t b);

  private:
    bool iterate(std::size_t b);
    [[gnu::cold, gnu::noinline]] bool recover(std::size_t b);
    bool limit_flows(const built_network::block& block);
    void keep_entry(const built_network::block& block);
    bool restart_nominal(std::size_t b);
    bool try_again(std::size_t b, const std::string& how, const char* from,
                   std::vector<std::string>& tried);
    template <class F>
    void set_start(const built_network::block& block, const std::vector<double>& start,
                   F&& flow_value);
    bool other_side_of_zero(std::size_t b, const std::vector<double>& start,
                            std::vector<std::string>& tried, bool& other_grew);
    [[gnu::cold]] bool trust_region(std::size_t b, std::string& why);
    double scaled_model(std::size_t b, bool newton, Eigen::VectorXd& w);
    double predicted(std::size_t b, const Eigen::VectorXd& p, Eigen::VectorXd& jp) const;
    bool gather_matrix(std::size_t b);
    void times_jacobian(std::size_t b, const Eigen::VectorXd& v, Eigen::VectorXd& out,
                        bool transposed) const;
    bool flow_grew() const { return growing_ >= growth_run && m_.flow[grower_]; }
    std::span<const built_network::ordered> members(const built_network::block& block) const {
        return std::span(m_.order).subspan(block.first, block.size);
    }
    double& unknown(std::uint32_t column) {
        return m_.value[static_cast<std::size_t>(m_.variable_of[column])];
    }
    // A member's place in its block, where the arrays of the block being solved hold it.
    std::size_t slot(const built_network::ordered& member) const {
        return static_cast<std::size_t>(&member - first_member_);
    }
    std::string name_of(std::uint32_t column) const {
        return variables_[static_cast<std::size_t>(m_.variable_of[column])].name.str();
    }

    void evaluate(const built_network::block& block);
    [[gnu::always_inline]] inline double norm(const built_network::block& block) const;
    double merit(const built_network::block& block) const;
    // Inlined where the iteration calls it, as a step's hot path.
    [[gnu::always_inline]] inline bool direction(std::size_t b, std::string& why);
    double relative_step(const built_network::block& block, std::size_t& at) const;
    void move(const built_network::block& block, double lambda);
    bool line_search(const built_network::block& block);
    void follow_growth(const built_network::ordered& member);
    std::string stalled(std::string why) const;

    built_network& m_;
    const variable_list& variables_;
    const solver_settings& settings_;
    solve_result& result_;
    bool factorised_ = false;  // a linear block's matrix, once a solve
    // The unknown that moved most at the last iterations, and for how many in a row it has
    // been multiplied by `growth` or more.
    std::uint32_t grower_ = 0;
    std::size_t grower_slot_ = 0;
    const built_network::ordered* first_member_ = nullptr;  // of the block being solved
    int growing_ = 0;
    double ratio_ = 0.0;
    // What the present attempt at a block started from (its values: m.attempt_start).
    const char* from_ = "the start values";
    bool singular_start_ = false;  // the last attempt failed on a singular matrix at once
    int block_iterations_ = 0;
    double earlier_norm_ = 0.0;  // the largest of the blocks before this one
    // The flow whose step was limited last, and for how many iterations running one was.
    std::uint32_t limited_ = 0;
    int limited_run_ = 0;                     // of every attempt at the block, recoveries' included
    Eigen::VectorXd f_, g_, t_, u_, newton_;  // the trust region's, by member of the block
};

// The block's residuals, scales and derivatives at the current values.
void block_newton::evaluate(const built_network::block& block) {
    double* jacobian = m_.jacobian.valuePtr();
    const int* value_at = m_.value_at.data();
    double* out = m_.outs.data();
    const naming_components naming(m_);
    for (const auto& member : members(block)) {
        const auto e = member.equation;
        const auto& ev = m_.plan[e];
        const double* inputs = m_.gather_inputs(e);
        evaluate_equation(ev, inputs, out, &m_.residuals[slot(member)]);
        m_.scales[slot(member)] =
            assemble_equation(ev, value_at + ev.first_entry, inputs, out, jacobian);
    }
}

// The largest |residual| ÷ scale; a NaN wins.
double block_newton::norm(const built_network::block& block) const {
    double worst = 0.0;
    for (const auto& member : members(block)) {
        const double v = std::fabs(m_.residuals[slot(member)]) / m_.scales[slot(member)];
        if (!(v <= worst)) worst = v;
    }
    return worst;
}

// Every trial point of a line search is judged by the scales of the point it starts from:
// scales that moved with the trial would let a residual that halves look as large as before.
double block_newton::merit(const built_network::block& block) const {
    double sum = 0.0;
    for (const auto& member : members(block)) {
        const double v = m_.residuals[slot(member)] / m_.base_scales[slot(member)];
        sum += v * v;
    }
    return sum;
}

// The Newton step of block b into m.step at its columns, the unknowns' values into m.base;
// false, with the reason, where its derivatives do not give one.
bool block_newton::direction(std::size_t b, std::string& why) {
    const built_network::block& block = m_.blocks[b];
    const double* jacobian = m_.jacobian.valuePtr();
    const auto own = members(block);
    for (const auto& member : own) m_.base[slot(member)] = unknown(member.column);
    if (block.size == 1) {
        const double d = jacobian[block.at];
        if (!std::isfinite(d)) {
            why = not_finite_derivative(m_, variables_, b);
            return false;
        }
        if (d == 0.0) {
            why = "the Jacobian is singular" + singular_reason(m_, variables_, b);
            return false;
        }
        m_.step[0] = -m_.residuals[0] / d;
    } else {
        auto& system = *m_.systems[block.system()];
        double* values = system.matrix.valuePtr();
        for (std::size_t v = 0; v < system.from.size(); ++v) {
            values[v] = jacobian[system.from[v]];
            if (!std::isfinite(values[v])) {
                why = not_finite_derivative(m_, variables_, b);
                return false;
            }
        }
        if (!(block.linear && factorised_) && !system.lu.factorize(system.matrix)) {
            why = "the Jacobian is singular" + singular_reason(m_, variables_, b);
            return false;
        }
        factorised_ = true;
        for (std::size_t j = 0; j < own.size(); ++j) {
            system.x[static_cast<Eigen::Index>(j)] = -m_.residuals[j];
        }
        system.lu.solve(system.x);
        for (std::size_t j = 0; j < own.size(); ++j) {
            m_.step[j] = system.x[static_cast<Eigen::Index>(j)];
        }
    }
    for (const auto& member : own) {
        if (!std::isfinite(m_.step[slot(member)])) {
            why = "the Newton step is not finite; " + name_of(member.column) +
                  " would leave the range of doubles";
            return false;
        }
    }
    return true;
}

// The largest change the step makes to an unknown, relative to the unknown, and its member's
// place in the block.
double block_newton::relative_step(const built_network::block& block, std::size_t& at) const {
    double worst = 0.0;
    at = 0;
    for (const auto& member : members(block)) {
        const double step = m_.step[slot(member)], base = m_.base[slot(member)];
        if (step == 0.0) continue;
        const double size =
            std::max({std::fabs(base), std::fabs(base + step), std::numeric_limits<double>::min()});
        const double v = std::fabs(step) / size;
        if (!(v <= worst)) {
            worst = v;
            at = slot(member);
        }
    }
    return worst;
}

void block_newton::move(const built_network::block& block, double lambda) {
    for (const auto& member : members(block)) {
        unknown(member.column) = m_.base[slot(member)] + lambda * m_.step[slot(member)];
    }
    evaluate(block);
}

// Backtracking: the step halved until the residuals shrink enough; false, back where it
// started, where none down to min_step of it does.
bool block_newton::line_search(const built_network::block& block) {
    for (const auto& member : members(block)) {
        m_.base_scales[slot(member)] = m_.scales[slot(member)];
    }
    const double before = merit(block);
    for (double lambda = 1.0; lambda >= network::min_step; lambda *= 0.5) {
        move(block, lambda);
        const double after = merit(block);
        if (std::isfinite(after) && after <= (1.0 - 1e-4 * lambda) * before) return true;
    }
    move(block, 0.0);
    return false;
}

// Whether the unknown that moved most grew by `growth` or more, and for how many iterations
// running it has.
void block_newton::follow_growth(const built_network::ordered& member) {
    const auto column = member.column;
    const double before = m_.base[slot(member)], after = unknown(column);
    const double ratio = after / before;
    const bool grew = before != 0.0 && ratio >= growth;  // a NaN ratio is no growth
    if (grew && column == grower_) {
        ++growing_;
    } else {
        growing_ = grew ? 1 : 0;
        grower_ = column;
        grower_slot_ = slot(member);
    }
    ratio_ = ratio;
}

// The Newton step scaled down, as a whole so that it stays a descent direction, where it would
// take a flow through zero or shrink it below least_shrink of itself; true where it did. A
// step that does neither is left as it is, to the bit.
bool block_newton::limit_flows(const built_network::block& block) {
    double tau = 1.0;
    for (const auto& member : members(block)) {
        if (!m_.flow[member.column]) continue;
        const double x = m_.base[slot(member)], s = m_.step[slot(member)];
        if (x == 0.0 || (x > 0.0) == (s > 0.0)) continue;
        const double allowed = (1.0 - least_shrink) * std::fabs(x);
        if (std::fabs(s) > allowed && allowed / std::fabs(s) < tau) {
            tau = allowed / std::fabs(s);
            limited_ = member.column;
        }
    }
    if (tau == 1.0) return false;
    for (const auto& member : members(block)) m_.step[slot(member)] *= tau;
    return true;
}

// Why the iteration stopped, where an unknown that kept growing says it better: what was seen,
// from where, and no more.
std::string block_newton::stalled(std::string why) const {
    if (growing_ < growth_run) return why;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2g", ratio_);
    std::string r = ratio;
    if (r.find_first_of(".e") == std::string::npos) r += ".0";
    return name_of(grower_) + " kept growing (×" + r + " an iteration, from " +
           shortest(m_.attempt_start[grower_slot_]) + " at " + std::string(from_) + " to " +
           shortest(m_.value[static_cast<std::size_t>(m_.variable_of[grower_])]) + ")";
}

bool block_newton::iterate(std::size_t b) {
    const built_network::block& block = m_.blocks[b];
    const double ulps = step_ulps * std::numeric_limits<double>::epsilon();
    result_.history.clear();
    factorised_ = false;
    growing_ = 0;
    singular_start_ = false;
    limited_run_ = 0;
    int iterations = 0;
    double last_refinement = std::numeric_limits<double>::infinity();
    evaluate(block);
    std::string why;
    double now = 0.0;
    for (;;) {
        now = norm(block);
        result_.history.push_back(now);
        if (!std::isfinite(now)) {
            why = "a residual is not finite (" + shortest(now) + ")";
            break;
        }
        if (!direction(b, why)) {
            // "the Jacobian is singular at iteration 3; ..."
            const std::string at = " at iteration " + std::to_string(iterations + 1) +
                                   (iterations == 0 ? " (the start values)" : "");
            singular_start_ = iterations == 0 && why.rfind("the Jacobian is singular", 0) == 0;
            const auto semicolon = why.find(';');
            why = semicolon == std::string::npos
                      ? why + at
                      : why.substr(0, semicolon) + at + why.substr(semicolon);
            break;
        }
        if (m_.flow_blocks[b]) {
            limited_run_ = limit_flows(block) ? limited_run_ + 1 : 0;
            // Steps that would take a flow through zero, one iteration after another, drive it
            // towards zero: the start is on the side of zero where the equations have no root.
            if (limited_run_ >= limited_runs) {
                why = name_of(limited_) + " was driven towards zero (to " +
                      shortest(unknown(limited_)) +
                      "): the Newton step would have taken it "
                      "through zero at each of the last " +
                      std::to_string(limited_runs) + " iterations";
                break;
            }
        }
        std::size_t at = 0;
        const double relative = relative_step(block, at);
        const built_network::ordered& largest = members(block)[at];
        const std::uint32_t column = largest.column;
        // A linear block's first step is its solution, however small: from 0, a step to
        // 5e-324 is rounding by any relative measure, and the answer all the same.
        if (now <= settings_.tolerance && !(block.linear && iterations == 0)) {
            // Within the tolerance, full steps go on while they shrink: they take the unknowns
            // to their last digits. Done when a step is down to rounding.
            if (relative <= ulps) break;
            if (relative > 0.5 * last_refinement) {
                if (relative <= rounding_step) break;
                why = stalled(
                    "the residuals are within the tolerance, but the Newton steps "
                    "stopped shrinking: the last would change " +
                    name_of(column) + " by " + shortest(relative) + " of its value");
                break;
            }
            if (iterations >= settings_.max_iterations) {
                why = "no convergence in " +
                      count(static_cast<std::size_t>(settings_.max_iterations), "iteration") +
                      ": the residuals are within the tolerance, but the last Newton step "
                      "still changed " +
                      name_of(column) + " by " + shortest(relative) + " of its value";
                break;
            }
            last_refinement = relative;
            move(block, 1.0);
        } else {
            last_refinement = std::numeric_limits<double>::infinity();
            if (iterations >= settings_.max_iterations) {
                why =
                    stalled("no convergence in " +
                            count(static_cast<std::size_t>(settings_.max_iterations), "iteration"));
                break;
            }
            // A linear block's full step is its solution; a nonlinear one's is searched along.
            if (block.linear) {
                move(block, 1.0);
            } else if (!line_search(block)) {
                why = stalled(
                    "the line search found no step that reduces the residuals; none "
                    "of the Newton step down to 2^-30 of it did");
                break;
            }
        }
        ++iterations;
        follow_growth(largest);
    }
    block_iterations_ += iterations;
    result_.iterations = std::max(result_.iterations, block_iterations_);
    // The block's norm is its last attempt's, the one that converged: a failed attempt's before
    // a recovery is not the answer's.
    result_.residual_norm = earlier_norm_;
    if (!(now <= result_.residual_norm)) result_.residual_norm = now;  // a NaN too
    result_.failure = std::move(why);
    return result_.failure.empty();
}

// The block's unknowns as its present attempt starts, for the recoveries and the messages.
void block_newton::keep_entry(const built_network::block& block) {
    for (const auto& member : members(block))
        m_.attempt_start[slot(member)] = unknown(member.column);
}

// Where the file gives no start value and the start makes the block's matrix singular (a flow
// and a temperature both at 0 zero a product's derivatives), the unknowns it gives none start
// from nominal values: a flow at 1 kg/s, anything else at 293.15 K. False where every unknown
// of the block has a start value of the file's: those are the user's to change.
bool block_newton::restart_nominal(std::size_t b) {
    const built_network::block& block = m_.blocks[b];
    std::vector<std::string> names;
    for (const auto& member : members(block)) {
        const auto v = static_cast<std::size_t>(m_.variable_of[member.column]);
        if (m_.started[v]) continue;
        m_.value[v] = m_.flow[member.column] ? nominal_flow : nominal_temperature;
        names.push_back(variables_[v].name.str());
    }
    if (names.empty()) return false;
    result_.restarted.push_back(block_label(m_, variables_, b) +
                                ": its matrix is singular at the start values; started again "
                                "with " +
                                listing(names) + " at nominal values (a flow at 1 kg/s, " +
                                "anything else at 293.15 K)");
    keep_entry(block);
    from_ = "nominal values";
    return true;
}

// Another attempt at the block from the values set, `how` naming it; its failure, if it fails,
// is added to `tried`.
bool block_newton::try_again(std::size_t b, const std::string& how, const char* from,
                             std::vector<std::string>& tried) {
    keep_entry(m_.blocks[b]);
    from_ = from;
    if (iterate(b)) {
        result_.recoveries.push_back(block_label(m_, variables_, b) + ": converged " + how);
        return true;
    }
    tried.push_back(how + ": " + result_.failure);
    return false;
}

bool block_newton::solve(std::size_t b) {
    const built_network::block& block = m_.blocks[b];
    first_member_ = m_.order.data() + block.first;
    block_iterations_ = 0;
    earlier_norm_ = result_.residual_norm;
    keep_entry(block);
    from_ = "the start values";
    // A linear block's one step is its solution: nothing to recover from, nothing to report
    // but a singular matrix.
    if (block.linear) return iterate(b);
    return iterate(b) || recover(b);
}

// After Newton's method from the start values failed: a singular start again from nominal
// values, then the recoveries, each recorded, until one converges.
bool block_newton::recover(std::size_t b) {
    const built_network::block& block = m_.blocks[b];
    std::string first = result_.failure;
    if (singular_start_ && restart_nominal(b)) {
        if (iterate(b)) return true;
        first = result_.failure +
                " (started again from nominal values, the start values' "
                "matrix being singular)";
    }
    std::vector<double> start;
    for (const auto& member : members(block)) start.push_back(m_.attempt_start[slot(member)]);
    std::vector<std::string> tried;
    const bool first_grew = flow_grew();
    // A flow started on the wrong side of zero stays there, where the equations have no root.
    bool magnitudes = false;
    for (std::size_t n = 0; n < start.size(); ++n) {
        magnitudes |= m_.flow[members(block)[n].column] && start[n] < 0.0;
    }
    // Whether a flow grew from the other side of zero too, where it was tried there.
    bool other_grew = false;
    if (magnitudes) {
        set_start(block, start, [](double x) { return std::fabs(x); });
        if (try_again(b, "from the flows' magnitudes", "the flows' magnitudes", tried)) return true;
        other_grew = flow_grew();
    }
    // Where Newton's steps stall or run away, steps within a trust region go downhill to where
    // they can take over again.
    set_start(block, start, [&](double x) { return magnitudes ? std::fabs(x) : x; });
    std::string why;
    if (trust_region(b, why)) {
        if (try_again(b, "after trust-region (dogleg) steps", "the trust region's end", tried)) {
            return true;
        }
    } else {
        tried.push_back("trust-region (dogleg) steps: " + why);
    }
    if (!magnitudes && m_.flow_blocks[b] && other_side_of_zero(b, start, tried, other_grew)) {
        return true;
    }
    // Only flows that grew from both sides of zero say the equations may have no root.
    const bool both_sides = first_grew && other_grew;
    std::string message = first;
    if (!tried.empty()) message += "; then tried " + tried[0];
    for (std::size_t n = 1; n < tried.size(); ++n) message += "; then " + tried[n];
    if (both_sides) {
        message += "; grown from either side of zero, the equations may have no finite solution";
    }
    result_.failure = std::move(message);
    return false;
}

// The block's unknowns at `start`, each flow among them as flow_value makes it.
template <class F>
void block_newton::set_start(const built_network::block& block, const std::vector<double>& start,
                             F&& flow_value) {
    std::size_t n = 0;
    for (const auto& member : members(block)) {
        const double x = start[n++];
        unknown(member.column) = m_.flow[member.column] ? flow_value(x) : x;
    }
}

// The flows started again on the other side of zero from `start`; `other_grew` says whether a
// flow grew from there.
bool block_newton::other_side_of_zero(std::size_t b, const std::vector<double>& start,
                                      std::vector<std::string>& tried, bool& other_grew) {
    const built_network::block& block = m_.blocks[b];
    // From zero, the other side is nowhere: a nominal flow stands for it.
    set_start(block, start, [](double x) { return x != 0.0 ? -x : -nominal_flow; });
    if (try_again(b, "from the flows' other side of zero", "the other side of zero", tried)) {
        return true;
    }
    other_grew = flow_grew();
    // Far from zero a quotient's residual levels off, on either side: a large start's mirror
    // image gives Newton's method no slope to follow, where a nominal flow does.
    bool far = false;
    for (std::size_t n = 0; n < start.size(); ++n) {
        far |= m_.flow[members(block)[n].column] && start[n] != 0.0 &&
               std::fabs(start[n]) != nominal_flow;
    }
    if (far) {
        set_start(block, start, [](double) { return -nominal_flow; });
        if (try_again(b, "from a nominal flow on the other side of zero",
                      "a nominal flow on the other side of zero", tried)) {
            return true;
        }
        other_grew = other_grew || flow_grew();
    }
    return false;
}

// Block b's own matrix from the Jacobian at the current values; false where a derivative is
// not finite.
bool block_newton::gather_matrix(std::size_t b) {
    const built_network::block& block = m_.blocks[b];
    const double* jacobian = m_.jacobian.valuePtr();
    if (block.size == 1) return std::isfinite(jacobian[block.at]);
    auto& system = *m_.systems[block.system()];
    double* values = system.matrix.valuePtr();
    for (std::size_t v = 0; v < system.from.size(); ++v) {
        values[v] = jacobian[system.from[v]];
        if (!std::isfinite(values[v])) return false;
    }
    return true;
}

// out := J v, or Jᵀ v, by the block's own matrix: rows its equations, columns its unknowns,
// in the block's order.
void block_newton::times_jacobian(std::size_t b, const Eigen::VectorXd& v, Eigen::VectorXd& out,
                                  bool transposed) const {
    const built_network::block& block = m_.blocks[b];
    if (block.size == 1) {
        out.resize(1);
        out[0] = m_.jacobian.valuePtr()[block.at] * v[0];
        return;
    }
    const auto& matrix = m_.systems[block.system()]->matrix;
    if (transposed) {
        out = matrix.transpose() * v;
    } else {
        out = matrix * v;
    }
}

// The dogleg's step within `radius`: the Newton step where there is one and it lies within,
// else the steepest descent's minimiser (the Cauchy point) cut to the radius where that lies
// beyond it, else the point where the way from the one to the other meets the radius.
void dogleg(const Eigen::VectorXd* newton, const Eigen::VectorXd& cauchy, double radius,
            Eigen::VectorXd& p) {
    if (newton != nullptr && newton->norm() <= radius) {
        p = *newton;
    } else if (newton == nullptr || cauchy.norm() >= radius) {
        p = (radius / cauchy.norm()) * cauchy;
    } else {
        const Eigen::VectorXd d = *newton - cauchy;
        const double a = d.squaredNorm(), b = 2.0 * cauchy.dot(d),
                     c = cauchy.squaredNorm() - radius * radius;
        p = cauchy + ((-b + std::sqrt(b * b - 4.0 * a * c)) / (2.0 * a)) * d;
    }
}

// The trust region's model at the step's start, in unknowns scaled by `w` (their magnitudes, 1
// for one at 0): the scaled residuals f_, the Newton step newton_ (0 where there is none), the
// gradient of ½|f|² g_ and the model's curvature along it u_. Its value is |f|².
double block_newton::scaled_model(std::size_t b, bool newton, Eigen::VectorXd& w) {
    const auto own = members(m_.blocks[b]);
    const auto n = static_cast<Eigen::Index>(own.size());
    double phi = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) {
        const auto& member = own[static_cast<std::size_t>(j)];
        const double x = m_.base[slot(member)];
        w[j] = x != 0.0 ? std::fabs(x) : 1.0;
        f_[j] = m_.residuals[slot(member)] / m_.base_scales[slot(member)];
        phi += f_[j] * f_[j];
        newton_[j] = newton ? m_.step[slot(member)] / w[j] : 0.0;
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        f_[j] /= m_.base_scales[static_cast<std::size_t>(j)];
    }
    times_jacobian(b, f_, g_, true);
    for (Eigen::Index j = 0; j < n; ++j) {
        f_[j] *= m_.base_scales[static_cast<std::size_t>(j)];
        g_[j] *= w[j];
    }
    t_ = g_.cwiseProduct(w);
    times_jacobian(b, t_, u_, false);
    for (Eigen::Index j = 0; j < n; ++j) {
        u_[j] /= m_.base_scales[static_cast<std::size_t>(j)];
    }
    return phi;
}

// |f + J p|² in the scaled residuals: what the model predicts of step p, its product with the
// block's matrix into `jp`.
double block_newton::predicted(std::size_t b, const Eigen::VectorXd& p, Eigen::VectorXd& jp) const {
    const auto own = members(m_.blocks[b]);
    times_jacobian(b, p, jp, false);
    double model = 0.0;
    for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(own.size()); ++j) {
        const double v = f_[j] + jp[j] / m_.base_scales[static_cast<std::size_t>(j)];
        model += v * v;
    }
    return model;
}

// Powell's dogleg on the block's own equations, in unknowns scaled by their magnitudes and
// residuals by their equations' scales: the Newton step where it lies within the region, else
// the way between it and the steepest descent's minimiser that meets the region's edge. The
// region grows where the model predicted the residuals well and shrinks where it did not. True
// once the residuals are within the tolerance, for Newton's method to take to the last digits.
bool block_newton::trust_region(std::size_t b, std::string& why) {
    const built_network::block& block = m_.blocks[b];
    const auto own = members(block);
    const auto n = static_cast<Eigen::Index>(block.size);
    const int limit = settings_.max_iterations;
    f_.resize(n);
    newton_.resize(n);
    Eigen::VectorXd w(n), p(n), jp(n);
    double radius = -1.0;
    evaluate(block);
    for (int it = 0; it < limit; ++it, ++block_iterations_) {
        const double now = norm(block);
        if (!std::isfinite(now)) {
            why = "a residual is not finite (" + shortest(now) + ")";
            return false;
        }
        if (now <= settings_.tolerance) return true;
        for (const auto& member : own) {
            m_.base_scales[slot(member)] = m_.scales[slot(member)];
        }
        std::string unused;
        const bool newton = direction(b, unused);
        if (!newton) {
            for (const auto& member : own) m_.base[slot(member)] = unknown(member.column);
            if (!gather_matrix(b)) {
                why = not_finite_derivative(m_, variables_, b);
                return false;
            }
        } else {
            limit_flows(block);
        }
        const double phi = scaled_model(b, newton, w);
        const double gg = g_.squaredNorm(), curvature = u_.squaredNorm();
        if (!(gg > 0.0) || !(curvature > 0.0)) {
            why = "the residuals' gradient vanishes at a scaled residual norm of " + shortest(now);
            return false;
        }
        const Eigen::VectorXd cauchy = -(gg / curvature) * g_;
        if (radius < 0.0) radius = newton ? std::min(newton_.norm(), 1.0) : cauchy.norm();
        dogleg(newton ? &newton_ : nullptr, cauchy, radius, p);
        for (Eigen::Index j = 0; j < n; ++j) {
            m_.step[static_cast<std::size_t>(j)] = p[j] * w[j];
        }
        limit_flows(block);
        for (Eigen::Index j = 0; j < n; ++j) {
            p[j] = m_.step[static_cast<std::size_t>(j)];
        }
        const double model = predicted(b, p, jp);
        const double length = p.cwiseQuotient(w).norm();
        move(block, 1.0);
        const double after = merit(block);
        const double rho =
            std::isfinite(after) && phi > model ? (phi - after) / (phi - model) : -1.0;
        if (rho < 0.25) {
            radius = 0.25 * length;
        } else if (rho > 0.75 && length >= 0.99 * radius) {
            radius = 2.0 * radius;
        }
        if (!(rho > 1e-4)) move(block, 0.0);
        if (radius <= 1e-15) {
            why =
                "the trust region shrank to nothing at a scaled residual norm of " + shortest(now);
            return false;
        }
    }
    why = "no convergence in " + count(static_cast<std::size_t>(limit), "iteration") +
          ", at a scaled residual norm of " + shortest(norm(block));
    return false;
}

}  // namespace

solve_result network::solve(const solver_settings& settings) {
    solve_result result;
    solve(settings, result);
    return result;
}

// Block by block, in order: each block's unknowns from its own equations, with every earlier
// block's already known. The first block that does not converge ends the solve.
void network::solve(const solver_settings& settings, solve_result& result) {
    built_network& m = *impl_;
    result.converged = false;
    result.iterations = 0;
    result.residual_norm = 0.0;
    result.blocks = m.blocks.size();
    result.largest_block = m.largest_block;
    result.history.clear();
    result.failure.clear();
    result.worst.clear();
    result.failed_block = {};
    result.restarted.clear();
    result.recoveries.clear();
    if (result.history.capacity() == 0) result.history.reserve(8);
    if (settings.linear) {
        check_available(*settings.linear, "the linear solver klu");
        for (auto& system : m.systems) system->lu.choose(*settings.linear);
    }
    m.value.back() = time_;
    block_newton newton(m, variables_, settings, result);
    sync();
    for (std::size_t b = 0; b < m.blocks.size(); ++b) {
        if (newton.solve(b)) continue;
        result.failure = block_label(m, variables_, b) + " did not converge: " + result.failure;
        result.failed_block = report_block(m, variables_, b);
        result.worst = worst_equations(m, variables_, b);
        return;
    }
    result.converged = true;
}

}  // namespace refhost
