// What the checks of refhost check share: the plug-in under check and what the checks before
// learnt of it, the random points, guarded output storage, and the report. Each check is a
// function of this context, in a file of its own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <span>
#include "refhost/host/binary.h"
#include "refhost/host/describe.h"
#include "refhost/host/host.h"
#include "refhost/vanta_base_util/allocator.h"

#include "refhost/check/check.h"

namespace refhost::checking {

// A NaN that no arithmetic produces: an output entry that still holds it was never written.
inline constexpr std::uint64_t never_written = 0x7FF4DEADBEEF0001ull;
inline constexpr unsigned char guard = 0xA5;
inline constexpr std::size_t room = 1024;  // bytes of output storage offered to every method

inline std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

inline std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Draws from the seed alone, the same on every platform.
class draws {
  public:
    explicit draws(std::uint64_t seed) : state_(seed) {}

    double uniform(double lo, double hi) {
        const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
        return lo + (hi - lo) * u;
    }
    bool coin() { return (next() >> 63) != 0; }

  private:
    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// Physical ranges by name: temperatures in kelvin, flows of either sign, a signal in [0, 1],
// specific heats and powers of water-like streams. Anything else is a modest positive value.
inline double draw_input(draws& d, const std::string& name) {
    if (name == "Gm") return (d.coin() ? 1.0 : -1.0) * d.uniform(0.1, 10.0);
    if (name == "S") return d.uniform(0.0, 1.0);
    if (name == "Peau") return d.uniform(1e3, 1e6);
    if (name.size() >= 2 && name.compare(name.size() - 2, 2, ".T") == 0) {
        return d.uniform(250.0, 400.0);
    }
    if (!name.empty() && name[0] == 'T') return d.uniform(250.0, 400.0);
    return d.uniform(0.5, 2.0);
}

inline double draw_param(draws& d, const std::string& name) {
    if (name == "Cp") return d.uniform(1000.0, 5000.0);
    if (name == "Pnp" || name == "Q") return d.uniform(1e3, 1e5);
    if (name == "Tini") return d.uniform(250.0, 400.0);
    return d.uniform(0.5, 2.0);
}

struct point {
    std::vector<double> x;
    std::vector<std::pair<std::string, double>> params;
};

// Output storage: guard bytes throughout, with the entries a method must write pre-filled
// with the never-written NaN where they are doubles.
struct storage {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(room, guard);

    explicit storage(std::size_t doubles = 0) {
        for (std::size_t i = 0; i < doubles && (i + 1) * 8 <= room; ++i) {
            std::memcpy(bytes.data() + 8 * i, &never_written, 8);
        }
    }
    void* out() { return bytes.data(); }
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
        for (std::size_t i = end; i < bytes.size(); ++i) {
            if (bytes[i] != guard) return i;
        }
        return std::nullopt;
    }
};

struct check_context {
    check_context(const std::filesystem::path& path, const check_options& run, check_sink& to)
        : file(path), options(run), sink(to), binary(read_binary(path)) {}

    // Loaded once, after the checks of the file alone have read what the loader would run.
    void load() { loaded = plugin::load(file); }

    // A finding of the check under way.
    void fail(const std::string& reason) { sink.found({current, reason}); }

    // An input position with its name, for a message.
    std::string input(int p) const {
        if (p >= 0 && static_cast<std::size_t>(p) < input_names.size()) {
            return std::to_string(p) + " (\"" + input_names[p] + "\")";
        }
        return std::to_string(p);
    }

    point draw_point(draws& d, bool with_overrides) const {
        point p;
        p.x.push_back(d.uniform(0.0, 100.0));  // time
        for (std::size_t i = 1; i < input_names.size(); ++i)
            p.x.push_back(draw_input(d, input_names[i]));
        for (const auto& name : params) p.params.emplace_back(name, draw_param(d, name));
        if (with_overrides) {
            for (const auto& [name, value] : options.point) {
                for (std::size_t i = 0; i < input_names.size(); ++i) {
                    if (input_names[i] == name) p.x[i] = value;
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
        for (const auto& [name, value] : p.params) values.set(name, value);
        if (registered->setup == nullptr) return nullptr;
        return std::make_unique<param_record>(*registered, values);
    }
    const double* values_of(const std::unique_ptr<param_record>& r) const {
        return r ? r->values() : nullptr;
    }
    bool record_missing(const std::unique_ptr<param_record>& r) {
        if (registered->setup != nullptr && (!r || r->values() == nullptr)) {
            fail("setup gives no parameter record, so no method of the group can be called");
            return true;
        }
        return false;
    }
    std::vector<std::int32_t> pattern_of(const lor_equation& eq) const {
        std::vector<std::int32_t> list;
        if (lor_method m = eq.method(SLOT_PATTERN)) read_index_list(m, list);
        return list;
    }

    std::filesystem::path file;
    check_options options;
    check_sink& sink;
    binary_info binary;
    std::optional<plugin> loaded;
    std::string current;
    lor_register_fn register_fn = nullptr;
    std::unique_ptr<registration> reg;
    const lor_group* registered = nullptr;
    std::vector<std::string> input_names;  // by position
    parameters no_values;
    std::vector<std::string> params;  // in lookup order
    std::vector<standin::host_call> setup_log;
    std::vector<double> empty_record;
    bool empty_setup_gave_record = false;
    // The doubles setup's kel_calloc asked for: what a check may read of a record, however many
    // names setup looks up.
    std::size_t record_doubles = 0;
    std::size_t readable_members() const { return std::min(params.size(), record_doubles); }
};

// The outputs of every method, those that read their first argument apart from the rest.
struct outputs {
    std::vector<unsigned char> reading, others;
    bool operator==(const outputs&) const = default;
};

inline outputs evaluate_all(check_context& c, const std::vector<double>& x, const double* params,
                            const eval_record* first_for_others) {
    outputs all;
    for (const auto& eq : c.registered->equations) {
        for (const auto& a : eq->attachments) {
            if (a.method == nullptr) continue;
            storage out;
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

}  // namespace refhost::checking
