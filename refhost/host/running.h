// Which plug-in method a thread is in, for the message of a fatal signal: a plug-in that crashes
// is named by the component, its type and the method that was running. Set around every call
// of a plug-in's method, a few stores into the thread's own record, so that a solve's inner loop
// pays nothing for it; read only by a signal handler, on the thread that crashed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace refhost {

struct plugin_call {
    // Writes the name of component `item` of `names` and its type into `out` (at most `size`
    // bytes); the bytes written. A signal handler calls it: it must not allocate.
    using namer = std::size_t (*)(const void* names, std::uint32_t item, char* out,
                                  std::size_t size);
    const char* method = nullptr;  // "residual", ...; nullptr: no method is running
    namer name = nullptr;          // nullptr: the component is not known here
    const void* names = nullptr;
    std::uint32_t item = 0;
};

// Each thread its own, so that a sweep's threads are told apart. Initial-exec where the platform
// has it: in the Python module too a solve's inner loop then reaches it by an offset, not a call.
#if defined(__ELF__)
#define KOV_FAST_TLS [[gnu::tls_model("initial-exec")]]
#else
#define KOV_FAST_TLS
#endif
KOV_FAST_TLS inline constinit thread_local plugin_call running_call{};
#undef KOV_FAST_TLS

// `method` running for the length of a scope, of what the caller named (or of `item` of
// `names`); what was running before comes back after it.
class calling {
  public:
    explicit calling(const char* method) : before_(running_call) { running_call.method = method; }
    calling(const char* method, plugin_call::namer name, const void* names, std::uint32_t item)
        : before_(running_call) {
        running_call = {method, name, names, item};
    }
    ~calling() { running_call = before_; }
    calling(const calling&) = delete;
    calling& operator=(const calling&) = delete;

  private:
    plugin_call before_;
};

}  // namespace refhost
