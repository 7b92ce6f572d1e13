// --csv: a network's variables, or a sweep's points, one row each.
#include <string>
#include <string_view>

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

std::string sweep_csv_head(const outcome& o, const std::vector<std::size_t>& columns) {
    std::string head = o.by_point ? "point" : "time";
    for (const auto& setting : o.settings) {
        head += ',';
        append_csv_field(head, setting.first);
    }
    for (std::size_t i : columns) {
        head += ',';
        append_csv_field(head, o.variables[i].name.str());
    }
    head += '\n';
    return head;
}

namespace {

// The point a row is of: its time, or of a sweep by point its number.
void append_point(std::string& out, const sweep_point& p, const outcome& o) {
    if (o.by_point) {
        out += std::to_string(p.index + 1);
    } else {
        append_shortest(out, p.time);
    }
}

void append_row_key(std::string& out, const sweep_point& p, const outcome& o) {
    append_point(out, p, o);
    for (const auto& setting : o.settings) {
        out += ',';
        append_shortest(out, (*setting.second)[p.index]);
    }
}

}  // namespace

void append_csv_row(std::string& out, const sweep_point& p, const std::vector<std::size_t>& columns,
                    const outcome& o) {
    append_row_key(out, p, o);
    for (std::size_t i : columns) {
        out += ',';
        append_shortest(out, p.values[i]);
    }
    out += '\n';
}

// A failed point's row is its time or number alone: merge tells it by every other cell empty.
void append_failed_row(std::string& out, const sweep_point& p,
                       const std::vector<std::size_t>& columns, const outcome& o) {
    append_point(out, p, o);
    out.append(o.settings.size() + columns.size(), ',');
    out += '\n';
}

void write_output(const std::string& target, const text_parts& parts) {
    output_file out(target);
    for (const auto& part : parts) out.write(part);
    out.commit();
}

// A network's CSV: one row a variable, with its value where it has one. A network that did not
// solve has no values to write.
void write_network_csv(const write_request& r) {
    const outcome& o = r.o;
    if (!o.converged()) return;
    text_parts text{"name,value,status\n"};
    const sweep_point& p = o.points.front();
    append_rows(text, o.shown(), 40, r.budget, [&](std::size_t k, std::string& out) {
        const std::size_t i = o.shown_variable(k);
        const auto& v = o.variables[i];
        append_csv_field(out, v.name.str());
        out += ',';
        if (determined(v)) append_shortest(out, p.values[i]);
        out.append(",").append(status_name(v.status)).append("\n");
    });
    write_output(r.target, text);
}

}  // namespace refhost::tool
