// --json: one object, written as it is made.
#include <nlohmann/json.hpp>

#include <string>

#include "refhost/tool/output.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {
namespace {

constexpr int json_schema = 1;

using json = nlohmann::ordered_json;

// JSON written as it is made, member by member, every name and value dumped by the JSON
// library: the same text as one tree of the whole document would dump, without that tree (half
// a gigabyte for a network of 10^6 variables) or the whole text in memory at once.
class json_stream {
  public:
    json_stream(const text_sink& out, const thread_budget& budget) : out_(out), budget_(budget) {}

    void open(char bracket) {
        separate();
        text_ += bracket;
        first_ = true;
    }
    void close(char bracket) {
        text_ += bracket;
        first_ = false;
        hand_on();
    }
    void key(const std::string& name) {
        separate();
        text_ += json(name).dump();
        text_ += ':';
        first_ = true;
    }
    template <class T>
    void member(const std::string& name, const T& v) {
        key(name);
        separate();
        text_ += json(v).dump();
    }
    // An object of `count` members, named name_of(i) and valued value_of(i), dumped a batch of
    // members at a time (a dump of each on its own costs twice as much), a part of batches on
    // each of the budget's threads, and handed on as it goes.
    template <class Name, class Value>
    void object(const std::string& name, std::size_t count, Name&& name_of, Value&& value_of) {
        key(name);
        open('{');
        make_in_order(
            budget_, (count + part - 1) / part,
            [&](std::size_t k, std::string& text) {
                text.clear();
                for (std::size_t from = k * part; from < std::min(count, (k + 1) * part);
                     from += batch) {
                    const std::size_t to = std::min(count, from + batch);
                    json members = json::object();
                    // Names are unique: ordered_json would look for each among those before it.
                    auto& list = static_cast<std::vector<std::pair<const std::string, json>>&>(
                        members.get_ref<json::object_t&>());
                    list.reserve(to - from);
                    for (std::size_t i = from; i < to; ++i) {
                        list.emplace_back(name_of(i), value_of(i));
                    }
                    const std::string dumped = members.dump();
                    if (!text.empty()) text += ',';
                    text.append(dumped, 1, dumped.size() - 2);  // without its braces
                }
            },
            [&](const std::string& text) {
                separate();
                text_ += text;
                hand_on();
            });
        close('}');
    }
    void finish() {
        text_ += '\n';
        out_(text_);
        text_.clear();
    }

  private:
    static constexpr std::size_t batch = 1024;
    // The members a thread makes at a time: a millisecond or more of work, as long as the
    // writer may take to come for it.
    static constexpr std::size_t part = 8 * batch;
    // The text made so far, handed on once it is a chunk.
    void hand_on() {
        if (text_.size() < output_chunk) return;
        out_(text_);
        text_.clear();
    }
    void separate() {
        if (!first_) text_ += ',';
        first_ = false;
    }

    const text_sink& out_;
    const thread_budget& budget_;
    std::string text_;
    bool first_ = true;
};

void values_json(json_stream& j, const outcome& o, const point_result& p) {
    j.object(
        "variables", o.shown(),
        [&](std::size_t k) { return o.variables[o.shown_variable(k)].name.str(); },
        [&](std::size_t k) {
            const std::size_t i = o.shown_variable(k);
            return determined(o.variables[i]) ? json(o.value(p, i)) : json();
        });
}

void status_json(json_stream& j, const outcome& o) {
    j.object(
        "status", o.shown(),
        [&](std::size_t k) { return o.variables[o.shown_variable(k)].name.str(); },
        [&](std::size_t k) { return status_name(o.variables[o.shown_variable(k)].status); });
}

// The equations with the largest residuals where the failed solve stopped: a few, as one tree.
json worst_json(const outcome& o) {
    json worst = json::array();
    for (const auto& e : o.full_result.worst) {
        json u = json::object();
        for (const auto& [name, value] : e.unknowns) {
            if (!u.contains(name)) u[name] = value;
        }
        worst.push_back(
            {{"equation", e.name}, {"scaled_residual", e.scaled_residual}, {"unknowns", u}});
    }
    return worst;
}

// The block where the failed solve stopped: its equations, its unknowns and the earlier blocks'
// values it used, where it stopped.
json failed_block_json(const outcome& o) {
    const block_report& b = o.full_result.failed_block;
    auto values = [](const std::vector<std::pair<std::string, double>>& list) {
        json v = json::object();
        for (const auto& [name, value] : list) v[name] = value;
        return v;
    };
    return {{"number", b.number},
            {"equations", b.equations},
            {"unknowns", values(b.unknowns)},
            {"used", values(b.used)},
            {"residual_history", o.full_result.history}};
}

json blocks_json(const outcome& o) {
    return {{"count", o.blocks}, {"largest", o.largest_block}};
}

// One solve's own members, the same for a network and for each point of a sweep.
// Of a point that failed, the first that failed has the whole report.
void point_json(json_stream& j, const outcome& o, std::size_t k) {
    const point_result& p = o.points[k];
    j.member("outcome", p.converged ? "converged" : "failed");
    if (const std::string* why = o.failure_of(k)) j.member("message", *why);
    j.member("iterations", p.iterations);
    j.member("residual_norm", p.residual_norm);
    values_json(j, o, p);
    if (!p.converged && k == o.failures.front().point) {
        j.member("worst_equations", worst_json(o));
        j.member("failed_block", failed_block_json(o));
    }
}

}  // namespace

void write_input_error_json(const error& e) {
    json j = {{"schema", json_schema}, {"outcome", "input_error"}, {"message", e.message()}};
    const auto& at = e.where();
    j["file"] = at ? json(at->file) : json(nullptr);
    j["line"] = at && at->line > 0 ? json(at->line) : json(nullptr);
    j["column"] = at && at->column > 0 ? json(at->column) : json(nullptr);
    j["key"] = nullptr;
    write_output("-", j.dump() + "\n");
}

void write_json(const write_request& r) {
    output_file out(r.target);
    write_json_to(
        r.o, [&](std::string_view text) { out.write(text); }, r.budget);
    out.commit();
}

std::string json_text(const outcome& o) {
    std::string text;
    write_json_to(o, [&](std::string_view part) { text.append(part); });
    return text;
}

void write_json_to(const outcome& o, const text_sink& out, const thread_budget& budget) {
    json_stream j(out, budget);
    j.open('{');
    j.member("schema", json_schema);
    j.member("outcome", o.converged() ? "converged" : "failed");
    if (!o.converged()) j.member("message", o.message);
    j.member("blocks", blocks_json(o));
    if (o.sweep) {
        status_json(j, o);
        j.key("points");
        j.open('[');
        for (std::size_t k = 0; k < o.points.size(); ++k) {
            j.open('{');
            const point_result& p = o.points[k];
            if (o.by_point) j.member("point", p.index + 1);
            j.member("time", p.time);
            if (!o.settings.empty()) {
                j.key("settings");
                j.open('{');
                for (const auto& [name, values] : o.settings) j.member(name, (*values)[p.index]);
                j.close('}');
            }
            point_json(j, o, k);
            j.close('}');
        }
        j.close(']');
    } else {
        const point_result& p = o.points.front();
        values_json(j, o, p);
        status_json(j, o);
        j.member("iterations", p.iterations);
        j.member("residual_norm", p.residual_norm);
        // Only where a block needed them, so that an ordinary solve's object is as it was.
        if (!o.full_result.restarted.empty()) j.member("restarted", json(o.full_result.restarted));
        if (!o.full_result.recoveries.empty())
            j.member("recoveries", json(o.full_result.recoveries));
        if (!o.converged()) {
            j.member("worst_equations", worst_json(o));
            j.member("failed_block", failed_block_json(o));
        }
    }
    j.close('}');
    j.finish();
}

}  // namespace refhost::tool
