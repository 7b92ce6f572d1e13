// A network's definition as its file gives it: the nodes and components by name, what each
// component's file entry gives under each key, the solver's settings and the sweep. Every name
// is held once, in one table, and known by its id; what a component gives is a range of one of
// a few flat arrays.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "refhost/error.h"
#include "refhost/host/natural_order.h"

namespace refhost {

using name_id = std::uint32_t;

// Every name of a definition, each once, side by side in one block of text.
class name_table {
  public:
    name_table()
        : text_(std::make_unique<storage>()), index_(0, by_hash{}, same_text{text_.get()}) {}
    name_table(const name_table& other) : name_table() { *this = other; }
    name_table& operator=(const name_table& other);
    // A table moved from is only to be assigned to or destroyed.
    name_table(name_table&&) noexcept = default;
    name_table& operator=(name_table&&) noexcept = default;

    // The name's id, the one it was given first.
    name_id intern(std::string_view name);
    std::optional<name_id> find(std::string_view name) const;
    std::string_view operator[](name_id id) const {
        const auto& s = *text_;
        return {s.chars.data() + s.starts[id], s.starts[id + 1] - s.starts[id]};
    }
    std::size_t size() const { return text_->starts.size() - 1; }
    std::size_t text_size() const { return text_->chars.size(); }
    // Room for about `names` more names of `chars` characters in all.
    void reserve(std::size_t names, std::size_t chars);

  private:
    struct storage {
        std::string chars;
        std::vector<std::uint32_t> starts{0};  // one more than the names
        std::string_view text(name_id id) const {
            return {chars.data() + starts[id], starts[id + 1] - starts[id]};
        }
    };
    // The index holds a name's id beside its hash, so that it grows without reading the text
    // again, and compares text only where the hashes agree: 32 bits of hash, an entry 8 bytes.
    struct hashed {
        std::uint32_t hash;
        name_id id;
    };
    struct key {
        std::string_view text;
        std::uint32_t hash;
    };
    static key key_of(std::string_view t) {
        return {t, static_cast<std::uint32_t>(std::hash<std::string_view>{}(t))};
    }
    struct by_hash {
        using is_transparent = void;
        std::size_t operator()(const hashed& h) const { return h.hash; }
        std::size_t operator()(const key& k) const { return k.hash; }
    };
    struct same_text {
        using is_transparent = void;
        const storage* s;
        bool operator()(const hashed& a, const hashed& b) const { return a.id == b.id; }
        bool operator()(const key& k, const hashed& b) const {
            return k.hash == b.hash && k.text == s->text(b.id);
        }
        bool operator()(const hashed& a, const key& k) const { return (*this)(k, a); }
    };
    using index = boost::unordered_flat_set<hashed, by_hash, same_text>;

    // Apart from the table, so that a table moved keeps the index's view of its text.
    std::unique_ptr<storage> text_;
    index index_;
};

struct node_spec {
    name_id name = 0;
    std::optional<double> start;
    std::optional<double> fixed;
    int line = 0;
    int column = 0;
};

// What a file gives a component under one key: a name with the value it gives it, and the place
// (line, column) that gives it. A port's and a link's value is a name too.
struct given_name {
    name_id name = 0;
    name_id value = 0;
    int line = 0;
    int column = 0;
};
struct given_number {
    name_id name = 0;
    int line = 0;
    int column = 0;
    double value = 0.0;
};

// A component's entries under one key: a range of one of the definition's flat arrays.
struct given_range {
    std::uint32_t first = 0, size = 0;
};

// The keys of a component's entries: ports name nodes, links name variables, the rest are
// numbers.
enum class given_key { ports, parameters, fixed, links, start };

struct component_spec {
    name_id name = 0;
    name_id type = 0;
    given_range ports;  // port to node
    given_range parameters;
    given_range fixed;  // element variable to value
    given_range links;  // element variable to another variable
    given_range start;
    int line = 0;  // of the component's header, and its column
    int column = 0;
    int type_line = 0;  // of its type
    int type_column = 0;
    int parameters_line = 0;  // of its parameters, where it gives them
    int parameters_column = 0;
};

// A component's entries under one key, in the order of their names, each name once.
template <class Entry>
class given_entries {
  public:
    given_entries(std::span<const Entry> entries, const name_table& names)
        : entries_(entries), names_(&names) {}

    const Entry* find(std::string_view name) const {
        std::size_t lo = 0, hi = entries_.size();
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if ((*names_)[entries_[mid].name] < name) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo < entries_.size() && (*names_)[entries_[lo].name] == name ? &entries_[lo]
                                                                            : nullptr;
    }
    bool count(std::string_view name) const { return find(name) != nullptr; }
    // The entry's place in the range, or -1.
    std::int32_t index_of(std::string_view name) const {
        const Entry* e = find(name);
        return e == nullptr ? -1 : static_cast<std::int32_t>(e - entries_.data());
    }
    std::string_view name(const Entry& e) const { return (*names_)[e.name]; }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const Entry& operator[](std::size_t k) const { return entries_[k]; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    std::span<const Entry> entries_;
    const name_table* names_;
};

// How the Jacobian is factorised at each Newton step: SuiteSparse's KLU, or Eigen's SparseLU.
// The answers agree to rounding; their last bits may not.
enum class linear_solver { klu, sparse_lu };

// Whether this build has KLU; without it every solve uses SparseLU.
bool has_klu();
// An input_error where `which` is KLU and this build has none; `asked_by` begins the message.
void check_available(linear_solver which, std::string_view asked_by);

// The solver's settings as a file or the command line may give them: a tolerance that is a
// positive, finite number, and a whole number of iterations from 1 to most_iterations. Each
// says what is wrong with a value, or nothing.
struct solver_limits {
    static constexpr int most_iterations = 1000000;
    static std::string tolerance_problem(double tolerance) {
        return std::isfinite(tolerance) && tolerance > 0 ? std::string()
                                                         : "must be a positive, finite number";
    }
    static std::string iterations_problem(double n) {
        return n >= 1 && n <= most_iterations && n == std::floor(n)
                   ? std::string()
                   : "must be a whole number from 1 to " + std::to_string(most_iterations);
    }
};

struct solver_settings {
    double tolerance = 1e-10;  // on the scaled residual norm
    int max_iterations = 50;
    // Unset: KLU where the build has it, or the one the network's last solve used. KLU in a
    // build without it is an input_error.
    std::optional<linear_solver> linear;
};

// Where each point of a sweep starts: from the file's start values, so that every point is a
// solve of its own and points can be solved in any order, in parallel, in shards; or from the
// solution of the point before it, a continuation that runs in order.
enum class sweep_start { file, previous };

// A table of cases: a header of names (time, fixed variables, "<component>.<parameter>"), one
// row a point, as read from its CSV file.
struct case_table {
    std::string file;
    std::vector<std::string> names;
    std::vector<location> places;  // of each name in the header
    std::vector<double> cells;     // row after row
    std::size_t rows() const { return names.empty() ? 0 : cells.size() / names.size(); }
};

// One key of a grid: its values, the first key of a grid varying slowest.
struct grid_axis {
    std::string name;
    std::vector<double> values;
    location where;
};

struct sweep_spec {
    std::vector<double> times;
    sweep_start start = sweep_start::file;
    // What is set at each point (a fixed variable or a parameter) to one value a point, in
    // natural order, as a sweep's columns show them.
    std::map<std::string, std::vector<double>, natural_order> values;
    int line = 0;  // of [sweep], and its column
    int column = 0;
    std::string file;  // where it was read, where that is not the network's file
    std::map<std::string, std::pair<int, int>> lines;  // line and column of each swept variable
    // A sweep over a grid, a table of cases or both (every case at every point of the grid)
    // has no time steps: its points are numbered, and their times are 0 or the cases' own.
    std::vector<grid_axis> grid;
    std::optional<case_table> cases;
    bool by_point = false;
    bool time_swept = false;  // of a sweep by point: the cases give each point's time
    std::map<std::string, location> places;  // of each name a grid or the cases sweep
};

// Of a sweep over a grid or cases: its points laid out, times and values a point, from them.
// An input_error where the grid is too large, a name is swept twice, or the table is empty.
void lay_out_points(sweep_spec& sweep);
// A table of cases from its CSV file: a header of names, then rows of finite numbers, each as
// many as the header has; quoted fields (on one line: no name or number holds a line break), and
// lines that end in CRLF, read as CSV has them.
case_table read_cases(const std::filesystem::path& file);

struct network_spec {
    std::string file;
    name_table names;
    std::vector<node_spec> nodes;
    std::vector<component_spec> components;
    // What the components give, each component's entries under a key side by side and in the
    // order of their names.
    std::vector<given_name> port_entries, link_entries;
    std::vector<given_number> parameter_entries, fixed_entries, start_entries;
    solver_settings solver;
    std::optional<sweep_spec> sweep;

    std::string_view name(name_id id) const { return names[id]; }
    std::string_view name_of(const component_spec& c) const { return names[c.name]; }
    std::string_view type_of(const component_spec& c) const { return names[c.type]; }

    given_entries<given_name> ports(const component_spec& c) const {
        return {range(port_entries, c.ports), names};
    }
    given_entries<given_name> links(const component_spec& c) const {
        return {range(link_entries, c.links), names};
    }
    given_entries<given_number> parameters(const component_spec& c) const {
        return {range(parameter_entries, c.parameters), names};
    }
    given_entries<given_number> fixed(const component_spec& c) const {
        return {range(fixed_entries, c.fixed), names};
    }
    given_entries<given_number> start(const component_spec& c) const {
        return {range(start_entries, c.start), names};
    }

    // Definitions made or changed one entry at a time, as a program or a test makes them: each
    // edit keeps the entries of every component in order, a name given again replacing its
    // entry.
    std::size_t add_node(std::string_view name, std::optional<double> start = {},
                         std::optional<double> fixed = {}, int line = 0);
    std::size_t add_component(std::string_view name, std::string_view type, int line = 0);
    void assign(std::size_t component, given_key key, std::string_view name, std::string_view value,
                int line = 0);
    void assign(std::size_t component, given_key key, std::string_view name, double value,
                int line = 0);
    // Whether there was such an entry to erase.
    bool erase(std::size_t component, given_key key, std::string_view name);
    void clear(std::size_t component, given_key key);
    // Another component with the same entries as component `from`, named `name`.
    std::size_t copy_component(std::size_t from, std::string_view name);

  private:
    template <class Entry>
    static std::span<const Entry> range(const std::vector<Entry>& all, given_range r) {
        return {all.data() + r.first, r.size};
    }
    template <class Entry>
    void insert(std::size_t component, given_key key, std::vector<Entry>& all, Entry e);
    given_range& range_of(component_spec& c, given_key key);
};

}  // namespace refhost
