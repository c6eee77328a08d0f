#pragma once
// The launcher's command line: one switch, --debug, besides -h/--help. Parsed
// the way Python's argparse does it (unambiguous prefixes of long switches,
// help to stdout with status 0, usage and error to stderr with status 2).

#include <optional>
#include <string>
#include <vector>

namespace vxh::app {

struct Args {
    bool debug = false;
};

struct ParseResult {
    std::optional<Args> args; // empty when the process must end with exit_code
    int exit_code = 0;        // 0 after help, 2 for a rejected command line
    std::string out;          // text for the standard output stream
    std::string err;          // text for the standard error stream
};

// argv[0] names the program in the usage line; the rest are the arguments.
ParseResult parse_command_line(const std::vector<std::string>& argv);

} // namespace vxh::app
