// refhost draw: a network read, built and solved by the solve's own steps, then handed to
// Graphviz as a graph (through its library: no dot program runs) and written as SVG, PNG or PDF.
#include "refhost/tool/draw.h"

#include <graphviz/gvc.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "refhost/host/message_text.h"
#include "refhost/network/singular_structure.h"
#include "refhost/reading/network_file.h"
#include "refhost/tool/memory.h"
#include "refhost/tool/output.h"
#include "refhost/tool/solve.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {

namespace {

constexpr std::array<drawing_format, 3> drawing_formats{{
    {".svg", "svg"},
    {".png", "png:cairo"},
    {".pdf", "pdf:cairo"},
}};

const char* const failed_colour = "#c92a2a";
// A variable linked by more components than this is named in their boxes ("Gm ← pump.Gm")
// and drawn as no edge: a pump's flow that a chain of a thousand components links to is a
// thousand long edges, which hide the chain and take Graphviz minutes to place.
constexpr std::size_t most_link_edges = 4;
// Graphviz's time grows with the square of the groups it places (a second at 700 one-component
// blocks, a quarter of a minute at 2000): past this many, each box names its block instead.
constexpr std::size_t most_block_groups = 500;
const std::array<const char*, 2> block_shades{"#e7f0fb", "#eef6e9"};

// What a name is before its last dot: "pump" of "pump.Gm", the node "outlet" of "outlet.T".
std::string_view owner_of(std::string_view variable) {
    const auto dot = variable.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : variable.substr(0, dot);
}

// A line of a plain Graphviz label: a backslash of a name is one backslash, not an escape
// (\N, \n) that Graphviz would expand.
void append_line(std::string& label, std::string_view line) {
    if (!label.empty()) label += "\\n";
    for (char c : line) {
        if (c == '\\') label += '\\';
        label += c;
    }
}

std::string value_line(std::string_view name, const variable& v, double value) {
    return std::string(name) + " = " + (determined(v) ? shortest(value) : "\u2013");
}

// The components drawn (all, or those --select matches and the components their links come
// from) and the nodes drawn: those the file lists and those its ports name, or with --select
// those the drawn components' ports join and their links come from.
struct selection {
    std::vector<bool> components;
    std::vector<std::string_view> nodes;
    std::size_t drawn = 0;
};

selection select_parts(const network_spec& definition, const std::vector<std::string>& patterns) {
    selection s;
    const bool all = patterns.empty();
    s.components.assign(definition.components.size(), all);
    std::unordered_map<std::string_view, std::size_t> component_at;
    for (std::size_t c = 0; c < definition.components.size(); ++c) {
        component_at.emplace(definition.name_of(definition.components[c]), c);
    }
    for (const auto& pattern : patterns) {
        bool matched = false;
        for (std::size_t c = 0; c < definition.components.size(); ++c) {
            if (glob_matches(pattern, definition.name_of(definition.components[c]))) {
                s.components[c] = matched = true;
            }
        }
        if (!matched) {
            throw input_error("--select " + printable(pattern) + ": no component of " +
                              definition.file + " has a name it matches");
        }
    }
    std::unordered_set<std::string_view> nodes;
    auto node = [&](std::string_view name) {
        if (nodes.insert(name).second) s.nodes.push_back(name);
    };
    if (all) {
        for (const auto& n : definition.nodes) node(definition.name(n.name));
    }
    const std::vector<bool> chosen = s.components;
    for (std::size_t c = 0; c < chosen.size(); ++c) {
        if (!chosen[c]) continue;
        const component_spec& part = definition.components[c];
        for (const auto& port : definition.ports(part)) node(definition.name(port.value));
        for (const auto& link : definition.links(part)) {
            const auto owner = owner_of(definition.name(link.value));
            if (auto at = component_at.find(owner); at != component_at.end()) {
                s.components[at->second] = true;
            } else if (!all && !owner.empty()) {
                node(owner);
            }
        }
    }
    for (bool drawn : s.components) s.drawn += drawn;
    return s;
}

// Graphviz keeps its state in globals (its error handler, its plug-ins' tables): one graph at a
// time in the process, whichever thread draws it.
std::mutex& graphviz_lock() {
    static std::mutex lock;
    return lock;
}

// Graphviz's ids for the graph's objects, numbered in the order they are made. Its own are the
// addresses of its copies of their names, and it orders the clusters by id: the clusters' order,
// and with it the layout, would follow where its allocator put the names, which differs from
// one drawing to the next in a process that has drawn before.
namespace made_order {

struct ids {
    std::deque<std::string> names;  // by id / 2 - 1; a deque never moves what it holds
    std::unordered_map<std::string_view, IDTYPE> of;
    IDTYPE anonymous = 1;  // odd ids for what has no name (edges), even for names
};

void* open(Agraph_t*, Agdisc_t*) {
    return new (std::nothrow) ids;
}
long map(void* state, int, char* name, IDTYPE* id, int create) {
    auto& s = *static_cast<ids*>(state);
    if (name == nullptr) {
        if (!create) return 0;
        *id = s.anonymous;
        s.anonymous += 2;
        return 1;
    }
    if (const auto at = s.of.find(name); at != s.of.end()) {
        *id = at->second;
        return 1;
    }
    if (!create) return 0;
    try {
        const IDTYPE made = 2 * (s.names.size() + 1);
        s.of.emplace(s.names.emplace_back(name), made);
        *id = made;
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
long alloc(void*, int, IDTYPE) {
    return 0;
}
void free(void*, int, IDTYPE) {}
char* print(void* state, int, IDTYPE id) {
    auto& s = *static_cast<ids*>(state);
    if (id % 2 != 0 || id == 0 || id / 2 > s.names.size()) return nullptr;
    return s.names[id / 2 - 1].data();
}
void close(void* state) {
    delete static_cast<ids*>(state);
}
void registered(void*, int, void*) {}

}  // namespace made_order

// Graphviz's graph, closed with its context whatever happens while it is made.
class graph {
  public:
    graph()
        : held_(graphviz_lock()),
          context_(gvContext()),
          g_(agopen(text("network"), Agdirected, &discipline_)) {
        if (context_ == nullptr || g_ == nullptr) throw std::bad_alloc();
        set(g_, "rankdir", "LR");
        set(g_, "fontname", "Helvetica");
        set(g_, "labelloc", "t");
        set(g_, "nodesep", "0.3");
        agattr(g_, AGNODE, text("fontname"), text("Helvetica"));
        agattr(g_, AGNODE, text("fontsize"), text("11"));
        agattr(g_, AGEDGE, text("fontname"), text("Helvetica"));
        agattr(g_, AGEDGE, text("fontsize"), text("10"));
    }
    ~graph() {
        if (laid_out_) gvFreeLayout(context_, g_);
        agclose(g_);
        gvFreeContext(context_);
    }
    graph(const graph&) = delete;
    graph& operator=(const graph&) = delete;

    Agraph_t* root() const { return g_; }
    Agnode_t* node(const std::string& name) { return agnode(g_, text(name), 1); }
    Agnode_t* find(std::string_view name) { return agnode(g_, text(std::string(name)), 0); }
    Agraph_t* cluster(std::size_t number) {
        return agsubg(g_, text("cluster_" + std::to_string(number)), 1);
    }
    Agedge_t* edge(Agnode_t* tail, Agnode_t* head) { return agedge(g_, tail, head, nullptr, 1); }
    static void set(void* object, const char* name, const std::string& value) {
        agsafeset(object, text(name), text(value), text(""));
    }

    std::string render(const drawing_format& format) {
        if (gvLayout(context_, g_, "dot") != 0) {
            throw output_error(
                "Graphviz has no dot layout: its plug-ins are not installed or not configured "
                "(as root: apt-get install --reinstall libgvc6, or libgvc6-config-update -c)");
        }
        laid_out_ = true;
        char* data = nullptr;
        unsigned int length = 0;
        if (gvRenderData(context_, g_, format.renderer, &data, &length) != 0 || data == nullptr) {
            throw output_error(std::string("Graphviz cannot write ") + (format.extension + 1) +
                               ": its renderer " + format.renderer +
                               " is not installed or not configured (as root: apt-get install "
                               "--reinstall libgvc6, or libgvc6-config-update -c)");
        }
        std::string bytes(data, length);
        gvFreeRenderData(data);
        return bytes;
    }

  private:
    // Graphviz copies every string it is handed, but declares them writable.
    static char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }
    static char* text(const char* s) { return const_cast<char*>(s); }

    std::lock_guard<std::mutex> held_;
    Agiddisc_t ids_{made_order::open,  made_order::map,   made_order::alloc,     made_order::free,
                    made_order::print, made_order::close, made_order::registered};
    Agdisc_t discipline_{&AgMemDisc, &ids_, &AgIoDisc};
    GVC_t* context_;
    Agraph_t* g_;
    bool laid_out_ = false;
};

// What the picture shows: the definition's parts, and where the network was built, its blocks
// and (once solved) its values.
struct picture {
    const network_spec& definition;
    const selection& drawn;
    const network* net = nullptr;          // none: the structure is singular
    const drawn_values* solved = nullptr;  // none: the structure alone
    const singular_structure* singular = nullptr;

    const solve_result* failed() const { return solved != nullptr ? solved->failed : nullptr; }
};

class painter {
  public:
    explicit painter(const picture& p) : p_(p) {
        if (p.net != nullptr) {
            const auto& vars = p.net->variables();
            for (std::size_t v = 0; v < vars.size(); ++v) {
                owned_[std::string(owner_of(vars[v].name.str()))].push_back(v);
            }
            find_blocks();
        }
        for (std::size_t c = 0; c < p.definition.components.size(); ++c) {
            if (!p.drawn.components[c]) continue;
            for (const auto& link : p.definition.links(p.definition.components[c])) {
                ++linked_by_[p.definition.name(link.value)];
            }
        }
        if (p.singular != nullptr) mark_singular(*p.singular);
    }

    std::string paint(const drawing_format& format) {
        add_nodes();
        add_components();
        add_blocks();
        add_edges();
        graph::set(g_.root(), "label", title());
        return g_.render(format);
    }

  private:
    // The values of what `owner` owns, a line each ("T = 299.1"), after its name's part.
    void append_values(std::string& label, std::string_view owner) {
        if (p_.solved == nullptr) return;
        const auto at = owned_.find(std::string(owner));
        if (at == owned_.end()) return;
        const auto& vars = p_.net->variables();
        for (std::size_t v : at->second) {
            const std::string name = vars[v].name.str();
            append_line(label, value_line(std::string_view(name).substr(owner.size() + 1), vars[v],
                                          p_.solved->values[v]));
        }
    }
    // What a structure that is singular says of `name`, in red.
    void append_marks(void* shape, std::string& label, std::string_view name) {
        const auto at = marks_.find(name);
        if (at == marks_.end()) return;
        for (const auto& line : at->second) append_line(label, line);
        graph::set(shape, "color", failed_colour);
        graph::set(shape, "fontcolor", failed_colour);
        graph::set(shape, "penwidth", "2");
    }

    void add_nodes() {
        for (const std::string_view name : p_.drawn.nodes) {
            Agnode_t* shape = g_.node(std::string(name));
            std::string label;
            append_line(label, name);
            append_values(label, name);
            append_marks(shape, label, name);
            graph::set(shape, "shape", "circle");
            graph::set(shape, "margin", "0.02");
            graph::set(shape, "label", label);
        }
    }

    void add_components() {
        for (std::size_t c = 0; c < p_.definition.components.size(); ++c) {
            if (!p_.drawn.components[c]) continue;
            const component_spec& part = p_.definition.components[c];
            const std::string_view name = p_.definition.name_of(part);
            Agnode_t* shape = g_.node(std::string(name));
            std::string label;
            append_line(label, name);
            append_line(label, p_.definition.type_of(part));
            append_values(label, name);
            if (!grouped_ && home_[c] != 0 && blocks_of_[c].size() == 1) {
                append_line(label, "block " + std::to_string(home_[c]));
            } else if (c < blocks_of_.size() && blocks_of_[c].size() > 1) {
                std::vector<std::string> numbers;
                for (std::size_t b : blocks_of_[c]) numbers.push_back(std::to_string(b));
                append_line(label, "equations in blocks " + listing(numbers));
            }
            for (const auto& link : p_.definition.links(part)) {
                const std::string_view value = p_.definition.name(link.value);
                if (!drawn_as_edge(value)) {
                    append_line(label, std::string(p_.definition.name(link.name))
                                           .append(" \u2190 ")
                                           .append(value));
                }
            }
            append_marks(shape, label, name);
            graph::set(shape, "shape", "box");
            graph::set(shape, "style", "filled");
            graph::set(shape, "fillcolor", "white");
            graph::set(shape, "label", label);
        }
    }

    // Each block drawn as a group of its components, or past most_block_groups only the
    // failed one, each other box naming its block.
    void add_blocks() {
        std::vector<Agraph_t*> clusters(blocks_of_.empty() ? 0 : p_.net->block_count() + 1);
        auto grouped = [&](std::size_t c) {
            return home_[c] != 0 && p_.drawn.components[c] && (grouped_ || home_[c] == failed_);
        };
        // Made in solving order, which is the order of the groups in an SVG.
        std::vector<bool> drawn(clusters.size(), false);
        for (std::size_t c = 0; c < home_.size(); ++c) {
            if (grouped(c)) drawn[home_[c]] = true;
        }
        for (std::size_t b = 1; b < clusters.size(); ++b) {
            if (drawn[b]) clusters[b] = block_cluster(b, b == failed_);
        }
        for (std::size_t c = 0; c < home_.size(); ++c) {
            if (grouped(c))
                agsubnode(clusters[home_[c]],
                          g_.find(p_.definition.name_of(p_.definition.components[c])), 1);
        }
    }

    Agraph_t* block_cluster(std::size_t number, bool failed) {
        Agraph_t* cluster = g_.cluster(number);
        std::string label;
        append_line(label,
                    "block " + std::to_string(number) + (failed ? ": did not converge" : ""));
        graph::set(cluster, "style", "filled,rounded");
        graph::set(cluster, "fillcolor", block_shades[number % block_shades.size()]);
        graph::set(cluster, "color", "#9aa5b1");
        graph::set(cluster, "fontname", "Helvetica");
        graph::set(cluster, "fontsize", "10");
        if (failed) {
            for (const auto& [name, value] : p_.failed()->failed_block.unknowns) {
                append_line(label, name + " = " + shortest(value));
            }
            graph::set(cluster, "fillcolor", "#fdecec");
            graph::set(cluster, "color", failed_colour);
            graph::set(cluster, "fontcolor", failed_colour);
            graph::set(cluster, "penwidth", "2");
        }
        graph::set(cluster, "label", label);
        return cluster;
    }

    // Port A's edge comes into the component from its node, every other port's goes out to
    // its node, so that the flow reads from A to B; a link comes from what owns the variable.
    void add_edges() {
        for (std::size_t c = 0; c < p_.definition.components.size(); ++c) {
            if (!p_.drawn.components[c]) continue;
            const component_spec& part = p_.definition.components[c];
            const network_spec& d = p_.definition;
            Agnode_t* self = g_.find(d.name_of(part));
            for (const auto& port : d.ports(part)) {
                Agnode_t* node = g_.find(d.name(port.value));
                if (node == nullptr) continue;
                Agedge_t* e = d.name(port.name) == "A" ? g_.edge(node, self) : g_.edge(self, node);
                std::string label;
                append_line(label, d.name(port.name));
                graph::set(e, "label", label);
            }
            for (const auto& link : d.links(part)) {
                const std::string_view value = d.name(link.value);
                Agnode_t* owner = g_.find(owner_of(value));
                if (owner == nullptr || owner == self || !drawn_as_edge(value)) continue;
                Agedge_t* e = g_.edge(owner, self);
                std::string label;
                append_line(label, d.name(link.name));
                graph::set(e, "label", label);
                graph::set(e, "style", "dashed");
                graph::set(e, "color", "#5c677d");
                graph::set(e, "fontcolor", "#5c677d");
            }
        }
    }

    // The blocks of each component's equations, and the one it is drawn in: the first, or the
    // failed block where that is one of them, so that the failure is always drawn.
    void find_blocks() {
        blocks_of_.resize(p_.definition.components.size());
        for (std::size_t b = 0; b < p_.net->block_count(); ++b) {
            for (const auto& equation : p_.net->block_equations(b)) {
                auto& in = blocks_of_[equation.first];
                if (in.empty() || in.back() != b + 1) in.push_back(b + 1);
            }
        }
        failed_ = p_.failed() != nullptr ? p_.failed()->failed_block.number : 0;
        home_.assign(blocks_of_.size(), 0);
        std::unordered_set<std::size_t> groups;
        for (std::size_t c = 0; c < blocks_of_.size(); ++c) {
            const auto& in = blocks_of_[c];
            if (in.empty()) continue;
            const bool holds_failed = std::find(in.begin(), in.end(), failed_) != in.end();
            home_[c] = holds_failed ? failed_ : in.front();
            if (p_.drawn.components[c]) groups.insert(home_[c]);
        }
        grouped_ = groups.size() <= most_block_groups;
    }

    void mark_singular(const singular_structure& singular) {
        for (const auto& e : singular.excess()) {
            marks_[std::string(p_.definition.name_of(p_.definition.components[e.component]))]
                .push_back("equation " + std::to_string(e.number) + " in excess");
        }
        for (const auto& name : singular.missing()) {
            const auto owner = owner_of(name);
            if (owner.empty()) continue;
            marks_[std::string(owner)].push_back(name.substr(owner.size() + 1) +
                                                 ": no equation determines it");
        }
    }

    bool drawn_as_edge(std::string_view linked) const {
        return linked_by_.at(linked) <= most_link_edges;
    }

    std::string title() const {
        std::string label;
        const std::string name = std::filesystem::path(p_.definition.file).filename().string();
        if (p_.singular != nullptr) {
            append_line(label, name + ": the system is structurally singular (marked in red)");
        } else if (p_.failed() != nullptr) {
            append_line(label, name + ": the solve failed in block " +
                                   std::to_string(p_.failed()->failed_block.number) +
                                   "; values are where it stopped");
        } else {
            append_line(label, name + ": " + count(p_.net->block_count(), "block") +
                                   (p_.solved != nullptr ? ", solved" : ", not solved"));
        }
        return label;
    }

    const picture& p_;
    graph g_;
    std::unordered_map<std::string, std::vector<std::size_t>> owned_;
    std::map<std::string, std::vector<std::string>, std::less<>> marks_;
    std::vector<std::vector<std::size_t>> blocks_of_;
    std::vector<std::size_t> home_;  // by component: the block it is drawn in, or 0
    std::size_t failed_ = 0;         // the block that failed, or 0
    bool grouped_ = true;
    std::unordered_map<std::string_view, std::size_t>
        linked_by_;  // drawn links, by variable  // by component, in solving order from 1
};

}  // namespace

const drawing_format& drawing_format_of(const std::string& target, std::string_view option) {
    if (target == "-") return drawing_formats.front();
    const std::string extension = std::filesystem::path(target).extension().string();
    for (const auto& f : drawing_formats) {
        if (extension == f.extension) return f;
    }
    throw input_error(std::string(option) + printable(target) +
                      ": a drawing is written as .svg, .png or .pdf, by its extension");
}

namespace {

// The parts drawn of `definition`, or an input_error where they are more than a picture shows.
selection drawable_parts(const network_spec& definition, const std::vector<std::string>& patterns) {
    selection drawn = select_parts(definition, patterns);
    if (drawn.drawn > most_drawn_components) {
        throw input_error(location{definition.file},
                          count(drawn.drawn, "component") +
                              " to draw, more than a drawing shows (" +
                              std::to_string(most_drawn_components) +
                              "): draw a part of it with --select PATTERN");
    }
    return drawn;
}

}  // namespace

std::string draw_network(const network_spec& definition, const network& net,
                         const drawn_values* solved, const drawing_format& format,
                         const std::vector<std::string>& select) {
    const selection drawn = drawable_parts(definition, select);
    return painter({definition, drawn, &net, solved}).paint(format);
}

void check_drawn_parts(const network_spec& definition, const std::vector<std::string>& select) {
    drawable_parts(definition, select);
}

drawing draw_definition(const network_spec& definition, const draw_arguments& options,
                        const drawing_format& format) {
    // Counted before the network is built: a network too large to draw is refused at once.
    const selection drawn = drawable_parts(definition, options.select);
    network_cost cost;
    std::unique_ptr<network> net;
    try {
        net = build_network(definition, options.solve, cost);
    } catch (const singular_structure& e) {
        picture p{definition, drawn};
        p.singular = &e;
        return {painter(p).paint(format), exit_status::bad_input, e.what()};
    }
    drawing d;
    outcome o(net->variables(), false);
    drawn_values solved;
    if (!options.no_solve) {
        solve_network(*net, definition, options.solve, thread_budget(1), cost, o);
        solved.values = o.points.front().values;
        if (!o.converged()) {
            solved.failed = &o.full_result;
            d.status = exit_status::failed;
            d.message = o.message;
        }
    }
    d.bytes =
        painter({definition, drawn, net.get(), options.no_solve ? nullptr : &solved}).paint(format);
    if (options.solve.ends_process) {
        keep_until_exit(std::move(o));
        keep_until_exit(std::move(net));
    }
    return d;
}

int draw(const draw_arguments& options) {
    const std::string& file = options.solve.file;
    if (options.output != "-" && file != "-" && same_file(options.output, file)) {
        throw input_error("-o " + printable(options.output) + " is the network file " +
                          printable(file) + ", which it would replace");
    }
    const drawing_format& format = drawing_format_of(options.output);
    const thread_budget budget(options.solve.jobs);
    network_spec definition = read_network(file, budget);
    apply_options(options.solve, definition);
    if (options.output != "-" && definition.sweep && definition.sweep->cases &&
        same_file(options.output, definition.sweep->cases->file)) {
        throw input_error("-o " + printable(options.output) + " is the table of cases " +
                          printable(definition.sweep->cases->file) + ", which it would replace");
    }
    const drawing d = draw_definition(definition, options, format);
    write_output(options.output, d.bytes);
    if (d.status != exit_status::done) std::cerr << "refhost draw: " << d.message << "\n";
    if (options.solve.ends_process) keep_until_exit(std::move(definition));
    return code_of(d.status);
}

}  // namespace refhost::tool
