#include "app/stack_trace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#if defined(__GLIBCXX__) && defined(__linux__)
#define VXH_THROW_SITES 1
#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <unwind.h>
#endif

namespace vxh::app {

#ifdef VXH_THROW_SITES

namespace {

struct UnwindState {
    StackFrames* frames;
    int skip;
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* user) {
    auto* state = static_cast<UnwindState*>(user);
    const std::uintptr_t pc = _Unwind_GetIP(context);
    if (pc == 0) {
        return _URC_END_OF_STACK;
    }
    if (state->skip > 0) {
        --state->skip;
        return _URC_NO_REASON;
    }
    if (state->frames->count == static_cast<int>(state->frames->at.size())) {
        return _URC_END_OF_STACK;
    }
    state->frames->at[state->frames->count++] = reinterpret_cast<void*>(pc);
    return _URC_NO_REASON;
}

std::string demangled(const char* name) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && plain ? plain.get() : name;
}

std::string file_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// What the throw entry recorded for one exception object, and the destructor it was given.
struct ThrowRecord {
    StackFrames frames;
    void (*destroy)(void*) = nullptr;
};

// Never destroyed: exceptions are thrown and freed during static destruction too.
std::mutex& records_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::unordered_map<const void*, ThrowRecord>& records() { // guarded by records_mutex()
    static auto* map = new std::unordered_map<const void*, ThrowRecord>;
    return *map;
}

thread_local bool recording = false; // a throw while recording (no memory) is not recorded

// Runs as the exception object's destructor: the record goes with the object.
void destroy_recorded(void* object) {
    void (*destroy)(void*) = nullptr;
    {
        std::lock_guard lock(records_mutex());
        const auto it = records().find(object);
        if (it != records().end()) {
            destroy = it->second.destroy;
            records().erase(it);
        }
    }
    if (destroy != nullptr) {
        destroy(object);
    }
}

} // namespace

StackFrames capture_stack(int skip) {
    StackFrames frames;
    UnwindState state{&frames, skip + 1};
    _Unwind_Backtrace(take_frame, &state);
    return frames;
}

std::string describe_stack(const StackFrames& frames) {
    // libdw names every function of the symbol tables (not only the exported ones) and reads the
    // line tables where debug information exists.
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
    std::unique_ptr<Dwfl, void (*)(Dwfl*)> dwfl(dwfl_begin(&callbacks), dwfl_end);
    if (dwfl) {
        dwfl_report_begin(dwfl.get());
        const int failed = dwfl_linux_proc_report(dwfl.get(), getpid());
        if (dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0 || failed != 0) {
            dwfl.reset(); // dladdr below still names the exported functions
        }
    }

    std::string out;
    for (int i = 0; i < frames.count; ++i) {
        // A return address points after the call; the call itself is the byte before.
        const auto pc = reinterpret_cast<std::uintptr_t>(frames.at[i]) - 1;
        std::string function;
        std::string module;
        std::string where;
        if (Dwfl_Module* mod = dwfl ? dwfl_addrmodule(dwfl.get(), pc) : nullptr) {
            if (const char* name = dwfl_module_addrname(mod, pc)) {
                function = demangled(name);
            }
            if (const char* path =
                    dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
                module = file_name(path);
            }
            int line = 0;
            const char* source = nullptr;
            if (Dwfl_Line* info = dwfl_module_getsrc(mod, pc)) {
                source = dwfl_lineinfo(info, nullptr, &line, nullptr, nullptr, nullptr);
            }
            if (source != nullptr && line > 0) {
                where = std::string(source) + ":" + std::to_string(line);
            }
        }
        if (function.empty() || module.empty()) {
            Dl_info info{};
            if (dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
                if (function.empty() && info.dli_sname != nullptr) {
                    function = demangled(info.dli_sname);
                }
                if (module.empty() && info.dli_fname != nullptr) {
                    module = file_name(info.dli_fname);
                }
            }
        }
        char address[32];
        std::snprintf(address, sizeof address, "%#zx", static_cast<std::size_t>(pc + 1));
        out += "  #" + std::to_string(i) + " " + (function.empty() ? address : function);
        out += where.empty() ? " in " + (module.empty() ? std::string("?") : module) : " at " + where;
        out += '\n';
    }
    return out;
}

std::optional<StackFrames> throw_site_of(const std::exception_ptr& exception) {
    if (!exception) {
        return std::nullopt;
    }
    // libstdc++'s exception_ptr holds exactly the address of the thrown object.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    std::memcpy(&object, static_cast<const void*>(&exception), sizeof object);
    std::lock_guard lock(records_mutex());
    const auto it = records().find(object);
    if (it == records().end()) {
        return std::nullopt;
    }
    return it->second.frames;
}

#else

StackFrames capture_stack(int) {
    return {};
}

std::string describe_stack(const StackFrames&) {
    return "  (no stack trace on this platform)\n";
}

std::optional<StackFrames> throw_site_of(const std::exception_ptr&) {
    return std::nullopt;
}

#endif

} // namespace vxh::app

#ifdef VXH_THROW_SITES
// The runtime's throw entry, interposed for the whole process (the program's own throws link to it,
// the shared libraries' throws find it first): it records the stack, then hands over to the real
// entry. The record is taken before anything unwinds, so it is the throw site's.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void(_GLIBCXX_CDTOR_CALLABI* destroy)(void*)) {
    using ThrowEntry = void (*)(void*, std::type_info*, void(_GLIBCXX_CDTOR_CALLABI*)(void*));
    static const auto real = reinterpret_cast<ThrowEntry>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (real == nullptr) {
        std::abort();
    }
    using namespace vxh::app;
    if (!recording) {
        recording = true;
        try {
            ThrowRecord record{capture_stack(1), destroy}; // without this entry's own frame
            std::lock_guard lock(records_mutex());
            records().insert_or_assign(object, record);
            destroy = destroy_recorded;
        } catch (...) {
            // No memory for the record: the exception goes on without its throw site.
        }
        recording = false;
    }
    real(object, type, destroy);
    __builtin_unreachable();
}
} // namespace __cxxabiv1
#endif
