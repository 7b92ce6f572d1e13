// What kov hands back: a solve's Result and a sweep's Sweep, read-only mappings of names to
// values (a sweep's columns NumPy arrays that cannot be written), which pickle and show as tables
// in a notebook.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "python/kov.h"
#include "refhost/tool/writers.h"

namespace kov {
namespace {

using refhost::tool::outcome;

// Imports pandas at call time, so the module itself loads without it. An ImportError, or a
// subclass such as ModuleNotFoundError, is replaced by one that starts with the caller's text, for
// example "kov.Result.to_pandas needs pandas, ...".
py::object pandas(const char* what) {
    try {
        return py::module_::import("pandas");
    } catch (py::error_already_set& e) {
        // Whatever else pandas raises while it loads goes on to the caller unchanged, because
        // saying that pandas is missing would hide the real error.
        if (!e.matches(PyExc_ImportError)) throw;
        throw py::import_error(std::string(what) +
                               " needs pandas, which is not installed (Debian's python3-pandas)");
    }
}

// Python's html.escape does the work, quotes included, so a variable name holding a less-than sign
// or an ampersand shows as text in a cell instead of being read as markup.
std::string escaped(const std::string& s) {
    return py::module_::import("html").attr("escape")(s).cast<std::string>();
}

// A value as an HTML cell shows it: repr's digits, which read back as the same double.
std::string shown(const py::handle& v) {
    return escaped(py::repr(v).cast<std::string>());
}

// The Python face of one solve. The data behind d_ is const and shared; what a Result adds is a
// set of lookups built on first use: two dicts and a name index. Position i means the same
// variable in d_->variables, in point().values and in index_, and value(i) is where a raw number
// becomes a float or None.
class Result {
  public:
    static constexpr const char* unmade =
        "a kov.Result made by __new__ is not initialised; a Result is what kov.solve or "
        "Network.solve returns, or pickle.loads of one";
    explicit Result(std::shared_ptr<const result_data> d) : d_(std::move(d)) {}

    const char* outcome() const { return d_->converged() ? "converged" : "failed"; }
    py::object message() const {
        // Both arms are wrapped as py::object because the conditional operator needs one common
        // type, and None and str have different ones.
        return d_->converged() ? py::object(py::none()) : py::object(py::str(d_->o.message));
    }
    int iterations() const { return d_->point().iterations; }
    double residual_norm() const { return d_->point().residual_norm; }
    py::dict blocks() const {
        py::dict b;
        b["count"] = d_->o.blocks;
        b["largest"] = d_->o.largest_block;
        return b;
    }
    py::dict values() {
        // None marks a dict not yet built. Even a result with no variables is cached, since an
        // empty dict is not None. Later calls hand back the same dict object, not a fresh one.
        if (values_.is_none()) {
            py::dict v;
            for (std::size_t i = 0; i < d_->variables.size(); ++i) {
                v[py::str(d_->variables[i].name.str())] = value(i);
            }
            values_ = v;
        }
        return values_;
    }
    py::dict status() {
        if (status_.is_none()) {
            py::dict s;
            for (const auto& v : d_->variables) {
                s[py::str(v.name.str())] = py::str(refhost::tool::status_name(v.status));
            }
            status_ = s;
        }
        return status_;
    }
    py::object worst_equations() const {
        // This test must come first: only a failed solve goes on to look up the key in the
        // writer's JSON. A result unpickled answers from the JSON text it carried, so no equations
        // need to be kept apart from it.
        if (d_->converged()) return py::none();
        return to_dict()["worst_equations"];
    }
    // The lookup behind result[name]. The list of all names is built only after a miss, to give
    // the error message a close match to suggest; a hit costs one hash lookup once the index is
    // there.
    py::object item(const std::string& name) {
        const auto at = find(name);
        if (!at) {
            std::vector<std::string> names;
            for (const auto& v : d_->variables) names.push_back(v.name.str());
            throw py::key_error(refhost::printable(name) + ": no such variable" +
                                refhost::suggestion(name, names));
        }
        return value(*at);
    }
    // Takes any object, so that `3 in result` is False and not a TypeError; the type test must
    // stay ahead of the cast, which would throw for something that is not a str.
    bool contains(const py::object& name) {
        return py::isinstance<py::str>(name) && find(name.cast<std::string>()).has_value();
    }
    std::size_t size() const { return d_->variables.size(); }
    py::list keys() const {
        py::list names;
        for (const auto& v : d_->variables) names.append(py::str(v.name.str()));
        return names;
    }
    // Calls value(i) afresh for each pair and neither reads nor fills the values_ cache, which
    // lets it stay const. An undetermined variable is paired with None.
    py::list items() const {
        py::list pairs;
        for (std::size_t i = 0; i < d_->variables.size(); ++i) {
            pairs.append(py::make_tuple(py::str(d_->variables[i].name.str()), value(i)));
        }
        return pairs;
    }
    // Iterates over a list of names made for this call, as a dict iterates over its keys, so the
    // iterator depends on nothing inside the Result.
    py::object iter() const { return keys().attr("__iter__")(); }
    // A Series of the values by name, the statuses beside them as the Series' `status`.
    py::object to_pandas() const {
        auto pd = pandas("kov.Result.to_pandas");
        py::list names = keys(), values, statuses;
        for (std::size_t i = 0; i < d_->variables.size(); ++i) {
            const py::object v = value(i);
            // None becomes NaN here, so that the value column holds floats alone; the status
            // column beside it still tells an undetermined variable from a number.
            values.append(v.is_none() ? py::object(py::float_(std::nan(""))) : v);
            statuses.append(py::str(refhost::tool::status_name(d_->variables[i].status)));
        }
        // The result is a DataFrame of two columns, value and status, with the names as an index
        // called "variable". The three lists are filled in the order of the variables, which is
        // what lines up their rows.
        return pd.attr("DataFrame")(
            py::dict(py::arg("value") = values, py::arg("status") = statuses),
            py::arg("index") = pd.attr("Index")(names, py::arg("name") = "variable"));
    }
    std::string html() const {
        std::string h = "<p><b>kov.Result</b> " + std::string(outcome()) + ": " +
                        refhost::count(d_->variables.size(), "variable") + ", " +
                        refhost::count(d_->o.blocks, "block") + "</p>";
        if (!d_->converged()) h += "<p>" + escaped(d_->o.message) + "</p>";
        h += "<table><thead><tr><th>variable</th><th>value</th><th>status</th></tr></thead>"
             "<tbody>";
        // A network of thousands shows its ends, as pandas shows a long frame.
        const std::size_t n = d_->variables.size(), ends = n > 60 ? 20 : n;
        // Writes one table row into h. Names and values pass through escaping; the status is one
        // of status_name's own words and goes in as it is.
        const auto row = [&](std::size_t i) {
            h += "<tr><td>" + escaped(d_->variables[i].name.str()) + "</td><td>" + shown(value(i)) +
                 "</td><td>" + refhost::tool::status_name(d_->variables[i].status) + "</td></tr>";
        };
        for (std::size_t i = 0; i < ends; ++i) row(i);
        // True only when rows were left out. With 61 variables ends is 20: the first 20 are shown,
        // then "21 more variable" as count words it, then the last 20. With 60, ends is 60 and the
        // loop above has shown them all. As n is over 60 here, the two ends cannot overlap.
        if (ends < n) {
            h += "<tr><td colspan=\"3\">… " + refhost::count(n - 2 * ends, "more variable") +
                 " …</td></tr>";
            for (std::size_t i = n - ends; i < n; ++i) row(i);
        }
        return h + "</tbody></table>";
    }
    // What a pickle holds: each variable's name, status and value, how the solve went, and the
    // JSON its writer makes, which a result unpickled hands back as it was.
    py::tuple state() const {
        py::list variables;
        for (std::size_t i = 0; i < d_->variables.size(); ++i) {
            const auto v = d_->variables[i];
            // The raw double is stored even for an undetermined variable. Its status travels with
            // it, so value() gives None again after unpickling.
            variables.append(
                py::make_tuple(v.name.str(), static_cast<int>(v.status), d_->point().values[i]));
        }
        const auto& p = d_->point();
        // from_checked_state reads these eight parts by position: variables, converged,
        // iterations, residual norm, message, blocks, largest block, JSON. A change of order or
        // number here must be made there too, and pickles already written would no longer load.
        return py::make_tuple(variables, p.converged, p.iterations, p.residual_norm, d_->o.message,
                              d_->o.blocks, d_->o.largest_block, json_text());
    }
    // Turns pybind11's cast_error, whose text speaks of C++ types, into a message about the
    // pickle. The wrong-length error is a plain runtime_error, not a cast_error, so it passes
    // through with its own words.
    static Result from_state(const py::tuple& t) {
        try {
            return from_checked_state(t);
        } catch (const py::cast_error&) {
            throw std::runtime_error(
                "kov.Result: not a pickled Result: a part of it is not of "
                "its type");
        }
    }
    // Rebuilds just enough of a solve for the other methods to work: the variables, one row of
    // values, one point that refers to that row, and the stored JSON. drawn_on is not set, which
    // is what makes svg() return None.
    static Result from_checked_state(const py::tuple& t) {
        if (t.size() != 8) throw std::runtime_error("kov.Result: not a pickled Result");
        refhost::variable_list variables;
        std::vector<double> values;
        for (py::handle item : t[0].cast<py::list>()) {
            const auto v = item.cast<py::tuple>();
            // The 0.0 is only a filler: value() reads the numbers from the point's row, which is
            // filled below, and not from the variable.
            variables.add(v[0].cast<std::string>(),
                          static_cast<refhost::variable_status>(v[1].cast<int>()), 0.0);
            values.push_back(v[2].cast<double>());
        }
        auto d = std::make_shared<result_data>(variables);
        // The order matters: the rows are given their width, then room for one row is made, and
        // only then does row(0) have storage to copy into.
        d->o.values = refhost::tool::value_rows(values.size());
        d->o.values.make_room(1);
        std::copy(values.begin(), values.end(), d->o.values.row(0));
        refhost::tool::point_result p;
        p.converged = t[1].cast<bool>();
        p.iterations = t[2].cast<int>();
        p.residual_norm = t[3].cast<double>();
        // The point does not own its values; it refers to row 0 of d->o.values. So the row must be
        // in its final place before this line, and the rows must not be reallocated afterwards.
        p.values = {d->o.values.row(0), values.size()};
        d->o.points.push_back(p);
        d->o.message = t[4].cast<std::string>();
        // A failed solve also gets an entry in the list of failures, for point 0, the only point
        // there is, so that the outcome and its point agree on how it went.
        if (!p.converged) d->o.failures.push_back({0, d->o.message});
        d->o.blocks = t[5].cast<std::size_t>();
        d->o.largest_block = t[6].cast<std::size_t>();
        // Kept word for word, as json_text() returns this text in place of running the writer over
        // the rebuilt outcome, which holds less than the solve did.
        d->json = t[7].cast<std::string>();
        return Result(std::move(d));
    }
    // The network's diagram with this solve's values; None of a result unpickled, or of a
    // network too large to draw.
    py::object svg() const {
        if (!d_->drawn_on) return py::none();
        return svg_of(*d_->drawn_on, d_.get(), true);
    }
    // refhost solve --json's object, made by its writer.
    py::object to_dict() const { return py::module_::import("json").attr("loads")(json_text()); }
    std::string repr() const {
        return "<kov.Result " + std::string(outcome()) + ": " +
               refhost::count(d_->variables.size(), "variable") + ", " +
               refhost::count(d_->o.blocks, "block") + ">";
    }

  private:
    // The one source of the JSON for to_dict, worst_equations and pickling. The stored text wins
    // where there is any; otherwise the writer makes it anew on each call.
    std::string json_text() const {
        if (d_->json) return *d_->json;
        // Other Python threads can run while the writer works, so nothing in this scope may touch
        // a Python object. It reads only through d_, which this Result keeps alive.
        py::gil_scoped_release released;
        return refhost::tool::json_text(d_->o);
    }
    // Gives a variable's position, or nullopt for an unknown name. The index is made at the first
    // lookup, which is why this method, item and contains are not const.
    std::optional<std::size_t> find(const std::string& name) {
        if (index_.empty()) {
            index_.reserve(d_->variables.size());
            for (std::size_t i = 0; i < d_->variables.size(); ++i) {
                // emplace leaves an entry that is already there alone, so a name met twice would
                // keep its first position.
                index_.emplace(d_->variables[i].name.str(), i);
            }
        }
        const auto at = index_.find(name);
        if (at == index_.end()) return std::nullopt;
        return at->second;
    }
    // Whether a number exists is decided by the variable's status, never by the number itself: an
    // undetermined variable has a slot in the row too, but what lies there is not shown.
    py::object value(std::size_t i) const {
        if (!refhost::tool::determined(d_->variables[i])) return py::none();
        return py::float_(d_->point().values[i]);
    }

    std::shared_ptr<const result_data> d_;
    py::object values_ = py::none(), status_ = py::none();
    std::unordered_map<std::string, std::size_t> index_;
};

// Which shard of which sweep a Sweep is: the whole sweep is its shard 1 of 1.
struct shard_of_sweep {
    // The member order is relied on: Sweep::from_state and sweep_object fill this struct by
    // position, as identity, shard, shards, assigned.
    std::string identity;
    std::size_t shard = 1, shards = 1, assigned = 0;
};

// The Python face of a sweep. values_ is one block, a row for each point and a column for each
// name, so point r of column j is at r * k + j, with k the number of names. time_, converged_ and
// points_ run parallel to its rows, and the size of converged_ is the number of points.
class Sweep {
  public:
    static constexpr const char* unmade =
        "a kov.Sweep made by __new__ is not initialised; a Sweep is what kov.sweep, "
        "Network.sweep or kov.merge returns, or pickle.loads of one";
    Sweep(py::array_t<double> time, py::array_t<double> values, std::vector<std::string> names,
          std::vector<bool> converged, py::array_t<std::int64_t> points, shard_of_sweep of)
        : time_(std::move(time)),
          values_(std::move(values)),
          names_(std::move(names)),
          converged_(std::move(converged)),
          points_(std::move(points)),
          of_(std::move(of)) {
        // The arrays are the sweep's, as it was solved: a column written through would change
        // what the next reading of it gives.
        read_only(time_);
        // Switching off the flag acts on the array object handed in, not on a copy, so whoever
        // builds a Sweep must pass arrays that nobody else still has to write to.
        read_only(values_);
        read_only(points_);
    }

    const py::array_t<double>& time() const { return time_; }
    const py::array_t<std::int64_t>& points() const { return points_; }
    py::tuple shard() const { return py::make_tuple(of_.shard, of_.shards); }
    const std::vector<std::string>& names() const { return names_; }
    std::size_t size() const { return converged_.size(); }
    py::array outcomes() const {
        // U9 is NumPy's fixed-width text of nine UTF-32 characters, the length of "converged", the
        // longer of the two words.
        py::array out(py::dtype("<U9"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(size())});
        auto* chars = static_cast<char32_t*>(out.mutable_data());
        for (std::size_t k = 0; k < converged_.size(); ++k) {
            const char* word = converged_[k] ? "converged" : "failed";
            for (std::size_t c = 0; c < 9; ++c) {
                // Shorter text is padded with zeros, which NumPy drops on reading. For point 1 of
                // a sweep, "failed" fills characters 9 to 14 and zeros fill 15 to 17. The array is
                // fresh memory, so the padding has to be written.
                chars[9 * k + c] = c < std::strlen(word) ? static_cast<char32_t>(word[c]) : 0;
            }
        }
        return out;
    }
    // The column of `name`: a view of the sweep's block, one value a point.
    py::array_t<double> column(const std::string& name) const {
        const auto at = std::find(names_.begin(), names_.end(), name);
        if (at == names_.end()) {
            throw py::key_error(refhost::printable(name) +
                                ": no column of that name (the sweep has a column for each "
                                "selected variable that has values)" +
                                refhost::suggestion(name, names_));
        }
        const auto j = static_cast<std::size_t>(at - names_.begin());
        // The stride in bytes from one point's value to the next in the same column, that is, a
        // whole row. With three names it is 24, and column 1 reads the doubles at 1, 4 and 7 of
        // the block.
        const auto width = static_cast<py::ssize_t>(names_.size() * sizeof(double));
        // Passing values_ as the base makes this a view without a copy, and holds a reference to
        // the block, so a column stays valid after its Sweep is gone.
        py::array_t<double> c({static_cast<py::ssize_t>(size())}, {width}, values_.data() + j,
                              values_);
        read_only(c);
        return c;
    }
    bool contains(const py::object& name) const {
        return py::isinstance<py::str>(name) &&
               std::find(names_.begin(), names_.end(), name.cast<std::string>()) != names_.end();
    }
    py::list keys() const { return py::cast(names_); }
    py::list items() const {
        py::list pairs;
        // Each array is a view from column(), so listing all the pairs copies no values.
        for (const auto& n : names_) pairs.append(py::make_tuple(n, column(n)));
        return pairs;
    }
    py::object iter() const { return keys().attr("__iter__")(); }
    // As pandas shows a frame: the first and the last five points where there are more than 20.
    std::string html() const {
        std::string h = "<p><b>kov.Sweep</b>: " + refhost::count(size(), "point") + ", " +
                        refhost::count(names_.size(), "variable") +
                        "</p><table><thead><tr>"
                        "<th>time</th>";
        for (const auto& n : names_) h += "<th>" + escaped(n) + "</th>";
        h += "<th>outcome</th></tr></thead><tbody>";
        const std::size_t k = names_.size();
        const auto row = [&](std::size_t r) {
            // The time is made a Python float first, so that shown() prints its plain repr and not
            // that of a NumPy scalar.
            h += "<tr><td>" + shown(py::float_(time_.data()[r])) + "</td>";
            for (std::size_t j = 0; j < k; ++j) {
                h += "<td>" + shown(py::float_(values_.data()[r * k + j])) + "</td>";
            }
            h += std::string("<td>") + (converged_[r] ? "converged" : "failed") + "</td></tr>";
        };
        // With 20 points each one gets a row; with 21 there are points 0 to 4, a row of dots, and
        // 16 to 20. The threshold also keeps size() - 5 from going below zero.
        if (size() <= 20) {
            for (std::size_t r = 0; r < size(); ++r) row(r);
        } else {
            for (std::size_t r = 0; r < 5; ++r) row(r);
            // The cell spans the k variables and the two columns around them, time and outcome.
            h += "<tr><td colspan=\"" + std::to_string(k + 2) + "\">…</td></tr>";
            for (std::size_t r = size() - 5; r < size(); ++r) row(r);
        }
        return h + "</tbody></table>";
    }
    // Also what kov.merge reads a shard by, and makes the whole sweep of.
    py::tuple state() const {
        // from_state takes these eight parts by position, so both must change together. The shard
        // goes in as a pair, which makes it one part and not two.
        return py::make_tuple(time_, values_, names_, py::cast(converged_), points_, of_.identity,
                              shard(), of_.assigned);
    }
    static Sweep from_state(const py::tuple& t) {
        // Always throws. What it throws is a runtime_error but not a cast_error, so the catch at
        // the end of this function does not swallow the refusals made inside the try.
        const auto refuse = [](const std::string& why) {
            throw std::runtime_error("kov.Sweep: not a pickled Sweep" + why);
        };
        if (t.size() != 8) refuse("");
        try {
            // Copies of their own, so that making them read-only touches no one else's.
            py::array_t<double> time = py::array_t<double>(t[0]).attr("copy")();
            // NumPy's copy method lays its result out in C order, row after row without gaps.
            // column(), html() and to_numpy() all rely on that when they step through the raw
            // data, so an array pickled with another layout is put right here.
            py::array_t<double> values = py::array_t<double>(t[1]).attr("copy")();
            py::array_t<std::int64_t> points = py::array_t<std::int64_t>(t[4]).attr("copy")();
            auto names = t[2].cast<std::vector<std::string>>();
            auto converged = t[3].cast<std::vector<bool>>();
            const auto shard = t[6].cast<std::pair<std::size_t, std::size_t>>();
            const auto assigned = t[7].cast<std::size_t>();
            // A column is a view of the block at a stride of its width: a block of another
            // shape than the points and columns say would be read past its end.
            const auto n = static_cast<py::ssize_t>(converged.size());
            const auto k = static_cast<py::ssize_t>(names.size());
            // The number of dimensions is tested before the extents in each case, since asking
            // shape() for an axis that is not there throws. n comes from the converged flags and k
            // from the names, the two lists that the arrays must agree with.
            if (time.ndim() != 1 || time.shape(0) != n || points.ndim() != 1 ||
                points.shape(0) != n || values.ndim() != 2 || values.shape(0) != n ||
                values.shape(1) != k) {
                refuse(": its arrays are not each of its " + std::to_string(n) + " points (and " +
                       std::to_string(k) + " columns)");
            }
            // assigned counts the points given to this shard, and may exceed those it holds, as
            // when a sweep stopped early: 10 assigned with 8 held is accepted, 10 with 12 is
            // refused. Shard (3, 2) and shard (0, 4) are refused as well.
            if (shard.first < 1 || shard.first > shard.second || assigned < converged.size()) {
                refuse(": its shard is not k of n, 1 <= k <= n, holding at most its points");
            }
            return Sweep(std::move(time), std::move(values), std::move(names), std::move(converged),
                         std::move(points),
                         {t[5].cast<std::string>(), shard.first, shard.second, assigned});
        } catch (const py::cast_error&) {
            refuse(": a part of it is not of its type");
        }
        // Never reached, as refuse throws; it is here because the compiler cannot tell that from a
        // lambda's call and would see a path that returns nothing.
        throw std::logic_error("unreachable");
    }
    // Builds a structured array, one record a point, with a field for time and then one for each
    // variable. Unlike column(), this copies, so the caller may write to the result.
    py::array to_numpy() const {
        py::list fields;
        fields.append(py::make_tuple("time", "<f8"));
        for (const auto& n : names_) fields.append(py::make_tuple(n, "<f8"));
        py::array out(py::dtype::from_args(fields),
                      std::vector<py::ssize_t>{static_cast<py::ssize_t>(size())});
        // All the fields are eight-byte doubles with no padding between them, so the records can
        // be filled as one flat run of k + 1 doubles a point.
        auto* rows = static_cast<double*>(out.mutable_data());
        const double* t = time_.data();
        const double* v = values_.data();
        const std::size_t k = names_.size();
        {
            // The raw pointers were taken above while the GIL was held; the loop itself copies
            // plain memory and reads C++ vectors, so other threads may run during a large copy.
            py::gil_scoped_release released;
            for (std::size_t r = 0; r < size(); ++r) {
                rows[r * (k + 1)] = t[r];
                // With two variables, record 1 starts at double 3: its time goes to 3, and values
                // 2 and 3 of the block go to 4 and 5.
                std::memcpy(rows + r * (k + 1) + 1, v + r * k, k * sizeof(double));
            }
        }
        return out;
    }
    py::object to_pandas() const {
        auto pd = pandas("kov.Sweep.to_pandas (to_numpy() gives the same values without it)");
        auto index = pd.attr("Index")(time_, py::arg("name") = "time");
        return pd.attr("DataFrame")(values_, py::arg("index") = index, py::arg("columns") = names_);
    }
    std::string repr() const {
        // The shard is named only where the sweep was split, as in "kov.Sweep shard 2/4"; a whole
        // sweep, shard 1 of 1, shows none.
        const std::string which = of_.shards > 1 ? " shard " + std::to_string(of_.shard) + "/" +
                                                       std::to_string(of_.shards)
                                                 : "";
        return "<kov.Sweep" + which + ": " + refhost::count(size(), "point") + ", " +
               refhost::count(names_.size(), "variable") + ">";
    }

  private:
    // Sets NumPy's own flag, after which an assignment through this array raises a ValueError in
    // Python.
    static void read_only(py::array& a) { a.attr("flags").attr("writeable") = false; }

    py::array_t<double> time_, values_;
    std::vector<std::string> names_;
    std::vector<bool> converged_;
    py::array_t<std::int64_t> points_;
    shard_of_sweep of_;
};

}  // namespace

// The block made smaller, or where the allocator will not, left as it is.
double* shrink(double* block, std::size_t bytes) {
    // At least one byte is asked for, because realloc to zero bytes may free the block and return
    // null, and the fallback below would then hand back freed memory. After any other null the old
    // block is still valid.
    void* smaller = std::realloc(block, std::max<std::size_t>(1, bytes));
    return smaller != nullptr ? static_cast<double*>(smaller) : block;
}

// Moves a finished sweep out of the outcome: names, times, indexes and flags are copied, while the
// block of values changes hands without a copy. The outcome has given up its values afterwards.
// The identity and shard numbers are not set here.
sweep_values take_values(outcome& o, bool keep_going) {
    sweep_values s;
    const auto columns = refhost::tool::csv_columns(o);
    for (std::size_t c : columns) s.names.push_back(o.variables[c].name.str());
    s.rows = o.points.size();
    // Without keep_going a failure ends the sweep, so the failed point is the last one: a sweep
    // that stopped at its fourth point gives 3 rows. With keep_going all the points stay, and the
    // failed ones are blanked below.
    if (!keep_going && !o.converged()) --s.rows;  // the point that failed
    // The sweep kept these columns alone, in this order: its rows are the arrays' as they are.
    const std::size_t k = o.values.width();
    // From here the block belongs to this function and then to s. The width is read before the
    // release, while the rows still describe the block.
    double* rows = o.values.release();
    for (std::size_t r = 0; r < s.rows; ++r) {
        const auto& p = o.points[r];
        s.time.push_back(p.time);
        s.points.push_back(static_cast<std::int64_t>(p.index));
        s.converged.push_back(p.converged);
        // A failed point keeps its row, so that rows and points stay in step, but its numbers are
        // not a solution and become NaN. With two columns, a failure at point 1 blanks doubles 2
        // and 3.
        if (!p.converged) std::fill(rows + r * k, rows + (r + 1) * k, std::nan(""));
    }
    s.block = shrink(rows, s.rows * k * sizeof(double));
    s.assigned = o.assigned;
    return s;
}

// Makes the Python Sweep, with s as the source to be emptied. It creates Python objects
// throughout, so the GIL must be held.
py::object sweep_object(sweep_values&& s) {
    // The capsule frees the block when the last array that refers to it goes. It must be free and
    // not delete, as the block has been through realloc in shrink().
    py::capsule owner(s.block, [](void* block) { std::free(block); });
    const auto n = static_cast<py::ssize_t>(s.rows), k = static_cast<py::ssize_t>(s.names.size());
    // Given a base, pybind11 wraps the memory instead of copying it, so the shape {n, k} must
    // match how the block was filled.
    py::array_t<double> values({n, k}, s.block, owner);
    py::array_t<double> time(n);
    std::copy(s.time.begin(), s.time.end(), time.mutable_data());
    py::array_t<std::int64_t> points(n);
    std::copy(s.points.begin(), s.points.end(), points.mutable_data());
    return py::cast(Sweep(std::move(time), std::move(values), std::move(s.names),
                          std::move(s.converged), std::move(points),
                          {std::move(s.identity), s.shard, s.shards, s.assigned}));
}

// Passes the shared pointer on, so the solve's data is not copied; through the Result it is const
// from then on.
py::object result_object(std::shared_ptr<result_data> d) {
    return py::cast(Result(std::move(d)));
}

// Registers both types with pybind11. It has to run before result_object or sweep_object, whose
// py::cast needs the types to be known. Neither class is given an init, so Python code gets its
// objects from those functions or from unpickling.
void bind_results(py::module_& m) {
    py::class_<Result>(m, "Result",
                       "What a solve found: a read-only mapping of each variable's name to its "
                       "value (None for an undetermined one), with its status and how it "
                       "converged.")
        .def_property_readonly("outcome", checked(&Result::outcome),
                               "str: \"converged\" or \"failed\"")
        .def_property_readonly("values", checked(&Result::values),
                               "dict[str, float | None]: each variable's value by name; None "
                               "for an undetermined one")
        .def_property_readonly("status", checked(&Result::status),
                               "dict[str, str]: \"fixed\", \"solved\" or \"undetermined\" by "
                               "name")
        .def_property_readonly("iterations", checked(&Result::iterations),
                               "int: the most Newton iterations one block took")
        .def_property_readonly("residual_norm", checked(&Result::residual_norm),
                               "float: the largest scaled residual norm of the blocks at the end")
        .def_property_readonly("blocks", checked(&Result::blocks),
                               "dict[str, int]: count, the blocks; largest, the equations of "
                               "the largest")
        .def_property_readonly("message", checked(&Result::message),
                               "str | None: why it failed; None if it did not")
        .def_property_readonly("worst_equations", checked(&Result::worst_equations),
                               "list[dict] | None: of a failed solve, the failed block's "
                               "equations with the largest residuals (equation, "
                               "scaled_residual, unknowns); None if it converged")
        .def("__getitem__", checked(&Result::item), py::arg("name"),
             "float | None: the variable's value (None where undetermined); KeyError for a "
             "name that is none")
        .def("__contains__", checked(&Result::contains), py::arg("name"))
        .def("__len__", checked(&Result::size))
        .def("__iter__", checked(&Result::iter))
        .def("keys", checked(&Result::keys),
             "list[str]: the variables' names, in the network's order")
        .def("items", checked(&Result::items),
             "list[tuple[str, float | None]]: (name, value) of each variable")
        .def("to_dict", checked(&Result::to_dict), "dict: the object refhost solve --json prints")
        .def("to_pandas", checked(&Result::to_pandas),
             "pandas.DataFrame indexed by variable: its value and its status (needs pandas)")
        .def("_repr_html_", checked(&Result::html))
        .def("_repr_svg_", checked(&Result::svg),
             "The network's diagram with this result's values, as SVG text: what a notebook "
             "shows. None where the network has more components than a drawing shows (2,000) "
             "or the result was unpickled (it keeps no network).")
        .def("__repr__", checked(&Result::repr))
        .def(py::pickle([](const Result* r) { return initialised(r).state(); },
                        [](const py::tuple& t) { return Result::from_state(t); }));

    py::class_<Sweep>(m, "Sweep",
                      "A sweep's points: a read-only mapping of each variable's name to a "
                      "read-only NumPy array, a value a point. len() is the points, as a "
                      "DataFrame's is its rows.")
        .def_property_readonly("time", checked(&Sweep::time),
                               "numpy.ndarray of float64: each point's time, read-only")
        .def_property_readonly("points", checked(&Sweep::points),
                               "numpy.ndarray of int64: each point's index among the whole "
                               "sweep's points, from 0: of shard k of n, every n-th from k - 1")
        .def_property_readonly("shard", checked(&Sweep::shard),
                               "tuple[int, int]: (k, n), shard k of n of its sweep; (1, 1) for a "
                               "whole sweep")
        .def_property_readonly("names", checked(&Sweep::names),
                               "list[str]: the variables, a column each")
        .def_property_readonly("outcomes", checked(&Sweep::outcomes),
                               "numpy.ndarray of str: \"converged\" or \"failed\", a point")
        .def("__getitem__", checked(&Sweep::column), py::arg("name"),
             "numpy.ndarray of float64: the variable's column, a value a point, read-only; "
             "KeyError for a name that is none")
        .def("__contains__", checked(&Sweep::contains), py::arg("name"))
        .def("__len__", checked(&Sweep::size))
        .def("__iter__", checked(&Sweep::iter))
        .def("keys", checked(&Sweep::keys), "list[str]: the variables' names, a column each")
        .def("items", checked(&Sweep::items),
             "list[tuple[str, numpy.ndarray]]: (name, column) of each variable")
        .def("to_numpy", checked(&Sweep::to_numpy),
             "numpy.ndarray, structured: a field for time and one for each variable")
        .def("to_pandas", checked(&Sweep::to_pandas),
             "pandas.DataFrame indexed by time, a column a variable (needs pandas)")
        .def("_repr_html_", checked(&Sweep::html))
        .def("__repr__", checked(&Sweep::repr))
        .def(py::pickle([](const Sweep* s) { return initialised(s).state(); },
                        [](const py::tuple& t) { return Sweep::from_state(t); }));
}

}  // namespace kov
