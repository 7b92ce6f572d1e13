// --select: the variables the outputs show, by their names' patterns.
#include <string>
#include <string_view>
#include <vector>

#include "refhost/host/message_text.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {

// Whether `name` is matched by `pattern`, in which * stands for any characters, none included,
// and ? for one; every other character stands for itself (a name holds no * or ?). A * that
// fails is retried one character later, so the match takes time in proportion to the lengths'
// product at worst.
bool glob_matches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::size_t> selected_variables(const variable_list& variables,
                                            const std::vector<std::string>& patterns) {
    std::vector<std::size_t> chosen;
    if (patterns.empty()) return chosen;
    std::vector<bool> matched(patterns.size(), false);
    for (std::size_t i = 0; i < variables.size(); ++i) {
        bool any = false;
        const std::string name = variables[i].name.str();
        for (std::size_t k = 0; k < patterns.size(); ++k) {
            if (glob_matches(patterns[k], name)) any = matched[k] = true;
        }
        if (any) chosen.push_back(i);
    }
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        if (matched[k]) continue;
        std::vector<std::string> names;
        for (const auto& v : variables) names.push_back(v.name.str());
        throw input_error("--select " + printable(patterns[k]) + ": matches no variable" +
                          suggestion(patterns[k], names));
    }
    return chosen;
}

}  // namespace refhost::tool
