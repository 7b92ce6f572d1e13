// A network whose equations cannot be matched to its unknowns, with what is at fault by name,
// so that what reports it can point at each part and not only quote the message.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "refhost/error.h"

namespace refhost {

class singular_structure : public input_error {
  public:
    struct equation {
        std::size_t component = 0;  // among the definition's components
        int number = 0;             // from 1
    };
    singular_structure(location where, const std::string& message, std::vector<equation> excess,
                       std::vector<std::string> missing)
        : input_error(std::move(where), message),
          excess_(std::move(excess)),
          missing_(std::move(missing)) {}

    // The equations no unknown is left for, and the unknowns no equation determines.
    const std::vector<equation>& excess() const { return excess_; }
    const std::vector<std::string>& missing() const { return missing_; }

  private:
    std::vector<equation> excess_;
    std::vector<std::string> missing_;
};

}  // namespace refhost
