// Small text helpers shared by the refhost commands.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace refhost::tool {

inline std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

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
