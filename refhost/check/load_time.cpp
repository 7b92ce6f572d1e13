// load-time: the loader runs no code of the plug-in's own when it loads or unloads it. Read from
// the file, before the plug-in is loaded, so that a constructor is a finding before it has run.
//
// A GCC or Clang link with the start files (crti, crtbeginS, crtendS, crtn) gives every library
// their code: frame_dummy first in .init_array, __do_global_dtors_aux in .fini_array (__do_init
// and __do_fini from compiler-rt's), and _init and _fini, which open .init and .fini, as DT_INIT
// and DT_FINI. None of it runs anything of the plug-in's, so it is no finding; every other entry
// is. A name in the symbol table says whose a function is. An entry no symbol names (a stripped
// file) is counted against what the start files always bring: one entry of each array, and
// DT_INIT and DT_FINI in .init and .fini, in a file that has them. Counting an empty library's
// entries alone would pass a constructor in a library linked without start files; names alone
// would fail every stripped library.
#include <cxxabi.h>

#include <cstdlib>

#include "refhost/check/context.h"

namespace refhost::checking {
namespace {

// A sanitizer's or gcov's instrumentation registers each module with its runtime from
// constructors and destructors of its own: GCC names them by their priority alone
// (_sub_I_00099_0, where a plug-in's own are _GLOBAL__sub_I_... or its function's name), Clang
// asan.module_ctor and their like.
bool instrumentation_own(const load_time_code& c) {
    if (c.list != ".init_array" && c.list != ".fini_array") return false;
    for (const char* prefix : {"_sub_I_00099_", "_sub_D_00099_", "_sub_I_00100_", "_sub_D_00100_",
                               "asan.module_", "tsan.module_", "__llvm_gcov_"}) {
        if (c.function.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

bool start_files_own(const load_time_code& c) {
    if (instrumentation_own(c)) return true;
    if (c.list == ".init_array") return c.function == "frame_dummy" || c.function == "__do_init";
    if (c.list == ".fini_array") {
        return c.function == "__do_global_dtors_aux" || c.function == "__do_fini";
    }
    if (c.list == "DT_INIT") return c.function == "_init" && c.section == ".init";
    if (c.list == "DT_FINI") return c.function == "_fini" && c.section == ".fini";
    return false;
}

// How many unnamed entries of each list the start files account for.
std::map<std::string, int> start_files_share(const binary_info& info) {
    bool start_files = false;
    for (const auto& c : info.load_time) {
        start_files = start_files || (c.list == "DT_INIT" && c.section == ".init");
    }
    if (!start_files) return {};
    std::map<std::string, int> share{{".init_array", 1}, {".fini_array", 1}};
    for (const auto& c : info.load_time) {
        if ((c.list == "DT_INIT" && c.section == ".init") ||
            (c.list == "DT_FINI" && c.section == ".fini"))
            share[c.list] = 1;
    }
    return share;
}

std::string when(const std::string& list) {
    for (const char* unloading : {".fini", ".dtors", "DT_FINI"}) {
        if (list.rfind(unloading, 0) == 0) return "unloaded";
    }
    if (list == "entry point" || list == "TLS callback") return "loaded and unloaded";
    if (list == "IFUNC symbol") return "bound";
    return "loaded";
}

std::string demangled(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && plain ? std::string(plain.get()) : name;
}

std::string described(const load_time_code& c) {
    char at[32];
    std::snprintf(at, sizeof at, "0x%llx", static_cast<unsigned long long>(c.address));
    // Appended piece by piece: GCC 12 at -O3 warns of an overlap in `"\"" + std::string&&`.
    std::string what;
    if (c.function.empty()) {
        what.append("the code at ").append(at);
    } else {
        what.append("\"").append(demangled(c.function)).append("\"");
    }
    if (c.function.rfind("_GLOBAL__sub_I_", 0) == 0) what += " (a C++ global's initialiser)";
    if (!c.section.empty()) what += " in " + c.section;
    return what;
}

}  // namespace

void check_load_time(check_context& c) {
    auto share = start_files_share(c.binary);
    for (const auto& code : c.binary.load_time) {
        if (start_files_own(code)) {
            --share[code.list];
            continue;
        }
        if (code.function.empty() && share[code.list] > 0) {
            --share[code.list];
            continue;
        }
        c.fail(code.list + " lists " + described(code) + ", to run when the plug-in is " +
               when(code.list) + "; a plug-in runs no code of its own then");
    }
}

}  // namespace refhost::checking
