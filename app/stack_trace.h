#pragma once
// Stacks as the launcher's failure reports show them: frames taken cheaply as addresses, named
// (function, and file:line where debug information exists) only when a report is written, from
// what is on this machine alone: no debug-information server is asked, whatever DEBUGINFOD_URLS says.
//
// Every exception thrown in the process keeps the stack of its throw site: the C++ runtime's
// throw entry is interposed and records it beside the exception object until the object goes.
// That is the one traced-exception path: any exception, of any type, from any library. It exists
// with libstdc++ on Linux (glibc); elsewhere no stack is recorded or described.

#include <array>
#include <exception>
#include <optional>
#include <string>

namespace vxh::app {

struct StackFrames {
    std::array<void*, 64> at{}; // return addresses, innermost first
    int count = 0;
};

// The calling thread's stack, without this function's frame and `skip` more.
StackFrames capture_stack(int skip = 0);

// One line per frame, "  #<n> <module>+0x<offset> <function> at <file>:<line>", the function and
// the place where they are known; the offset is that of the call in the module's own addresses
// (what addr2line -e <module> takes), so a stripped program's frames can be resolved later with
// the file of the same build-id. Then "Modules (build-id):" and one line per module of the frames,
// "  <module> <build-id>" ("(none)" when it has none). A frame in no loaded module gives its
// address alone.
std::string describe_stack(const StackFrames& frames);

// The stack recorded when the exception was thrown; nullopt when it was not thrown through the
// runtime's throw entry (std::make_exception_ptr, a foreign exception, another platform).
std::optional<StackFrames> throw_site_of(const std::exception_ptr& exception);

} // namespace vxh::app
