#include "refhost/api/check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "refhost/api/describe.h"
#include "refhost/api/host.h"
#include "refhost/vanta_base_util/allocator.h"

namespace refhost {
namespace {

// A NaN that no arithmetic produces: an output entry that still holds it was never written.
constexpr std::uint64_t never_written = 0x7FF4DEADBEEF0001ull;
constexpr unsigned char guard = 0xA5;
// Room for 128 doubles or 256 list entries. It is larger than a slot's own output for small
// components, so a write somewhat too long lands in guard bytes and not in other memory.
constexpr std::size_t room = 1024;  // bytes of output storage offered to every method

// For messages alone, as nine digits do not tell neighbouring doubles apart; tests for exact
// equality use bits_of or the values themselves.
std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Comparing bits finds the never-written NaN, which is unequal to itself as a double, and tells
// -0.0 from +0.0, which are equal as doubles.
std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Draws from the seed alone, the same on every platform.
class draws {
  public:
    // Each check seeds its own generator with the option's seed plus a number of its own, so
    // drawing more in one check does not move the points of another.
    explicit draws(std::uint64_t seed) : state_(seed) {}

    double uniform(double lo, double hi) {
        // The top 53 bits, scaled by 2^-53, give a multiple of 2^-53 in [0, 1) without rounding.
        // With only the top bit set, u is 2^52 * 2^-53 = 0.5, the middle of the range.
        const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
        return lo + (hi - lo) * u;
    }
    bool coin() { return (next() >> 63) != 0; }

  private:
    std::uint64_t next() {  // splitmix64
        // The state moves by a fixed step and the lines below only mix a copy of it. Unsigned
        // arithmetic wraps by definition, so the sequence is the same everywhere.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// Physical ranges by name: temperatures in kelvin, flows of either sign, a signal in [0, 1],
// specific heats and powers of water-like streams. Anything else is a modest positive value.
double draw_input(draws& d, const std::string& name) {
    // The magnitude starts at 0.1, so both signs are tried but values next to zero are not.
    if (name == "Gm") return (d.coin() ? 1.0 : -1.0) * d.uniform(0.1, 10.0);
    if (name == "S") return d.uniform(0.0, 1.0);
    if (name == "Peau") return d.uniform(1e3, 1e6);
    // Whole names are matched above, then this suffix, then a leading T. "in.T" is drawn from 250
    // to 400, while "Gm2" matches nothing and falls through to 0.5 to 2.0.
    if (name.size() >= 2 && name.compare(name.size() - 2, 2, ".T") == 0) {
        return d.uniform(250.0, 400.0);
    }
    if (!name.empty() && name[0] == 'T') return d.uniform(250.0, 400.0);
    return d.uniform(0.5, 2.0);
}

double draw_param(draws& d, const std::string& name) {
    if (name == "Cp") return d.uniform(1000.0, 5000.0);
    if (name == "Pnp" || name == "Q") return d.uniform(1e3, 1e5);
    if (name == "Tini") return d.uniform(250.0, 400.0);
    return d.uniform(0.5, 2.0);
}

// Values for one evaluation: x by input position with time at 0, and params in the order in which
// setup looks the names up.
struct point {
    std::vector<double> x;
    std::vector<std::pair<std::string, double>> params;
};

// Output storage: guard bytes throughout, with the entries a method must write pre-filled
// with the never-written NaN where they are doubles.
struct storage {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(room, guard);

    explicit storage(std::size_t doubles = 0) {
        // Stops at the end of the storage however many doubles are asked for. With doubles = 3,
        // bytes 0 to 23 hold the marker NaN and the guard starts at byte 24.
        for (std::size_t i = 0; i < doubles && (i + 1) * 8 <= room; ++i) {
            std::memcpy(bytes.data() + 8 * i, &never_written, 8);
        }
    }
    void* out() { return bytes.data(); }
    // The index is not checked: i must be below 128, the number of doubles that fit in the
    // storage.
    double value(std::size_t i) const {
        double v;
        std::memcpy(&v, bytes.data() + 8 * i, 8);
        return v;
    }
    std::int32_t list_entry(std::size_t i) const {
        std::int32_t v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        return v;
    }
    // The first byte past `end` that is no longer the guard, or nullopt.
    std::optional<std::size_t> written_past(std::size_t end) const {
        // An end at or beyond the storage's size gives nullopt, since no byte is left to look at.
        for (std::size_t i = end; i < bytes.size(); ++i) {
            if (bytes[i] != guard) return i;
        }
        return std::nullopt;
    }
};

// Runs the checks on one plug-in, which the constructor loads before any of them starts. What one
// check learns is kept in members for the next: exports sets register_, and registration_order
// sets reg_, group_, names_ and, through learn_parameters, params_ and the results of the empty
// setup.
class checker {
  public:
    checker(const std::filesystem::path& path, const check_options& options, check_sink& sink)
        : path_(path), options_(options), sink_(sink), plugin_(plugin::load(path)) {}

    void run() {
        // The functions of the checks, in the order of their list.
        constexpr void (checker::*functions[])() = {
            &checker::exports,      &checker::registration_order, &checker::index_lists,
            &checker::write_bounds, &checker::statelessness,      &checker::parameters_check,
            &checker::derivatives,
        };
        // Only the lengths are compared. The two lists are paired by index, so a new check needs
        // its function at the same place here as its entry has in checks.
        static_assert(std::size(functions) == std::size(checks), "one function a check");
        for (std::size_t k = 0; k < std::size(checks); ++k) {
            // Nothing registered: nothing beyond registration to check.
            if (k >= 2 && group_ == nullptr) return;
            step(checks[k].id, functions[k]);
        }
    }

  private:
    void step(const char* id, void (checker::*check)()) {
        // Set before the check runs, because fail puts it into each finding. If a check throws,
        // done is not called and the exception leaves run.
        current_ = id;
        sink_.start(id);
        (this->*check)();
        sink_.done(id);
    }

    // Records the finding and returns, so a check goes on after it; where going on makes no sense,
    // the caller has to return by itself.
    void fail(const std::string& reason) { sink_.found({current_, reason}); }

    std::string input(int p) const {
        // A position outside the names is given as a bare number, so a bad index from a plug-in
        // can still go into a message.
        if (p >= 0 && static_cast<std::size_t>(p) < names_.size()) {
            return std::to_string(p) + " (\"" + names_[p] + "\")";
        }
        return std::to_string(p);
    }

    // ---- exports --------------------------------------------------------------------------

    void exports() {
        // Taken from the file's symbol table and not from the loaded library, so defined global
        // and weak symbols are seen whether or not anything asks for them.
        const binary_info info = read_binary(path_);
        for (const auto& e : info.exports) {
            if (e != "kovFunction") fail("exports \"" + e + "\" besides kovFunction");
        }
        std::uintptr_t record[8];
        // Each word gets a marker of its own, so a changed member shows by its index, and so does
        // one overwritten with a copy of its neighbour.
        for (std::size_t i = 0; i < 8; ++i) record[i] = 0xC0FFEE00u + i;
        const auto before = standin::allocations();
        standin::start_call_log();
        plugin_.entry()(reinterpret_cast<entry_record*>(record));
        const auto calls = standin::stop_call_log();
        for (std::size_t i = 0; i < 8; ++i) {
            if (i != 2 && record[i] != 0xC0FFEE00u + i) {
                fail("kovFunction writes member " + std::to_string(i + 1) +
                     " of the entry record; it may write only the third");
            }
        }
        // An unchanged marker means the member was not written. In that case, as for null,
        // register_ stays null, and registration_order reports that and stops.
        if (record[2] == 0xC0FFEE02u || record[2] == 0) {
            fail("kovFunction hands over no registration function in the third member");
        } else {
            register_ = reinterpret_cast<lor_register_fn>(record[2]);
        }
        if (!calls.empty()) fail("kovFunction calls " + calls[0].op + " in the host");
        // Totals are compared, not live allocations, so storage taken and given back within the
        // call counts too.
        if (standin::allocations().total != before.total) fail("kovFunction allocates");
    }

    // ---- registration ---------------------------------------------------------------------

    void registration_order() {
        if (register_ == nullptr) {
            fail("no registration function to call");
            return;
        }
        standin::start_call_log();
        // The log brackets the construction of the registration, where register_ is called;
        // follow_calling_order then goes through it call by call.
        reg_ = std::make_unique<registration>(register_);
        const auto log = standin::stop_call_log();
        const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(reg_->handle());

        const auto& groups = reg_->engine().groups;
        if (groups.empty()) {
            fail("registers no group");
            return;
        }
        // Points into the engine that reg_ owns, so reg_ must stay as it is while group_ is in
        // use. With several groups, the first is the one the later checks look at.
        group_ = groups.front().get();
        if (groups.size() > 1) fail("adds " + std::to_string(groups.size()) + " groups, not one");
        if (reg_->returned() != group_) {
            fail("returns a handle that is not the group it added");
        }
        // A null input still takes a place, so that an index into names_ remains the input's
        // position.
        for (const lor_input* in : group_->inputs) names_.push_back(in ? in->name : "(null)");
        follow_calling_order(log, b);
        check_slots();
        learn_parameters();
        {
            // Leaves out position 0, which is time. The test for empty keeps the start of the
            // range from passing its end when the group has no inputs.
            std::vector<std::string> known(names_.begin() + (names_.empty() ? 0 : 1), names_.end());
            known.insert(known.end(), params_.begin(), params_.end());
            sink_.names(known);
        }
        // With no record there is no finding here, since setup may have given up before it reached
        // its lookups.
        if (group_->setup != nullptr && params_.empty() && empty_setup_gave_record_) {
            fail("attaches setup and cleanup functions although setup looks up no parameter");
        }
        if ((group_->setup == nullptr) != (group_->cleanup == nullptr)) {
            fail("attaches a setup function without a cleanup function, or the reverse");
        }
        if (group_->setup_cleanup_calls > 1) fail("attaches setup and cleanup more than once");

        // A local registration, gone when this function returns; group_ still points into the
        // first.
        const registration second(register_);
        if (signature(second) != signature(*reg_)) {
            fail("a second registration describes the component differently from the first");
        }
    }

    // Walks the log with one cursor, i: add the group, fetch time and add it, fetch and add each
    // further input, then each equation followed by its attachments, then setup and cleanup at
    // most once. A call out of place ends the walk, because the calls after it could no longer be
    // matched to steps.
    void follow_calling_order(const std::vector<standin::host_call>& log, std::uintptr_t b) {
        const std::uintptr_t g = reinterpret_cast<std::uintptr_t>(group_);
        std::size_t i = 0;
        // False past the end of the log, so log[i] is read after this test only where there is
        // such a call.
        auto at = [&](const char* op) { return i < log.size() && log[i].op == op; };
        auto wrong = [&](const std::string& expected) {
            const std::string got = i < log.size() ? standin::describe(log[i]) : "nothing more";
            fail("call " + std::to_string(i + 1) + " is " + got + "; expected " + expected);
        };
        if (!at("lor_builder_add_group") || log[i].args[0] != b) {
            return wrong("lor_builder_add_group with the builder");
        }
        ++i;
        if (!at("lor_builder_get_time")) return wrong("lor_builder_get_time, for input 0");
        const std::uintptr_t time = log[i++].result;
        // The argument has to be the very handle the call before returned, added to the group
        // under check.
        if (!at("lor_eqn_group_add_input") || log[i].args != std::vector{g, time}) {
            return wrong("lor_eqn_group_add_input of time");
        }
        ++i;
        while (at("lor_builder_get_element_variable")) {
            const auto& get = log[i++];
            // Reported without returning: the call is still in its place, so the cursor stays in
            // step with the log.
            if (get.args[0] != b || get.args[2] != 0) {
                fail("fetches \"" + get.name + "\" with other arguments than the builder and 0");
            }
            if (!at("lor_eqn_group_add_input") || log[i].args != std::vector{g, get.result}) {
                return wrong("lor_eqn_group_add_input of \"" + get.name + "\", at once");
            }
            ++i;
        }
        std::uintptr_t equation = 0;
        std::size_t equations = 0;
        while (at("lor_eqn_group_add_equation") || at("lor_eqn_set_method") ||
               at("lor_eqn_set_param_method")) {
            if (at("lor_eqn_group_add_equation")) {
                equation = log[i++].result;
                ++equations;
                continue;
            }
            // Only the equation added last may receive methods. After the second is added, an
            // attachment to the first's handle ends the walk with "attachments to equation 2
            // only".
            if (log[i].args[0] != equation) {
                return wrong("attachments to equation " + std::to_string(equations) +
                             " only, before the next equation is added");
            }
            ++i;
        }
        // One such call is stepped over. A second stays under the cursor and is reported at the
        // end as a call too many.
        if (at("lor_eqn_group_set_setup_cleanup_fcn")) ++i;
        // The end test below would catch this as well; it is singled out for a message that says
        // inputs come before equations.
        if (equations > 0 &&
            (at("lor_builder_get_element_variable") || at("lor_eqn_group_add_input"))) {
            return wrong(
                "no further input once the first equation is added; all inputs come "
                "first");
        }
        if (i != log.size()) {
            return wrong(equations == 0 ? "all inputs, then the equations"
                                        : "nothing after the equations but setup and cleanup");
        }
    }

    void check_slots() {
        for (std::size_t e = 0; e < group_->equations.size(); ++e) {
            const lor_equation& eq = *group_->equations[e];
            const std::string which = "equation " + std::to_string(e + 1);
            const bool linear = eq.is_linear();
            // Kept apart because method slots and parameter slots are numbered separately, and the
            // same number may stand in both.
            std::set<std::int32_t> method_slots, param_slots;
            for (const auto& s : slots_of(linear))
                (s.param ? param_slots : method_slots).insert(s.slot);
            std::map<std::pair<bool, std::int32_t>, int> seen;
            for (const auto& a : eq.attachments) {
                const auto& allowed = a.param ? param_slots : method_slots;
                const std::string slot =
                    (a.param ? "parameter slot " : "slot ") + std::to_string(a.slot);
                if (!allowed.count(a.slot)) {
                    fail(which + " (" + (linear ? "linear" : "nonlinear") + ") sets " + slot +
                         ", which its kind does not use");
                }
                if (a.method == nullptr) fail(which + " attaches no function at " + slot);
                // The count equals 2 just once, so a slot set three or more times is still
                // reported a single time.
                if (++seen[{a.param, a.slot}] == 2) fail(which + " sets " + slot + " twice");
            }
            // An attachment without a function counts as seen, so it is reported above as
            // attaching none and not here again as unset.
            for (std::int32_t s : method_slots) {
                if (!seen.count({false, s}))
                    fail(which + " leaves slot " + std::to_string(s) + " unset");
            }
            for (std::int32_t s : param_slots) {
                if (!seen.count({true, s})) {
                    fail(which + " leaves parameter slot " + std::to_string(s) + " unset");
                }
            }
        }
    }

    // Writes a registration out as text, so that two can be compared in one step: input names in
    // order, each equation's attachments in the order made, then setup and cleanup. Functions go
    // in by address, so equal signatures mean the same functions. A method attached at slot 3 with
    // address 4096 adds "0:3:4096,"; a parameter method would begin with 1.
    static std::string signature(const registration& r) {
        std::string s;
        for (const lor_input* in : r.engine().groups.front()->inputs) {
            s += (in ? in->name : "(null)") + ";";
        }
        for (const auto& e : r.engine().groups.front()->equations) {
            for (const auto& a : e->attachments) {
                s += std::to_string(a.param) + ":" + std::to_string(a.slot) + ":" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(a.method)) + ",";
            }
            s += "|";
        }
        const lor_group& g = *r.engine().groups.front();
        return s + std::to_string(reinterpret_cast<std::uintptr_t>(g.setup)) + "/" +
               std::to_string(reinterpret_cast<std::uintptr_t>(g.cleanup));
    }

    // The names setup looks up, from a setup with a context that knows none.
    void learn_parameters() {
        if (group_->setup == nullptr) return;
        standin::start_call_log();
        void* record = group_->setup(empty_.handle());
        setup_log_ = standin::stop_call_log();
        // The names come from the logged lookups, in call order; the later checks take member i of
        // a record to belong to params_[i].
        params_ = parameter_lookups(setup_log_);
        empty_record_.assign(params_.size(), 0.0);
        if (record != nullptr) {
            // Copied before cleanup is handed the record; parameters_check looks at the values
            // later. Without a record the copy stays at zeros of the right length.
            std::memcpy(empty_record_.data(), record, 8 * params_.size());
            if (group_->cleanup) group_->cleanup(record);
        }
        empty_setup_gave_record_ = record != nullptr;
    }

    // ---- points and records ---------------------------------------------------------------

    point draw_point(draws& d, bool with_overrides) const {
        // Draws in a fixed order, time, inputs by position and then parameters, so a seed gives
        // the same point for the same names.
        point p;
        p.x.push_back(d.uniform(0.0, 100.0));  // time
        for (std::size_t i = 1; i < names_.size(); ++i) p.x.push_back(draw_input(d, names_[i]));
        for (const auto& name : params_) p.params.emplace_back(name, draw_param(d, name));
        if (with_overrides) {
            // Applied after all draws, so a given value does not shift the others. A name that is
            // both an input and a parameter sets both, and one that is neither has no effect.
            for (const auto& [name, value] : options_.point) {
                for (std::size_t i = 0; i < names_.size(); ++i) {
                    if (names_[i] == name) p.x[i] = value;
                }
                for (auto& [pname, pvalue] : p.params) {
                    if (pname == name) pvalue = value;
                }
            }
        }
        return p;
    }

    // A record for these values, or null when the group has no parameters.
    std::unique_ptr<param_record> record_for(const point& p, parameters& values) const {
        // The caller owns values and declares it before the record, so it outlives the record
        // built from it.
        for (const auto& [name, value] : p.params) values.set(name, value);
        if (group_->setup == nullptr) return nullptr;
        return std::make_unique<param_record>(*group_, values);
    }

    // Null for a group without setup; its methods are then called with a null parameter pointer.
    const double* values_of(const std::unique_ptr<param_record>& r) const {
        return r ? r->values() : nullptr;
    }

    bool record_missing(const std::unique_ptr<param_record>& r) {
        // A null record is a finding only when the group has a setup. The finding is made here, so
        // callers just return or skip what needs the record.
        if (group_->setup != nullptr && (!r || r->values() == nullptr)) {
            fail("setup gives no parameter record, so no method of the group can be called");
            return true;
        }
        return false;
    }

    std::vector<std::int32_t> pattern_of(const lor_equation& eq) const {
        std::vector<std::int32_t> list;
        // A missing pattern slot gives an empty list. Whether the list is terminated is not looked
        // at here, as index_lists reports that.
        if (lor_method m = eq.method(SLOT_PATTERN)) read_index_list(m, list);
        return list;
    }

    // ---- index lists ----------------------------------------------------------------------

    void index_lists() {
        draws d(options_.seed);
        const point p = draw_point(d, false);
        parameters values;
        const auto record = record_for(p, values);
        // Does not end the check: index lists are read without parameters, so only the count of
        // written values is skipped.
        const bool no_record = record_missing(record);
        for (std::size_t e = 0; e < group_->equations.size(); ++e) {
            const lor_equation& eq = *group_->equations[e];
            const std::string which = "equation " + std::to_string(e + 1);
            for (std::int32_t slot : {SLOT_INDEX_LIST, SLOT_PATTERN}) {
                lor_method m = eq.method(slot);
                if (m == nullptr) continue;
                std::vector<std::int32_t> list;
                const std::string where = which + " slot " + std::to_string(slot);
                if (!read_index_list(m, list)) {
                    fail(where + ": the index list has no terminator -1");
                    continue;
                }
                // The index-list slot must give an empty list for both kinds of equation, and so
                // must the pattern slot of a linear one. The position tests below are for
                // nonlinear patterns alone.
                if (slot == SLOT_INDEX_LIST || eq.is_linear()) {
                    if (!list.empty()) fail(where + ": the index list is not empty");
                    continue;
                }
                for (std::size_t k = 0; k < list.size(); ++k) {
                    if (list[k] == 0) fail(where + ": the index list names time (position 0)");
                    // The sign is tested before the cast, which would turn a negative position
                    // into a huge one.
                    if (list[k] < 0 || static_cast<std::size_t>(list[k]) >= names_.size()) {
                        fail(where + ": position " + std::to_string(list[k]) +
                             " is past the last input");
                    }
                    // Equal neighbours fail too, so a list that passes holds no duplicates. In 1,
                    // 3, 2 the fault is found at the last entry, as "3 before 2".
                    if (k > 0 && list[k] <= list[k - 1]) {
                        fail(where + ": positions are not in ascending order (" +
                             std::to_string(list[k - 1]) + " before " + std::to_string(list[k]) +
                             ")");
                        // One finding on order is enough for a list; the positions after it are
                        // not looked at.
                        break;
                    }
                }
            }
            lor_method values_fn = eq.method(SLOT_VALUES);
            if (eq.is_linear() || values_fn == nullptr || no_record) continue;
            const std::size_t n = pattern_of(eq).size();
            // All 128 doubles start as the marker, so the last one changed tells how far the
            // method wrote. If entries 0 and 1 change for a pattern of 3, written is 2 and the
            // method falls short. Gaps before the last entry, and writes past the pattern, are
            // left to write_bounds.
            storage out(room / 8);
            call(values_fn, p.x.data(), values_of(record), out.out());
            std::size_t written = 0;
            for (std::size_t i = 0; i < room / 8; ++i) {
                if (bits_of(out.value(i)) != never_written) written = i + 1;
            }
            if (written < n) {
                fail(which + ": jacobian_values writes " + std::to_string(written) +
                     " values for a pattern of " + std::to_string(n));
            }
        }
    }

    // ---- write bounds ---------------------------------------------------------------------

    struct expectation {
        std::size_t bytes;    // what the method must write
        std::size_t doubles;  // of which doubles that must all be written
    };

    std::optional<expectation> expected(const lor_equation& eq, bool param, std::int32_t slot) {
        // A parameter method gives one double for each input, time included: three inputs make 24
        // bytes.
        if (param) return expectation{8 * names_.size(), names_.size()};
        switch (slot) {
            case SLOT_INDEX_LIST:
                // Room for the terminator alone, since this list has to be empty.
                return expectation{4, 0};
            case SLOT_FLAG:
                return expectation{1, 0};
            case SLOT_RESIDUAL:
                return expectation{8, 1};
            case SLOT_PATTERN:
                // One entry more than the pattern, for the terminator: two positions make 12
                // bytes.
                return expectation{4 * (pattern_of(eq).size() + 1), 0};
            case SLOT_VALUES:
                return expectation{8 * pattern_of(eq).size(), pattern_of(eq).size()};
            default:
                // A slot this switch does not know is passed over by write_bounds; check_slots
                // reports those an equation's kind does not use.
                return std::nullopt;
        }
    }

    void write_bounds() {
        draws d(options_.seed + 1);
        const point p = draw_point(d, false);
        parameters values;
        const auto record = record_for(p, values);
        if (record_missing(record)) return;
        std::vector<double> x = p.x;
        // Every method gets the same x, and the comparison with this copy comes after the last
        // call. A finding therefore names the input that changed and not the method that changed
        // it.
        const std::vector<double> x_before = x;
        std::vector<std::uint64_t> params_before;
        for (std::size_t i = 0; i < params_.size(); ++i) {
            // Without setup there are no parameter names, so the loop does not run and the null
            // pointer is not read.
            params_before.push_back(bits_of(values_of(record)[i]));
        }
        for (std::size_t e = 0; e < group_->equations.size(); ++e) {
            const lor_equation& eq = *group_->equations[e];
            for (const auto& a : eq.attachments) {
                const auto want = expected(eq, a.param, a.slot);
                if (!want || a.method == nullptr) continue;
                const std::string where = "equation " + std::to_string(e + 1) +
                                          (a.param ? " parameter slot " : " slot ") +
                                          std::to_string(a.slot);
                // Only entries that must be doubles are marked; for lists and flags the count is 0
                // and the storage is guard bytes throughout.
                storage out(want->doubles);
                call(a.method, x.data(), values_of(record), out.out());
                if (const auto past = out.written_past(want->bytes)) {
                    fail(where + " writes byte " + std::to_string(*past) +
                         " of its output, past the " + std::to_string(want->bytes) +
                         " bytes its slot allows");
                }
                for (std::size_t i = 0; i < want->doubles; ++i) {
                    if (bits_of(out.value(i)) == never_written) {
                        fail(where + " leaves output entry " + std::to_string(i) + " unwritten");
                        break;
                    }
                }
                // A flag method that writes nothing is found here as well: the guard is still in
                // place and is reported as 165.
                if (a.slot == SLOT_FLAG && !a.param && out.bytes[0] != 1) {
                    fail(where + " writes " + std::to_string(out.bytes[0]) + ", not the byte 1");
                }
            }
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Compared by bits, so a change from +0.0 to -0.0 counts as a write.
            if (bits_of(x[i]) != bits_of(x_before[i])) fail("a method writes input " + input(i));
        }
        for (std::size_t i = 0; i < params_before.size(); ++i) {
            if (bits_of(values_of(record)[i]) != params_before[i]) {
                fail("a method writes the parameter record (\"" + params_[i] + "\")");
            }
        }
    }

    // ---- statelessness --------------------------------------------------------------------

    // The outputs of every method, those that read their first argument apart from the rest.
    struct outputs {
        // Two parts because the last comparison in statelessness concerns only methods that must
        // not look at their first argument.
        std::vector<unsigned char> reading, others;
        bool operator==(const outputs&) const = default;
    };

    outputs evaluate_all(const std::vector<double>& x, const double* params,
                         const eval_record* first_for_others) {
        outputs all;
        for (const auto& eq : group_->equations) {
            for (const auto& a : eq->attachments) {
                if (a.method == nullptr) continue;
                // The whole storage goes into the result, not just the slot's own bytes, so a
                // difference anywhere in it counts; bytes no call writes hold the guard on both
                // sides.
                storage out;
                // Only residual and values methods get a real evaluation record through call. The
                // others get the pointer the caller chose, null or not.
                const bool reads = !a.param && (a.slot == SLOT_RESIDUAL || a.slot == SLOT_VALUES);
                if (reads) {
                    call(a.method, x.data(), params, out.out());
                    all.reading.insert(all.reading.end(), out.bytes.begin(), out.bytes.end());
                } else {
                    a.method(first_for_others, out.out());
                    all.others.insert(all.others.end(), out.bytes.begin(), out.bytes.end());
                }
            }
        }
        return all;
    }

    void statelessness() {
        draws d(options_.seed + 2);
        const point p = draw_point(d, false);
        point q = draw_point(d, false);
        // Both points share x, so the two records alone differ. In a group without parameters the
        // points are the same, and the check comes down to repeating calls.
        q.x = p.x;
        parameters pv, qv;
        const auto pr = record_for(p, pv);
        const auto qr = record_for(q, qv);
        if (record_missing(pr) || record_missing(qr)) return;
        // Interleaved: a plug-in that keeps anything between calls gives itself away here.
        const auto first = evaluate_all(p.x, values_of(pr), nullptr);
        const auto other = evaluate_all(p.x, values_of(qr), nullptr);
        const auto again = evaluate_all(p.x, values_of(pr), nullptr);
        const auto other_again = evaluate_all(p.x, values_of(qr), nullptr);
        if (first != again || other != other_again) {
            fail("repeated calls with the same inputs and parameter record give other results");
        }
        // Built by hand to give the other methods a non-null first argument with real inputs and
        // parameters; their outputs must match those of the first round, which got null.
        const eval_record some{p.x.data(), nullptr, nullptr, values_of(pr)};
        if (evaluate_all(p.x, values_of(pr), &some).others != first.others) {
            fail(
                "a method that must not read its first argument gives another output for a "
                "non-null one");
        }
    }

    // ---- parameters -----------------------------------------------------------------------

    void parameters_check() {
        // Nothing but setup may reach the host: not registration's other calls, not a method.
        {
            draws d(options_.seed + 3);
            const point p = draw_point(d, false);
            parameters values;
            const auto record = record_for(p, values);
            if (!record_missing(record)) {
                // Started once the record exists and stopped before it goes, so the calls setup
                // and cleanup make are not counted against the methods.
                standin::start_call_log();
                evaluate_all(p.x, values_of(record), nullptr);
                const auto calls = standin::stop_call_log();
                if (!calls.empty()) fail("a method calls " + calls.front().op + " in the host");
            }
        }
        if (group_->setup == nullptr) return;
        if (!empty_setup_gave_record_) return;  // said above: nothing further can be checked

        std::set<std::string> unique(params_.begin(), params_.end());
        if (unique.size() != params_.size()) fail("setup looks a parameter name up twice");
        // Looks at the log learn_parameters kept, so setup is not run again for this. The request
        // must match exactly: three parameters need 1 x 24 bytes.
        if (setup_log_.empty() || setup_log_[0].op != "kel_calloc") {
            fail("setup does not begin with kel_calloc");
        } else if (setup_log_[0].args != std::vector<std::uintptr_t>{1, 8 * params_.size()}) {
            fail("setup asks kel_calloc for " + std::to_string(setup_log_[0].args[0]) + " x " +
                 std::to_string(setup_log_[0].args[1]) + " bytes; its " +
                 std::to_string(params_.size()) + " parameters need 1 x " +
                 std::to_string(8 * params_.size()));
        }
        for (std::size_t i = 1; i < setup_log_.size(); ++i) {
            if (setup_log_[i].op != "lor_eqn_get_parameter") {
                fail("setup calls " + setup_log_[i].op + " besides kel_calloc and lookups");
            }
        }
        for (std::size_t i = 0; i < params_.size(); ++i) {
            // The context of that setup knew no names, so each member must hold +0.0. The test is
            // on bits, and -0.0 fails it.
            if (bits_of(empty_record_[i]) != 0) {
                fail("absent parameter \"" + params_[i] + "\" reads " + num(empty_record_[i]) +
                     ", not +0.0");
            }
        }

        // Each member holds its own name's value, in lookup order, bit for bit.
        parameters values;
        // A value under a name that no parameter has; the lookups logged below must not contain
        // it.
        values.set("refhost.unknown", 1.0);
        for (std::size_t i = 0; i < params_.size(); ++i) {
            // The values differ from one another and are exact in binary, so they can be compared
            // with != and a mix-up shows. The third name gets 1002.25; if the third member holds
            // 1001.25, it has the second name's value.
            values.set(params_[i], 1000.25 + static_cast<double>(i));
        }
        standin::start_call_log();
        {
            // The inner block ends the record while the log is still running, so that cleanup's
            // calls are in it and kel_free can be looked for as the last.
            const param_record record(*group_, values);
            if (record.values() == nullptr) {
                fail("setup gives no record although storage is available");
            } else {
                for (std::size_t i = 0; i < params_.size(); ++i) {
                    if (record.values()[i] != 1000.25 + static_cast<double>(i)) {
                        fail("member " + std::to_string(i + 1) + " does not hold \"" + params_[i] +
                             "\", the name looked up " + std::to_string(i + 1) +
                             (i == 0   ? "st"
                              : i == 1 ? "nd"
                              : i == 2 ? "rd"
                                       : "th"));
                    }
                }
            }
        }
        const auto log = standin::stop_call_log();
        const auto names = parameter_lookups(log);
        if (std::find(names.begin(), names.end(), "refhost.unknown") != names.end()) {
            fail("setup looks up a name it does not use");
        }
        if (log.empty() || log.back().op != "kel_free") {
            fail("cleanup does not release the record through kel_free");
        }

        // Cycles leave nothing behind.
        const auto before = standin::allocations();
        // Each pass makes a record and gives it up at once. Storage lost once a cycle adds 64 to
        // the live count.
        for (int i = 0; i < 64; ++i) {
            const param_record r(*group_, values);
        }
        const auto after = standin::allocations();
        if (after.live != before.live) {
            fail(std::to_string(after.live - before.live) +
                 " allocations live after 64 setup and cleanup cycles");
        }
        if (after.bad_frees != before.bad_frees) {
            fail("cleanup releases storage that kel_calloc did not give");
        }

        // No storage: no record and no lookup.
        standin::fail_allocations(1);
        standin::start_call_log();
        // Called directly and not through param_record, so that the returned pointer itself can be
        // examined and, if there is one, handed to cleanup.
        void* record = group_->setup(values.handle());
        const auto failing = standin::stop_call_log();
        // Switched off right after the call, before anything else could meet a failing allocation.
        standin::fail_allocations(0);
        if (record != nullptr) {
            fail("setup returns a record although kel_calloc gave no storage");
            if (group_->cleanup) group_->cleanup(record);
        }
        if (!parameter_lookups(failing).empty()) {
            fail("setup looks parameters up although kel_calloc gave no storage");
        }
    }

    // ---- derivatives ----------------------------------------------------------------------

    void derivatives() {
        draws d(options_.seed + 4);
        std::vector<point> points;
        for (int i = 0; i < options_.random_points; ++i) points.push_back(draw_point(d, false));
        // Drawn last, so giving values does not change the random points. All points are drawn
        // before the first equation, and every equation is tested at the same ones.
        if (!options_.point.empty()) points.push_back(draw_point(d, true));

        for (std::size_t e = 0; e < group_->equations.size(); ++e) {
            const lor_equation& eq = *group_->equations[e];
            lor_method residual = eq.method(SLOT_RESIDUAL);
            lor_method values_fn = eq.method(SLOT_VALUES);
            if (eq.is_linear() || residual == nullptr || values_fn == nullptr) continue;
            const std::string which = "equation " + std::to_string(e + 1);
            const auto pattern = pattern_of(eq);
            // Gathered over all points, since a derivative may well be zero at one of them.
            std::vector<bool> ever_nonzero(pattern.size(), false);
            std::set<std::string> said;
            // One finding for each key in an equation, however many points show it: "wrong2" is
            // said at the first such point and dropped after that.
            auto once = [&](const std::string& key, const std::string& reason) {
                if (said.insert(key).second) fail(reason);
            };
            for (std::size_t pi = 0; pi < points.size(); ++pi) {
                const point& p = points[pi];
                parameters values;
                const auto record = record_for(p, values);
                if (record_missing(record)) return;
                const double* params = values_of(record);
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
                // Differences around a residual that is not finite say nothing, so the point is
                // left out altogether.
                if (!std::isfinite(r0)) continue;
                const std::string at = " at point " + std::to_string(pi + 1) + " (seed " +
                                       std::to_string(options_.seed) + ")";

                std::vector<double> slope(p.x.size(), 0.0);
                std::vector<bool> kink(p.x.size(), false);
                // Grows to the largest of 1, the residual and each slope times its input's size.
                // The tolerances below are set against it, because rounding in a residual with
                // large terms hides small slopes.
                double scale = std::max(1.0, std::fabs(r0));
                for (std::size_t i = 1; i < p.x.size(); ++i) {
                    auto fd = [&](double h) {
                        std::vector<double> up = p.x, down = p.x;
                        up[i] += h;
                        down[i] -= h;
                        // Divides by the distance really taken: h is rounded when added to a large
                        // input, so up[i] - down[i] can differ from 2h.
                        return (r(up) - r(down)) / (up[i] - down[i]);
                    };
                    // The cube root of epsilon, about 6e-6, balances the truncation and rounding
                    // errors of a central difference. It grows with the input: at 300 the step is
                    // about 1.8e-3.
                    const double h = std::cbrt(std::numeric_limits<double>::epsilon()) *
                                     std::max(std::fabs(p.x[i]), 1.0);
                    // The two slopes may differ by a thousandth of the larger, plus a small
                    // absolute amount. 2.0 against 2.01 differs by 0.01, more than about 0.002,
                    // and marks a kink. The test is negated so that a NaN slope marks one too.
                    const double wide = fd(h), narrow = fd(h / 4);
                    slope[i] = wide;
                    // Two steps that disagree: the residual is not smooth here, so neither
                    // says anything about the derivative.
                    kink[i] = !(std::fabs(wide - narrow) <=
                                1e-3 * std::max(std::fabs(wide), std::fabs(narrow)) + 1e-9);
                    scale = std::max(scale, std::fabs(wide) * std::max(std::fabs(p.x[i]), 1.0));
                }
                // A second loop, because scale is complete only when the slopes of all inputs are
                // known. Both loops start at 1, so no derivative with respect to time is taken.
                for (std::size_t i = 1; i < p.x.size(); ++i) {
                    const auto k =
                        std::find(pattern.begin(), pattern.end(), static_cast<std::int32_t>(i));
                    const double unit = std::max(std::fabs(p.x[i]), 1.0);
                    if (k == pattern.end()) {
                        // The slope is weighted by the input's size, to tell a real dependence
                        // from noise. With scale 1000 and input 300, a slope of 1e-5 gives 0.003,
                        // above the limit of 0.001, and is reported.
                        if (!kink[i] && std::fabs(slope[i]) * unit > 1e-6 * scale) {
                            once("unlisted" + std::to_string(i),
                                 which + ": the residual depends on input " + input(i) +
                                     ", which the pattern does not list (slope " + num(slope[i]) +
                                     at + ")");
                        }
                        continue;
                    }
                    // Values stand in the order of the pattern: for pattern 2, 5 the derivative
                    // for input 5 is the second value.
                    const std::size_t pos = static_cast<std::size_t>(k - pattern.begin());
                    const double a = jv.value(pos);
                    // Noted before the skip below, so a point where the residual has a kink still
                    // shows that the entry is used.
                    if (a != 0.0) ever_nonzero[pos] = true;
                    if (kink[i] || !std::isfinite(a)) continue;
                    // A relative part of 1e-4 and an absolute part for rounding in the residual.
                    // With scale and unit 1, 2.0 against 2.0001 is within about 2e-4 and passes,
                    // while 2.0 against 2.001 does not.
                    const double tolerance =
                        1e-4 * std::max(std::fabs(a), std::fabs(slope[i])) + 1e-7 * scale / unit;
                    if (std::fabs(a - slope[i]) > tolerance) {
                        once("wrong" + std::to_string(i),
                             which + ": the derivative with respect to input " + input(i) + " is " +
                                 num(a) + ", the finite difference " + num(slope[i]) + at);
                    }
                }
            }
            for (std::size_t k = 0; k < pattern.size(); ++k) {
                // With no points nothing was evaluated, so there is no finding about zeros.
                if (!ever_nonzero[k] && !points.empty()) {
                    fail(which + ": the listed entry for input " + input(pattern[k]) +
                         " is never non-zero");
                }
            }
        }
    }

    std::filesystem::path path_;
    check_options options_;
    // The caller's sink, held by reference: it must live as long as the checker.
    check_sink& sink_;
    // Declared before reg_ and so destroyed after it: the registration, with its pointers to the
    // plug-in's functions, goes while plugin_ still exists.
    plugin plugin_;
    std::string current_;

    lor_register_fn register_ = nullptr;
    std::unique_ptr<registration> reg_;
    const lor_group* group_ = nullptr;
    std::vector<std::string> names_;  // by position

    // Nothing sets a value in it, so every name setup looks up with it is absent.
    parameters empty_;
    std::vector<std::string> params_;  // in lookup order
    std::vector<standin::host_call> setup_log_;
    std::vector<double> empty_record_;
    // False also when the group has no setup. If setup gave no record, parameters_check stops
    // before the tests that rest on the log and the copy.
    bool empty_setup_gave_record_ = false;
};

}  // namespace

void run_checks(const std::filesystem::path& plugin, const check_options& options,
                check_sink& sink) {
    // The checker lives for this call alone. Neither run nor step catches anything, so an
    // exception from loading or from a check reaches the caller.
    checker(plugin, options, sink).run();
}

}  // namespace refhost
