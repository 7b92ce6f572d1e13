// The nine deliverables as the host must see them registered.
#pragma once

#include <vector>

#include "tests/support.h"

namespace kov_test {

const std::vector<expected_component>& deliverables();
const expected_component& deliverable(const std::string& name);

}  // namespace kov_test
