// --csv: a network's variables, or a sweep's points, one row each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "refhost/host/message_text.h"
#include "refhost/tool/output.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {

// A network's CSV is one row a variable; a sweep's is one row a solved point, with a column for
// each variable that has a value.
std::vector<std::size_t> csv_columns(const outcome& o) {
    std::vector<std::size_t> columns;
    for (std::size_t k = 0; k < o.shown(); ++k) {
        const std::size_t i = o.shown_variable(k);
        if (determined(o.variables[i])) columns.push_back(i);
    }
    return columns;
}

namespace {

// The point a row is of: its time, or of a sweep by point its number.
void append_point(std::string& out, const point_result& p, const outcome& o) {
    if (o.by_point) {
        out += std::to_string(p.index + 1);
    } else {
        append_shortest(out, p.time);
    }
}

}  // namespace

void csv_stream::begin(const outcome& o) {
    columns_ = csv_columns(o);
    out_.emplace(target_);
    std::string head = o.by_point ? "point" : "time";
    for (const auto& setting : o.settings) {
        head += ',';
        append_csv_field(head, setting.first);
    }
    for (std::size_t i : columns_) {
        head += ',';
        append_csv_field(head, o.variables[i].name.str());
    }
    head += '\n';
    write(head);
}

void csv_stream::append_row(std::string& text, const point_result& p, const outcome& o) const {
    append_point(text, p, o);
    for (const auto& setting : o.settings) {
        text += ',';
        append_shortest(text, (*setting.second)[p.index]);
    }
    for (std::size_t i : columns_) {
        text += ',';
        append_shortest(text, o.value(p, i));
    }
    text += '\n';
}

// Merge tells a failed point's row by every cell but its time or number empty.
void csv_stream::append_failed_row(std::string& text, const point_result& p,
                                   const outcome& o) const {
    append_point(text, p, o);
    text.append(o.settings.size() + columns_.size(), ',');
    text += '\n';
}

void csv_stream::write(std::string_view text) {
    digest_.add(text);
    out_->write(text);
}

// The points that are the rows, from the outcome rather than from what was written: each one's
// key (its time, or of a sweep by point its number), and whether it failed (with keep_going, a
// row of its key alone; without, the point that failed is no row). A row without cells tells
// nothing by them.
csv_digests csv_stream::digests(const outcome& o, bool keep_going) const {
    byte_digest rows;
    std::size_t next_failure = 0;
    for (std::size_t k = 0; k < o.points.size(); ++k) {
        const bool failed = next_failure < o.failures.size() && o.failures[next_failure].point == k;
        if (failed) ++next_failure;
        const point_result& p = o.points[k];
        const double key = o.by_point ? static_cast<double>(p.index + 1) : p.time;
        if (!failed || keep_going) rows.add_row(key, failed && !columns_.empty());
    }
    return {digest_.hex(), rows.hex()};
}

void make_in_order(const thread_budget& budget, std::size_t n, const part_maker& make,
                   const std::function<void(const std::string&)>& use) {
    if (budget.threads() == 1 || n < 2) {
        std::string text;
        for (std::size_t k = 0; k < n; ++k) {
            make(k, text);
            use(text);
        }
        return;
    }
    // No thread waits for the others at the end of a window: on a loaded machine, each such wait
    // is as long as the slowest thread's.
    const std::size_t window = std::min<std::size_t>(n, 2 * std::size_t{budget.threads()});
    std::vector<std::string> parts(window);
    std::vector<std::atomic<std::size_t>> made(window);  // the part a string holds, plus one
    std::atomic<std::size_t> used{0};
    std::atomic<bool> stopped{false};
    parallel_for work(
        budget,
        [&](std::size_t k, unsigned) {
            // Until its string is free: the parts before it were taken first and never wait
            // for it.
            while (k >= used.load(std::memory_order_acquire) + window) {
                if (stopped.load()) return;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            try {
                make(k, parts[k % window]);
            } catch (...) {
                stopped.store(true);
                throw;
            }
            made[k % window].store(k + 1, std::memory_order_release);
        },
        n, parallel_for::caller::watches);
    for (unsigned more = 0; more < std::min<std::size_t>(n, budget.threads()) && work.start();
         ++more) {
    }
    std::size_t next = 0;
    const auto use_made = [&] {
        while (next < n && made[next % window].load(std::memory_order_acquire) == next + 1) {
            use(parts[next % window]);
            used.store(++next, std::memory_order_release);
        }
    };
    work.watch(std::chrono::milliseconds(1), [&] {
        try {
            use_made();
        } catch (...) {
            stopped.store(true);
            throw;
        }
    });
    use_made();
}

void write_rows(output_file& out, std::size_t n, std::size_t row_bytes, const thread_budget& budget,
                const part_maker& row) {
    constexpr std::size_t run = 8192;
    make_in_order(
        budget, (n + run - 1) / run,
        [&](std::size_t k, std::string& text) {
            const std::size_t from = k * run, to = std::min(n, from + run);
            text.clear();
            text.reserve((to - from) * row_bytes);
            for (std::size_t i = from; i < to; ++i) row(i, text);
        },
        [&](const std::string& text) { out.write(text); });
}

// A network's CSV: one row a variable, with its value where it has one. A network that did not
// solve has no values to write.
void write_network_csv(const write_request& r) {
    const outcome& o = r.o;
    if (!o.converged()) return;
    output_file out(r.target);
    out.write("name,value,status\n");
    const point_result& p = o.points.front();
    write_rows(out, o.shown(), 40, r.budget, [&](std::size_t k, std::string& text) {
        const std::size_t i = o.shown_variable(k);
        const auto& v = o.variables[i];
        append_csv_field(text, v.name.str());
        text += ',';
        if (determined(v)) append_shortest(text, o.value(p, i));
        text.append(",").append(status_name(v.status)).append("\n");
    });
    out.commit();
}

}  // namespace refhost::tool
