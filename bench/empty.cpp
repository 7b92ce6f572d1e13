#include "frame/records.h"

namespace kov_bench {

// The floor of any call through a pointer: a method that does nothing, kept out of line.
__attribute__((noinline)) void empty_method(const eval_record*, void*) {
    asm volatile("");
}

}  // namespace kov_bench
