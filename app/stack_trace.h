#pragma once
// Stacks as the launcher's failure reports show them: frames taken cheaply as addresses, named
// (function, and file:line where debug information exists) only when a report is written.
//
// Every exception thrown in the process keeps the stack of its throw site: the C++ runtime's
// throw entry is interposed and records it beside the exception object until the object goes.
// That is the one traced-exception path: any exception, of any type, from any library.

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

// One line per frame: "  #<n> <function> at <file>:<line>", or "  #<n> <function> in <module>"
// where there is no debug information, or "  #<n> <address> in <module>" where nothing names it.
std::string describe_stack(const StackFrames& frames);

// The stack recorded when the exception was thrown; nullopt when it was not thrown through the
// runtime's throw entry (std::make_exception_ptr, a foreign exception, another platform).
std::optional<StackFrames> throw_site_of(const std::exception_ptr& exception);

} // namespace vxh::app
