/*
 * Escape sequences to write into console text; the style stays on the text after one until another
 * is written, so ENDC closes a coloured part.
 */
#pragma once
// ANSI colours for console lines.

namespace vxh {

inline constexpr const char* HEADER = "\x1b[95m";
inline constexpr const char* OKBLUE = "\x1b[94m";
inline constexpr const char* OKCYAN = "\x1b[96m";
inline constexpr const char* OKGREEN = "\x1b[92m";
inline constexpr const char* WARNING = "\x1b[93m";
inline constexpr const char* FAIL = "\x1b[91m";
inline constexpr const char* ENDC = "\x1b[0m";
inline constexpr const char* BOLD = "\x1b[1m";
inline constexpr const char* UNDERLINE = "\x1b[4m";

} // namespace vxh
