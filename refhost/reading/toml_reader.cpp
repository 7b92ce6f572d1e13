// A TOML network file, read by toml++ into the schema.
#include <toml++/toml.h>

#include "refhost/reading/schema.h"

namespace refhost::reading {
namespace {

// A light view of one toml++ node, the form in which the schema reads it. It holds references
// only, so the parsed tree and the file name must outlive it.
class toml_value {
  public:
    static constexpr bool reads_apart = false;

    toml_value(const toml::node& n, const std::string& file) : node_(n), file_(file) {}

    kind type() const {
        if (node_.is_table()) return kind::table;
        if (node_.is_array()) return kind::list;
        if (node_.is_string()) return kind::string;
        // Integers and floating-point values are one kind to the schema. Booleans, dates and times
        // fall through to other.
        if (node_.is_integer() || node_.is_floating_point()) return kind::number;
        return kind::other;
    }
    int line() const { return static_cast<int>(node_.source().begin.line); }
    std::pair<int, int> position() const {
        return {line(), static_cast<int>(node_.source().begin.column)};
    }
    location place() const {
        // A node without a source position converts to false here, and then the place names the
        // file alone.
        return node_.source().begin
                   ? at_line(file_, line(), static_cast<int>(node_.source().begin.column))
                   : location{file_};
    }
    // How many members a table has, told to `count` before they are read.
    template <class C, class F>
    void members(C&& count, F&& f) const {
        count(node_.as_table()->size());
        members(std::forward<F>(f));
    }
    template <class F>
    void members(F&& f) const {
        // A toml++ table is ordered by key, not as written. The member made here lives only for
        // the call, so f must not keep a reference to it.
        for (const auto& [k, v] : *node_.as_table()) {
            toml_value member(v, file_);
            f(k.str(), member);
        }
    }
    template <class F>
    void elements(F&& f) const {
        for (const auto& v : *node_.as_array()) {
            toml_value element(v, file_);
            f(element);
        }
    }
    // Non-finite numbers are the schema's to refuse.
    double number() const {
        // Call this only when type() is number: the as_ functions give null for a node of another
        // type.
        return node_.is_integer() ? static_cast<double>(node_.as_integer()->get())
                                  : node_.as_floating_point()->get();
    }
    std::string_view string() const { return node_.as_string()->get(); }

  private:
    const toml::node& node_;
    const std::string& file_;
};

// What to do, after the parser's own words, for the slips people make most.
std::string parse_hint(std::string_view said) {
    // The match is on the wording of toml++ itself. If that wording changes, the hint is lost but
    // the error is still reported.
    if (said.find("expected '='") != std::string_view::npos) {
        return " (a key and its value are written key = value, as in type = \"mass_flow_source\")";
    }
    if (said.find("could not determine value type") != std::string_view::npos) {
        return " (a value is a number, a \"quoted string\" or a { table }: a name is quoted)";
    }
    return "";
}

}  // namespace

network_spec read_toml(std::string_view text, const std::string& file) {
    // This comes before the parser, so a text it refuses by throwing never reaches toml::parse.
    check_nesting(text, file);
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        // The parser's exception becomes an input_error with its line and column, like the other
        // input errors.
        throw input_error(location{file, static_cast<int>(e.source().begin.line),
                                   static_cast<int>(e.source().begin.column)},
                          std::string(e.description()) + parse_hint(e.description()));
    }
    // value refers to root, so root has to live until read returns.
    toml_value value(root, file);
    return schema<toml_value>(file).read(value);
}

}  // namespace refhost::reading
