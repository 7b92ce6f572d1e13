// Loads a plug-in, registers it into the stand-in engine and prints its inputs.
#include <dlfcn.h>

#include <cstdio>

#include "refhost/lor_api/engine.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* handle = dlopen(argv[1], RTLD_NOW);
    if (handle == nullptr) return 3;
    auto entry = reinterpret_cast<kov_entry_fn>(dlsym(handle, "kovFunction"));
    if (entry == nullptr) return 4;
    entry_record record{};
    entry(&record);
    lor_builder b;
    const group g = record.register_component(&b);
    for (const lor_input* in : g->inputs) std::printf("%s\n", in->name.c_str());
    return 0;
}
