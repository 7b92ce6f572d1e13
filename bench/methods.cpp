// Every method of every plug-in as the host calls it (through the pointer the plug-in
// registered), beside the same source compiled into this binary and called the same way, and
// beside an empty method: the floor of any call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench.h"
#include "refhost/host/describe.h"
#include "refhost/host/host.h"
#include "refhost/host/plugin_files.h"

// The list in twins.inc is included twice: here each entry declares a function, below it fills a
// table row, so the two cannot drift apart.
#define KOV_TWIN_ENTRY(name) lor_register_fn twin_##name();
#include "bench/twins.inc"
#undef KOV_TWIN_ENTRY

namespace kov_bench {

namespace {

// The name serves both as the plug-in's file name without its suffix and as the middle part of the
// benchmark names.
struct twin_entry {
    const char* name;
    lor_register_fn (*twin)();
};

const twin_entry twins[] = {
#define KOV_TWIN_ENTRY(name) {#name, &twin_##name},
#include "bench/twins.inc"
#undef KOV_TWIN_ENTRY
};

// One side of a comparison: a registration and what its methods are called with.
struct side {
    // Members are destroyed in reverse order, so the record goes before the values and the
    // registration it was made from.
    std::unique_ptr<refhost::registration> reg;
    std::unique_ptr<refhost::parameters> values;
    std::unique_ptr<refhost::param_record> record;
    std::vector<double> inputs;
};

// Holds what the registered benchmarks point at. The plug-ins come first so that they are
// destroyed last, after the sides whose registrations came from them. Sides sit behind pointers,
// so a side's address survives growth of the vector.
struct kept {
    std::vector<refhost::plugin> plugins;
    std::vector<std::unique_ptr<side>> sides;
};

kept& keep() {
    static kept k;
    return k;
}

// Input or parameter values by name, the same for plug-in and twin so that both compute on equal
// data. A name not listed gets 300.
double value_for(const std::string& name) {
    if (name == "Gm") return 2.0;
    if (name == "S") return 0.5;
    if (name == "Peau") return 2.5e6;
    if (name == "Cp") return 4186.0;
    if (name == "Pnp") return 1e5;
    if (name == "Q") return 1e4;
    return 300.0;
}

// Builds a side from a register function and hands ownership to keep(); the pointer returned stays
// valid until the process exits.
side* make_side(lor_register_fn fn) {
    auto s = std::make_unique<side>();
    s->reg = std::make_unique<refhost::registration>(fn);
    s->values = std::make_unique<refhost::parameters>();
    for (const char* p : {"Pnp", "Cp", "Tini", "Q"}) s->values->set(p, value_for(p));
    const lor_group& g = s->reg->registered();
    // Without a setup function the record stays null, and call_loop then passes null parameters.
    if (g.setup) s->record = std::make_unique<refhost::param_record>(g, *s->values);
    for (const lor_input* in : g.inputs)
        s->inputs.push_back(in->is_time ? 0.0 : value_for(in->name));
    keep().sides.push_back(std::move(s));
    return keep().sides.back().get();
}

// The argument record is built once before timing, so an iteration holds just the pointer copy and
// the call.
void call_loop(benchmark::State& state, lor_method method, const side* s) {
    // Fixed alignment gives both sides of a comparison the same buffer placement within a cache
    // line.
    alignas(64) double out[64];
    const eval_record record{s->inputs.data(), nullptr, nullptr,
                             s->record ? s->record->values() : nullptr};
    for (auto _ : state) {
        lor_method m = method;
        // Hides the pointer's value from the optimiser, so the twin, though in this binary, is
        // called indirectly like the plug-in.
        benchmark::DoNotOptimize(m);
        m(&record, out);
        benchmark::ClobberMemory();
    }
}

// Needs a group that has a setup function, which the caller checks. Cleanup is inside the timed
// loop, so the figure covers the pair.
void setup_loop(benchmark::State& state, const side* s) {
    const lor_group& g = s->reg->registered();
    for (auto _ : state) {
        void* record = g.setup(s->values->handle());
        benchmark::DoNotOptimize(record);
        g.cleanup(record);
    }
}

}  // namespace

void register_method_benchmarks() {
    benchmark::RegisterBenchmark("method/empty", [](benchmark::State& state) {
        // This side has no registration or record, just eight zero inputs, so the call goes
        // through the same loop as the real methods.
        side none;
        none.inputs.assign(8, 0.0);
        call_loop(state, &empty_method, &none);
    });
    for (const auto& t : twins) {
        const std::string dir = KOV_PLUGIN_DIR;
        // The plug-in is stored before its register function is used, because its code must stay
        // loaded until the benchmarks have run.
        keep().plugins.push_back(
            refhost::plugin::load(dir + "/" + t.name + refhost::plugin_suffix));
        side* plug = make_side(keep().plugins.back().register_function());
        side* twin = make_side(t.twin());
        const lor_group& pg = plug->reg->registered();
        const lor_group& tg = twin->reg->registered();
        std::map<lor_method, std::string> seen;
        for (std::size_t e = 0; e < pg.equations.size(); ++e) {
            const auto& pa = pg.equations[e]->attachments;
            // Twin attachments are found by the same indices, which relies on both builds
            // registering equations and attachments in the same order.
            const auto& ta = tg.equations[e]->attachments;
            for (std::size_t k = 0; k < pa.size(); ++k) {
                const std::string r =
                    refhost::slot_role(pa[k].param, pa[k].slot, pg.equations[e]->is_linear());
                const bool shared = r == "empty_index_list" || r == "flag_true";
                const std::string label = shared ? r : r + " eq" + std::to_string(e + 1);
                // A method attached more than once is registered once, under the label of its
                // first appearance.
                if (!seen.emplace(pa[k].method, label).second) continue;
                const std::string base = std::string("method/") + t.name + "/" + label;
                benchmark::RegisterBenchmark((base + "/plugin").c_str(), call_loop, pa[k].method,
                                             plug);
                benchmark::RegisterBenchmark((base + "/twin").c_str(), call_loop, ta[k].method,
                                             twin);
            }
        }
        if (pg.setup) {
            const std::string base = std::string("method/") + t.name + "/setup+cleanup";
            benchmark::RegisterBenchmark((base + "/plugin").c_str(), setup_loop, plug);
            benchmark::RegisterBenchmark((base + "/twin").c_str(), setup_loop, twin);
        }
    }
}

void print_method_table(const measured& m, FILE* out) {
    const double floor = m.ns.count("method/empty") ? m.ns.at("method/empty") : 0.0;
    std::fprintf(out,
                 "\n| Plug-in | Method | plug-in ns | in-binary ns | ratio | within 1.10 |\n"
                 "|---|---|---|---|---|---|\n");
    double worst = 0.0;
    // Names ending in "/plugin" lead the search, each looked up again with "/twin". The map is
    // sorted, so the rows of a plug-in come out together.
    for (const auto& [name, ns] : m.ns) {
        const std::string suffix = "/plugin";
        // The size test comes before the subtraction in compare, which would otherwise wrap around
        // for a short name.
        if (name.rfind("method/", 0) != 0 || name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string base = name.substr(0, name.size() - suffix.size());
        // A benchmark filter can leave out one half of a pair; such a row is skipped.
        if (!m.ns.count(base + "/twin")) continue;
        const double twin = m.ns.at(base + "/twin");
        // The call's floor is not subtracted: 2.10 ns against 2.00 gives 1.050 and "yes", 2.30
        // against 2.00 gives 1.150 and "NO".
        const double ratio = ns / twin;
        worst = std::max(worst, ratio);
        // 7 is the length of "method/". In "method/abc/setup+cleanup" the slash is found at 10,
        // giving "abc" and "setup+cleanup".
        const auto slash = base.find('/', 7);
        std::fprintf(out, "| %s | %s | %.2f | %.2f | %.3f | %s |\n",
                     base.substr(7, slash - 7).c_str(), base.substr(slash + 1).c_str(), ns, twin,
                     ratio, ratio <= 1.10 ? "yes" : "NO");
    }
    std::fprintf(out, "\nEmpty method through a pointer: %.2f ns. Largest ratio: %.3f.\n", floor,
                 worst);
}

}  // namespace kov_bench
