#pragma once

#include <string>
#include <vector>

namespace refhost::tool {

struct inspect_options {
    std::vector<std::string> plugins;
    bool json = false;
};

int inspect(const inspect_options& options);

}  // namespace refhost::tool
