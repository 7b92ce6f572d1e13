// Lists as the refhost commands show them in text (JSON goes through nlohmann-json).
#pragma once

#include <string>
#include <vector>

namespace refhost::tool {

template <class T, class F>
std::string join(const std::vector<T>& items, F&& show, const char* sep = ", ") {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s += sep;
        s += show(items[i]);
    }
    return s;
}

}  // namespace refhost::tool
