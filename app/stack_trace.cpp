#include "app/stack_trace.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__) && defined(__linux__)
#define VXH_THROW_SITES 1
#include <cerrno> // program_invocation_short_name
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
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

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// A module as the dynamic loader mapped it, read from memory: no file is opened for it. A frame
// is named by its module and offset, which mean the same in a stripped copy, and the build-id
// says which file resolves them later.
struct LoadedModule {
    std::string name;                                             // the file's name, without its folder
    std::uintptr_t bias = 0;                                      // load address minus the file's own addresses
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> loads; // [begin, end) of each PT_LOAD
    std::string build_id;                                         // hex; empty when it has none

    bool holds(std::uintptr_t address) const {
        for (const auto& [begin, end] : loads) {
            if (address >= begin && address < end) {
                return true;
            }
        }
        return false;
    }
};

std::string build_id_in_memory(const dl_phdr_info& info, const LoadedModule& module) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        const std::uintptr_t begin = info.dlpi_addr + segment.p_vaddr;
        const std::uintptr_t end = begin + segment.p_memsz;
        // Only notes that lie in mapped memory can be read.
        if (segment.p_type != PT_NOTE || !module.holds(begin) || !module.holds(end - 1)) {
            continue;
        }
        const std::uintptr_t align = segment.p_align == 8 ? 8 : 4;
        auto aligned = [align](std::uintptr_t n) { return (n + align - 1) & ~(align - 1); };
        for (std::uintptr_t at = begin; at + sizeof(ElfW(Nhdr)) <= end;) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const std::uintptr_t name = at + sizeof(ElfW(Nhdr));
            const std::uintptr_t desc = name + aligned(note->n_namesz);
            const std::uintptr_t next = desc + aligned(note->n_descsz);
            if (next > end || next <= at) {
                break;
            }
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0) {
                return hex(reinterpret_cast<const unsigned char*>(desc), note->n_descsz);
            }
            at = next;
        }
    }
    return {};
}

std::string program_file_name() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return program_invocation_short_name;
    }
    path[n] = '\0';
    return file_name(path);
}

int add_loaded_module(dl_phdr_info* info, std::size_t, void* data) noexcept {
    // Nothing may be thrown through the loader, which holds its lock while it calls this.
    try {
        LoadedModule module;
        module.name =
            info->dlpi_name != nullptr && *info->dlpi_name != '\0' ? file_name(info->dlpi_name) : program_file_name();
        module.bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type == PT_LOAD && segment.p_memsz > 0) {
                const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
                module.loads.emplace_back(begin, begin + segment.p_memsz);
            }
        }
        module.build_id = build_id_in_memory(*info, module);
        static_cast<std::vector<LoadedModule>*>(data)->push_back(std::move(module));
        return 0;
    } catch (...) {
        return 1; // no memory: the frames without a module show their address
    }
}

// Debug information only from files on this machine: the build-id tree under /usr/lib/debug
// (dwfl_build_id_find_debuginfo opens files and nothing else), then the file that .gnu_debuglink
// names beside the module, in its .debug folder and under /usr/lib/debug. libdw's standard finder
// would go on to ask the servers of DEBUGINFOD_URLS: a report could then wait for minutes, and it
// tells a server which programs run here.
int find_local_debuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base, const char* file,
                         const char* debuglink, GElf_Word crc, char** debuginfo_file_name) {
    const int by_build_id =
        dwfl_build_id_find_debuginfo(mod, userdata, modname, base, file, debuglink, crc, debuginfo_file_name);
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    const int bits_size = dwfl_module_build_id(mod, &bits, &vaddr);
    // Without a build-id a file found by name could only be checked against the link's CRC, which
    // means reading all of it; a link without a CRC is the one for a shared (dwz) file, which only
    // its build-id identifies.
    if (by_build_id >= 0 || bits_size <= 0 || file == nullptr || debuglink == nullptr || crc == 0) {
        return by_build_id;
    }
    const std::string_view path(file);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return -1;
    }
    const std::string folder(path.substr(0, slash));
    const std::string link = file_name(debuglink);
    struct stat main_file {};
    const bool main_known = stat(file, &main_file) == 0;
    for (const std::string& candidate :
         {folder + "/" + link, folder + "/.debug/" + link, "/usr/lib/debug" + folder + "/" + link}) {
        const int fd = open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat found {};
        bool matches = fstat(fd, &found) == 0 &&
                       !(main_known && found.st_dev == main_file.st_dev && found.st_ino == main_file.st_ino);
        if (matches) {
            Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
            const void* id = nullptr;
            const ssize_t id_size = elf != nullptr ? dwelf_elf_gnu_build_id(elf, &id) : -1;
            matches = id_size == bits_size && std::memcmp(id, bits, static_cast<std::size_t>(id_size)) == 0;
            elf_end(elf);
        }
        if (matches) {
            *debuginfo_file_name = strdup(candidate.c_str());
            return fd;
        }
        close(fd);
    }
    return -1;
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
    std::vector<LoadedModule> modules;
    dl_iterate_phdr(add_loaded_module, &modules);

    // libdw names every function of the symbol tables (not only the exported ones) and reads the
    // line tables where debug information exists, from local files only.
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, find_local_debuginfo, nullptr, nullptr};
    std::unique_ptr<Dwfl, void (*)(Dwfl*)> dwfl(dwfl_begin(&callbacks), dwfl_end);
    if (dwfl) {
        dwfl_report_begin(dwfl.get());
        const int failed = dwfl_linux_proc_report(dwfl.get(), getpid());
        if (dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0 || failed != 0) {
            dwfl.reset(); // dladdr below still names the exported functions
        }
    }

    std::string out;
    std::vector<const LoadedModule*> seen; // the modules of the frames, in order of appearance
    for (int i = 0; i < frames.count; ++i) {
        // A return address points after the call; the call itself is the byte before. That byte's
        // offset is what a report gives: resolved later, it names the calling line.
        const auto pc = reinterpret_cast<std::uintptr_t>(frames.at[i]) - 1;
        std::string function;
        std::string where;
        if (Dwfl_Module* mod = dwfl ? dwfl_addrmodule(dwfl.get(), pc) : nullptr) {
            if (const char* name = dwfl_module_addrname(mod, pc)) {
                function = demangled(name);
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
        if (function.empty()) {
            Dl_info info{};
            if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
                function = demangled(info.dli_sname);
            }
        }
        char address[32];
        const LoadedModule* module = nullptr;
        for (const LoadedModule& m : modules) {
            if (m.holds(pc)) {
                module = &m;
                break;
            }
        }
        if (module != nullptr) {
            std::snprintf(address, sizeof address, "+0x%zx", static_cast<std::size_t>(pc - module->bias));
            if (std::find(seen.begin(), seen.end(), module) == seen.end()) {
                seen.push_back(module);
            }
        } else {
            std::snprintf(address, sizeof address, "0x%zx", static_cast<std::size_t>(pc));
        }
        out += "  #" + std::to_string(i) + " " + (module != nullptr ? module->name : std::string()) + address;
        if (!function.empty()) {
            out += " " + function;
        }
        if (!where.empty()) {
            out += " at " + where;
        }
        out += '\n';
    }
    if (!seen.empty()) {
        out += "Modules (build-id):\n";
        for (const LoadedModule* module : seen) {
            out += "  " + module->name + " " + (module->build_id.empty() ? "(none)" : module->build_id) + "\n";
        }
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
