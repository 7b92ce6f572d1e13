// The memory this process holds, and how many more networks the machine holds.
#pragma once

#include <cstddef>

namespace refhost::tool {

// Gives the system back the pages the allocator holds free.
void return_free_memory();
// The bytes of heap this thread holds now; zero where the allocator does not say.
std::size_t heap_bytes();
// How many more networks of `bytes` of heap each the machine holds beside `besides` bytes the
// command needs for other things; unbounded where the system does not say.
std::size_t networks_that_fit(std::size_t bytes, std::size_t besides = 0);

}  // namespace refhost::tool
