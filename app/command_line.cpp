/*
 * Parses the launcher's arguments in one pass over argv, in the style of Python's argparse. Help
 * and most errors end the pass at once with a ParseResult that has no args: help text to out with
 * status 0, or usage plus an error to err with status 2 (built by reject). Long switches are
 * looked up in kLongSwitches by exact name or by a prefix that fits exactly one of them. Words
 * nobody recognizes are collected and rejected together only after the loop.
 */
#include "app/command_line.h"

#include <array>
#include <filesystem>

namespace vxh::app {

namespace {

enum class Switch { Help, Debug };

struct LongSwitch {
    const char* name;
    Switch which;
};

// Exact names win over prefixes, and a prefix of both entries is ambiguous.
constexpr std::array<LongSwitch, 2> kLongSwitches{{{"--help", Switch::Help}, {"--debug", Switch::Debug}}};

std::string usage(const std::string& prog) {
    return "usage: " + prog + " [-h] [--debug]\n";
}

std::string help(const std::string& prog) {
    return usage(prog) + "\n"
                         "VXH Launcher\n"
                         "\n"
                         "options:\n"
                         "  -h, --help  show this help message and exit\n"
                         "  --debug     Enable debug mode (default: False)\n";
}

std::string display_name(Switch which) {
    return which == Switch::Help ? "-h/--help" : "--debug";
}

// With prog "vxh" and message "unrecognized arguments: x", err becomes "usage: vxh [-h]
// [--debug]\nvxh: error: unrecognized arguments: x\n".
ParseResult reject(const std::string& prog, const std::string& message) {
    ParseResult result;
    result.exit_code = 2;
    result.err = usage(prog) + prog + ": error: " + message + "\n";
    return result;
}

ParseResult explicit_value(const std::string& prog, Switch which, const std::string& value) {
    return reject(prog, "argument " + display_name(which) + ": ignored explicit argument '" + value + "'");
}

} // namespace

ParseResult parse_command_line(const std::vector<std::string>& argv) {
    // "/opt/vxh/launcher" gives "launcher"; an empty argv or an empty argv[0] gives the fixed
    // name.
    const std::string prog =
        argv.empty() || argv[0].empty() ? "vxh_launcher" : std::filesystem::path(argv[0]).filename().string();

    Args args;
    std::vector<std::string> unrecognized;
    bool only_positionals = false;

    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // After "--", "--debug" is rejected as unrecognized instead of setting debug.
        if (only_positionals) {
            unrecognized.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positionals = true; // everything after it is a bare word
            continue;
        }
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            // Without '=', eq is npos and name is the whole argument.
            const std::string name = arg.substr(0, eq);
            std::vector<LongSwitch> matches;
            for (const auto& candidate : kLongSwitches) {
                if (name == candidate.name) {
                    // Replaces any prefix matches already collected, so the exact name stands
                    // alone.
                    matches = {candidate};
                    break;
                }
                if (std::string(candidate.name).rfind(name, 0) == 0) {
                    matches.push_back(candidate);
                }
            }
            if (matches.empty()) {
                unrecognized.push_back(arg);
                continue;
            }
            // "--=1" gives name "--", a prefix of both switches: "ambiguous option: -- could match
            // --help, --debug".
            if (matches.size() > 1) {
                std::string names;
                for (const auto& m : matches) {
                    names += (names.empty() ? "" : ", ") + std::string(m.name);
                }
                return reject(prog, "ambiguous option: " + name + " could match " + names);
            }
            // "--deb=yes" is rejected as "argument --debug: ignored explicit argument 'yes'".
            if (eq != std::string::npos) {
                return explicit_value(prog, matches.front().which, arg.substr(eq + 1));
            }
            // Help returns at once, so "--bogus --help" prints help with status 0; words after it
            // are never examined.
            if (matches.front().which == Switch::Help) {
                return ParseResult{std::nullopt, 0, help(prog), {}};
            }
            args.debug = true;
            continue;
        }
        // A lone "-" fails the size test and is unrecognized, as is any short switch other than
        // -h.
        if (arg.size() > 1 && arg[0] == '-') {
            if (arg == "-h") {
                return ParseResult{std::nullopt, 0, help(prog), {}};
            }
            if (arg.rfind("-h", 0) == 0) {
                // "-h=1" and "-h1" both give the value "1"; "-h=" gives an empty value.
                const std::string value = arg.substr(arg.size() > 2 && arg[2] == '=' ? 3 : 2);
                return explicit_value(prog, Switch::Help, value);
            }
        }
        unrecognized.push_back(arg);
    }

    if (!unrecognized.empty()) {
        std::string words;
        for (const auto& word : unrecognized) {
            // Words are joined by single spaces in the order given.
            words += (words.empty() ? "" : " ") + word;
        }
        return reject(prog, "unrecognized arguments: " + words);
    }
    return ParseResult{args, 0, {}, {}};
}

} // namespace vxh::app
