#pragma once
// Addresses the launcher talks to. The API base URL can be pointed elsewhere
// (tests, the demo, a staging server) with VXH_API_URL, which must end with "/".

#include <string>

namespace vxh {

inline constexpr const char* DEFAULT_API_URL = "https://api.vexhollow.example/";
inline constexpr const char* WEBSITE_URL = "https://vexhollow.example/";
inline constexpr const char* COMMUNITY_CHAT_URL = "https://chat.vexhollow.example/invite/vexhollow";

// DEFAULT_API_URL unless VXH_API_URL is set and non-empty; read anew at each call.
// Throws std::invalid_argument when VXH_API_URL does not end with "/".
std::string api_base_url();

// The folder that holds the running program, links resolved.
std::string program_dir();

} // namespace vxh
