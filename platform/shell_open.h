#pragma once
// Starting other programs without a shell: the game through the desktop's "open" action, web
// addresses in the default browser, and the launcher's update helper. No command line is ever
// built from a path, so spaces and shell metacharacters reach the program unchanged.
//
// Outside Windows the "open" action runs the program named by the environment variable
// VXH_OPEN_COMMAND when it is set and not empty (tests point it at a script that records its
// arguments), else "xdg-open" ("open" on macOS), with the path or address as its one argument.

#include <string>
#include <vector>

namespace vxh {

// The program used for the "open" action outside Windows.
std::string open_command();

// Starts the "open" action on path (a file to run or open) without waiting for it.
// Throws std::system_error when the action cannot be started.
void shell_open(const std::string& path);

// shell_open, answering false (after a warning log line) instead of throwing.
bool open_with_shell(const std::string& path);

// Opens url in the default browser, in a new window where the platform lets us ask for one.
// False (after a warning log line) when the browser could not be asked.
bool open_url(const std::string& url);

// Starts program with args and does not wait for it. A bare name is looked up on PATH the way a
// shell finds a command; a name holding "/" is used as it is. The started program is detached:
// it runs in a session of its own and is never left behind as a zombie of ours. It inherits the
// standard streams and no other descriptor of ours.
// Throws std::system_error when it cannot be started (not found, not executable).
void start_detached(const std::string& program, const std::vector<std::string>& args);

} // namespace vxh
