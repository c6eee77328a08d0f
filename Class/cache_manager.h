#pragma once
// The launcher's data file (data.json): read whole on every read, rewritten whole
// on every change. Paths are UTF-8 texts.

#include <nlohmann/json.hpp>
#include <string>

namespace vxh {

using json = nlohmann::ordered_json;

class CacheSysteme {
public:
    void json_creator(const std::string& path);
    // "launch-data" of the file, or {} on any failure (with a console line).
    json get_luncher_config(const std::string& path);
    void set_data_game(const std::string& path, const json& gamepath, const json& game_version,
                       const json& last_game_version);
    // Creates <path>/data.json whole (indent 2); every failure passes to the caller.
    void set_data_luncher(const std::string& path, const json& gamepath, const json& game_version,
                          const json& last_game_version, const json& launcher_version_now,
                          const json& launcher_version, const json& game_status);
    // Read-modify-write of one member of "launch-data" (indent 4).
    void set_data_luncher_content(const std::string& path, const std::string& info, const json& content);
    // The member's value, or null when the file or the member is missing.
    json get_luncher_config_element(const std::string& path, const std::string& element);
};

} // namespace vxh
