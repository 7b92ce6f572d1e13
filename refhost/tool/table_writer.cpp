// The table a solve prints on standard output.
#include <algorithm>
#include <string>
#include <string_view>

#include "refhost/host/message_text.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {
namespace {

// `text` shown `shown` characters wide (the dash is one character of three bytes), then spaces
// to the column `to`, at least one.
void append_cell(std::string& out, std::string_view text, std::size_t shown, std::size_t to) {
    out.append(text).append(to > shown ? to - shown : 1, ' ');
}

}  // namespace

// A network that did not converge has no table: its failure is said on standard error.
void write_table(const write_request& r) {
    const outcome& o = r.o;
    if (!o.converged()) return;
    const point_result& p = o.points.front();
    std::size_t width = 8;
    bool undetermined = false;
    for (std::size_t k = 0; k < o.shown(); ++k) {
        const auto& v = o.variables[o.shown_variable(k)];
        width = std::max(width, v.name.size());
        undetermined = undetermined || !determined(v);
    }
    output_file out(r.target);
    std::string text;
    append_cell(text, "variable", 8, width + 2);
    append_cell(text, "value", 5, 26);
    text.append("status\n");
    out.write(text);
    write_rows(out, o.shown(), width + 40, r.budget, [&](std::size_t k, std::string& row) {
        const std::size_t i = o.shown_variable(k);
        const auto& v = o.variables[i];
        v.name.append_to(row);
        row.append(width + 2 > v.name.size() ? width + 2 - v.name.size() : 1, ' ');
        if (determined(v)) {
            const auto before = row.size();
            append_shortest(row, o.value(p, i));
            const auto shown = row.size() - before;
            row.append(26 > shown ? 26 - shown : 1, ' ');
        } else {
            append_cell(row, "\u2013", 1, 26);
        }
        row.append(status_name(v.status)).append("\n");
    });
    text.assign("\nconverged in ")
        .append(count(o.blocks, "block"))
        .append(", at most ")
        .append(count(static_cast<std::size_t>(p.iterations), "iteration"))
        .append(" a block; scaled residual norm ")
        .append(shortest(p.residual_norm))
        .append("\n");
    if (undetermined) {
        text.append(
            "\u2013 undetermined: a variable no equation reads, so it has no value (not a "
            "failure)\n");
    }
    out.write(text);
    out.commit();
}

}  // namespace refhost::tool
