#include "refhost/tool/shard.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "refhost/host/words.h"
#include "refhost/tool/output.h"

namespace refhost::tool {
namespace {

// FNV-1a over the definition's fields, each string with its length before it, each number as
// its bits: the same fields give the same digest on every machine and in every build.
class digest {
  public:
    void add(std::string_view s) {
        add(static_cast<std::uint64_t>(s.size()));
        for (unsigned char c : s) byte(c);
    }
    void add(std::uint64_t n) {
        for (int k = 0; k < 8; ++k) byte(static_cast<unsigned char>(n >> (8 * k)));
    }
    void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
    void add(const std::optional<double>& v) {
        add(std::uint64_t{v.has_value()});
        if (v) add(*v);
    }
    void add(const given_entries<given_number>& list) {
        add(static_cast<std::uint64_t>(list.size()));
        for (const auto& e : list) {
            add(list.name(e));
            add(e.value);
        }
    }
    // A name's value as its text, so that the digest does not depend on the ids.
    void add(const given_entries<given_name>& list, const name_table& names) {
        add(static_cast<std::uint64_t>(list.size()));
        for (const auto& e : list) {
            add(list.name(e));
            add(names[e.value]);
        }
    }
    std::string hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
        return text;
    }

  private:
    void byte(unsigned char c) {
        hash_ ^= c;
        hash_ *= 0x100000001b3ull;
    }
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// A whole number from the environment, or nothing where it is not set.
std::optional<std::size_t> slurm_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view s(text);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        throw input_error(std::string("--shard auto: ") + name + "=" + printable(s) +
                          " is not a whole number");
    }
    return n;
}

}  // namespace

std::string record_path(const std::string& csv) {
    return csv + ".json";
}

std::string sweep_identity(const network_spec& d) {
    digest h;
    h.add(static_cast<std::uint64_t>(d.nodes.size()));
    for (const auto& n : d.nodes) {
        h.add(d.name(n.name));
        h.add(n.start);
        h.add(n.fixed);
    }
    h.add(static_cast<std::uint64_t>(d.components.size()));
    for (const auto& c : d.components) {
        h.add(d.name_of(c));
        h.add(d.type_of(c));
        h.add(d.ports(c), d.names);
        h.add(d.parameters(c));
        h.add(d.fixed(c));
        h.add(d.links(c), d.names);
        h.add(d.start(c));
    }
    h.add(d.solver.tolerance);
    h.add(static_cast<std::uint64_t>(d.solver.max_iterations));
    h.add(static_cast<std::uint64_t>(d.solver.linear ? 1 + static_cast<int>(*d.solver.linear) : 0));
    if (d.sweep) {
        h.add(static_cast<std::uint64_t>(d.sweep->start == sweep_start::file));
        h.add(static_cast<std::uint64_t>(d.sweep->times.size()));
        for (double t : d.sweep->times) h.add(t);
        for (const auto& [name, values] : d.sweep->values) {
            h.add(name);
            for (double v : values) h.add(v);
        }
    }
    return h.hex();
}

void write_shard_record(const std::string& csv, const shard_record& r) {
    const nlohmann::ordered_json j = {
        {"shard_record", 1},  {"sweep", r.sweep},     {"shard", r.shard},
        {"shards", r.shards}, {"points", r.points},   {"solved", r.solved},
        {"rows", r.rows},     {"outcome", r.outcome}, {"refhost", r.version},
    };
    write_output(record_path(csv), j.dump() + "\n");
}

std::optional<shard_record> read_shard_record(const std::string& csv) {
    const std::string path = record_path(csv);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto j = nlohmann::json::parse(text, nullptr, false);
    const auto whole = [&](const char* key) {
        return j.contains(key) && j[key].is_number_unsigned();
    };
    const auto string = [&](const char* key) { return j.contains(key) && j[key].is_string(); };
    if (j.is_discarded() || !j.is_object() || j.value("shard_record", 0) != 1 || !string("sweep") ||
        !whole("shard") || !whole("shards") || !whole("points") || !whole("solved") ||
        !string("outcome")) {
        throw input_error(path + ": not a shard record of this refhost (remove it to merge " + csv +
                          " unchecked)");
    }
    shard_record r;
    r.sweep = j["sweep"];
    r.shard = j["shard"];
    r.shards = j["shards"];
    r.points = j["points"];
    r.solved = j["solved"];
    r.rows = whole("rows") ? j["rows"].get<std::size_t>() : r.solved;
    r.outcome = j["outcome"];
    r.version = j.value("refhost", "");
    return r;
}

std::pair<std::size_t, std::size_t> shard_from_slurm() {
    const auto id = slurm_number("SLURM_ARRAY_TASK_ID");
    const auto count = slurm_number("SLURM_ARRAY_TASK_COUNT");
    if (!id || !count) {
        throw input_error(
            "--shard auto: SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT are not set: run it as "
            "a task of a Slurm job array (sbatch --array), or give --shard K/N");
    }
    const std::size_t min = slurm_number("SLURM_ARRAY_TASK_MIN").value_or(0);
    const std::size_t step = slurm_number("SLURM_ARRAY_TASK_STEP").value_or(1);
    if (step == 0 || *id < min || (*id - min) % step != 0 || (*id - min) / step >= *count) {
        throw input_error("--shard auto: task " + std::to_string(*id) + " is not one of " +
                          std::to_string(*count) + " tasks from " + std::to_string(min) +
                          " in steps of " + std::to_string(step));
    }
    const std::size_t k = (*id - min) / step + 1;
    std::cerr << "refhost solve: --shard auto: shard " << k << "/" << *count
              << " (SLURM_ARRAY_TASK_ID=" << *id << ", _MIN=" << min << ", _STEP=" << step
              << ", _COUNT=" << *count << ")\n";
    return {k, *count};
}

}  // namespace refhost::tool
