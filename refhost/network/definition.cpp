// A definition's table of names, and its edits one entry at a time.
#include "refhost/network/definition.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace refhost {

// Builds and edits a network definition whose names are held once as ids and whose component
// entries share one flat array per key, each component owning a start and a size in it. A
// component has to be added before entries can be assigned to it, by the index that adding it
// returned. An assignment interns its texts, then places the entry by name; placing or erasing one
// also adjusts the starts of other components' ranges in that array, so entry views taken earlier
// may no longer fit. Clearing works through erasing, and copying appends duplicates. Erased
// entries leave their names in the table.
name_table& name_table::operator=(const name_table& other) {
    if (this == &other) return *this;
    if (!text_) *this = name_table();  // one moved from
    *text_ = *other.text_;
    // The index compares text through a pointer to its own table's storage, so it is filled afresh
    // here; assigning the other index would bring along a pointer to the other table's text.
    index_.clear();
    index_.reserve(other.index_.size());
    for (name_id id = 0; id < size(); ++id) index_.insert({key_of((*this)[id]).hash, id});
    return *this;
}

namespace {

// Offsets into the text are kept in 32 bits, so the total length has to fit in them.
void check_text_size(std::size_t chars) {
    if (chars > std::numeric_limits<std::uint32_t>::max()) {
        throw error("a definition's names are more than 4 GiB of text", exit_status::bad_input);
    }
}

}  // namespace

// An id is the count of names before it, and a name's text runs between two neighbouring starts.
// From starts {0}, "ab" gets id 0 and gives {0, 2}; "cde" then gets id 1 and gives {0, 2, 5}.
name_id name_table::intern(std::string_view name) {
    const key k = key_of(name);
    if (const auto at = index_.find(k); at != index_.end()) return at->id;
    auto& s = *text_;
    // Checked before anything is appended, so a throw leaves the table as it was.
    check_text_size(s.chars.size() + name.size());
    const auto id = static_cast<name_id>(size());
    s.chars.append(name);
    s.starts.push_back(static_cast<std::uint32_t>(s.chars.size()));
    index_.insert({k.hash, id});
    return id;
}

std::optional<name_id> name_table::find(std::string_view name) const {
    const auto at = index_.find(key_of(name));
    if (at == index_.end()) return std::nullopt;
    return at->id;
}

void name_table::reserve(std::size_t names, std::size_t chars) {
    text_->chars.reserve(text_->chars.size() + chars);
    text_->starts.reserve(text_->starts.size() + names);
    index_.reserve(index_.size() + names);
}

std::size_t network_spec::add_node(std::string_view name, std::optional<double> start,
                                   std::optional<double> fixed, int line) {
    nodes.push_back({names.intern(name), start, fixed, line});
    return nodes.size() - 1;
}

// `type` must not be a view into this definition's name table, since interning `name` first may
// move that text.
std::size_t network_spec::add_component(std::string_view name, std::string_view type, int line) {
    component_spec c;
    c.name = names.intern(name);
    c.type = names.intern(type);
    c.line = line;
    // Each range begins empty at the end of its array, where a first entry can be inserted.
    c.ports.first = static_cast<std::uint32_t>(port_entries.size());
    c.links.first = static_cast<std::uint32_t>(link_entries.size());
    c.parameters.first = static_cast<std::uint32_t>(parameter_entries.size());
    c.fixed.first = static_cast<std::uint32_t>(fixed_entries.size());
    c.start.first = static_cast<std::uint32_t>(start_entries.size());
    components.push_back(c);
    return components.size() - 1;
}

// The reference points into `c`, so callers change the component's range through it.
given_range& network_spec::range_of(component_spec& c, given_key key) {
    switch (key) {
        case given_key::ports:
            return c.ports;
        case given_key::parameters:
            return c.parameters;
        case given_key::fixed:
            return c.fixed;
        case given_key::links:
            return c.links;
        case given_key::start:
            break;
    }
    return c.start;
}

// The entry in its place by name within the component's range; the ranges after that place
// move up by one.
template <class Entry>
void network_spec::insert(std::size_t component, given_key key, std::vector<Entry>& all, Entry e) {
    given_range& r = range_of(components[component], key);
    const auto begin = all.begin() + r.first, end = begin + r.size;
    // Order is by text, not by id, because the lookups in given_entries search by text.
    const std::string_view name = names[e.name];
    const auto at = std::lower_bound(
        begin, end, name, [&](const Entry& x, std::string_view n) { return names[x.name] < n; });
    // Equal ids mean equal names, as the table holds each once; the whole entry is replaced, its
    // line included, and no range changes.
    if (at != end && at->name == e.name) {
        *at = e;
        return;
    }
    // Taken as an index before the insertion, which may invalidate the iterator.
    const auto position = static_cast<std::uint32_t>(at - all.begin());
    all.insert(at, e);
    for (std::size_t k = 0; k < components.size(); ++k) {
        given_range& other = range_of(components[k], key);
        // With ranges [0, 2) and [2, 3), an entry added at the end of the first has position 2, so
        // the second must start at 3. The component's own start stays put even when the entry goes
        // in front.
        if (k != component && other.first >= position) ++other.first;
    }
    ++r.size;
}

// `key` must be ports or links: the array is chosen here but the range by insert, and the two have
// to match.
void network_spec::assign(std::size_t component, given_key key, std::string_view name,
                          std::string_view value, int line) {
    const given_name e{names.intern(name), names.intern(value), line};
    insert(component, key, key == given_key::ports ? port_entries : link_entries, e);
}

void network_spec::assign(std::size_t component, given_key key, std::string_view name, double value,
                          int line) {
    // The 0 is the column, which an edit made in code does not have.
    const given_number e{names.intern(name), line, 0, value};
    auto& all = key == given_key::parameters ? parameter_entries
                : key == given_key::fixed    ? fixed_entries
                                             : start_entries;
    insert(component, key, all, e);
}

// Compares text, so asking for an unknown name adds nothing to the table and returns false.
bool network_spec::erase(std::size_t component, given_key key, std::string_view name) {
    given_range& r = range_of(components[component], key);
    const auto erase_from = [&](auto& all) {
        for (std::uint32_t k = r.first; k < r.first + r.size; ++k) {
            if (names[all[k].name] != name) continue;
            all.erase(all.begin() + k);
            for (std::size_t c = 0; c < components.size(); ++c) {
                given_range& other = range_of(components[c], key);
                // With ranges [0, 2) and [2, 3), erasing entry 0 leaves [0, 1) and [1, 2).
                if (c != component && other.first > k) --other.first;
            }
            --r.size;
            return true;
        }
        return false;
    };
    switch (key) {
        case given_key::ports:
            return erase_from(port_entries);
        case given_key::links:
            return erase_from(link_entries);
        case given_key::parameters:
            return erase_from(parameter_entries);
        case given_key::fixed:
            return erase_from(fixed_entries);
        case given_key::start:
            break;
    }
    return erase_from(start_entries);
}

void network_spec::clear(std::size_t component, given_key key) {
    // The names are copied out first, because each erase shifts the entries and shrinks the range
    // being walked.
    const auto names_given = [&]() {
        std::vector<std::string> out;
        const component_spec& c = components[component];
        const auto add = [&](const auto& entries) {
            for (const auto& e : entries) out.emplace_back(entries.name(e));
        };
        switch (key) {
            case given_key::ports:
                add(ports(c));
                break;
            case given_key::links:
                add(links(c));
                break;
            case given_key::parameters:
                add(parameters(c));
                break;
            case given_key::fixed:
                add(fixed(c));
                break;
            case given_key::start:
                add(start(c));
                break;
        }
        return out;
    }();
    for (const auto& n : names_given) erase(component, key, n);
}

std::size_t network_spec::copy_component(std::size_t from, std::string_view name) {
    // The type's text is the table's, which interning the new name may move.
    const std::string type(names[components[from].type]);
    const std::size_t to = add_component(name, type, components[from].line);
    // These references are taken only after add_component, whose push_back may reallocate the
    // components.
    component_spec& c = components[to];
    const component_spec& f = components[from];
    c.type_line = f.type_line;
    c.parameters_line = f.parameters_line;
    const auto copy = [](auto& all, given_range source, given_range& target) {
        target = {static_cast<std::uint32_t>(all.size()), source.size};
        // Read by index, as push_back may reallocate the array. With 5 entries and a source of {1,
        // 2}, entries 1 and 2 are appended as 5 and 6 and the target is {5, 2}. The name order
        // carries over, and no existing entry moves.
        for (std::uint32_t k = 0; k < source.size; ++k) all.push_back(all[source.first + k]);
    };
    copy(port_entries, f.ports, c.ports);
    copy(link_entries, f.links, c.links);
    copy(parameter_entries, f.parameters, c.parameters);
    copy(fixed_entries, f.fixed, c.fixed);
    copy(start_entries, f.start, c.start);
    return to;
}

}  // namespace refhost
