// The memory this process holds, and how many more networks the machine holds.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace refhost::tool {

// Kept until the process ends, and never destroyed: what a command holds at its end, which the
// system takes back whole as the process exits, where its destructors would give it back piece
// by piece (a network of 10^6 components took 0.1 to 0.4 s). Reachable from a static, it is no
// leak to a leak checker.
void keep_held(std::shared_ptr<const void> held);
template <class T>
void keep_until_exit(T&& held) {
    keep_held(std::make_shared<const std::decay_t<T>>(std::forward<T>(held)));
}

// Gives the system back the pages the allocator holds free.
void return_free_memory();
// The bytes of heap this thread holds now; zero where the allocator does not say.
std::size_t heap_bytes();
// How many more networks the machine holds, and what holds no more: for a message.
struct network_room {
    std::size_t networks = 0;
    bool by_address_space = false;  // ulimit -v, or else the memory free
    std::size_t each = 0;           // the bytes of it each one more takes
};
// How many more networks of `bytes` of heap each the machine holds beside `besides` bytes the
// command needs for other things; unbounded where the system does not say.
network_room networks_that_fit(std::size_t bytes, std::size_t besides = 0);

}  // namespace refhost::tool
