// Writes the report of one thrown failure to the standard output, as the launcher's log and its
// error box with --debug show it, and ends with status 0. exception_hooks_test runs it as a child
// process, so that it starts with an environment of its own, and as a stripped copy, as packaged.

#include "app/exception_hooks.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace {

// Not exported: only the symbol table names it, and a stripped copy has none.
[[gnu::noinline]] void fail_in_the_program() {
    throw std::runtime_error("failed in the program");
}

} // namespace

int main() {
    try {
        fail_in_the_program();
    } catch (...) {
        std::cout << vxh::app::format_report(vxh::app::describe_exception(std::current_exception())) << std::endl;
    }
    return 0;
}
