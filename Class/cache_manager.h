#pragma once
// The launcher's data file (data.json): read whole on every read, rewritten whole
// on every change. Paths are UTF-8 texts.
//
// Every rewrite replaces the file atomically (temporary file in the same folder, flushed
// to the disk, renamed over the old one), and writes are serialised by one process-wide
// lock, so concurrent single-key updates never lose each other's changes and a crash never
// leaves a half-written file.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vxh {

using json = nlohmann::ordered_json;

class CacheSysteme {
public:
    // Writes "{}" to path (creating its folders); reports success or failure on the console.
    void json_creator(const std::string& path);
    // "launch-data" of the file, or {} on any failure (with a console line).
    json get_luncher_config(const std::string& path);
    // Creates <path>/game_data.json whole (indent 2); every failure passes to the caller.
    void set_data_game(const std::string& path, const json& gamepath, const json& game_version,
                       const json& last_game_version);
    // Creates <path>/data.json whole (indent 2); every failure passes to the caller.
    void set_data_luncher(const std::string& path, const json& gamepath, const json& game_version,
                          const json& last_game_version, const json& launcher_version_now, const json& launcher_version,
                          const json& game_status);
    // Read-modify-write of one member of "launch-data" (indent 4). A missing file gives a console
    // line and no change; every other failure passes to the caller with the file unchanged.
    void set_data_luncher_content(const std::string& path, const std::string& info, const json& content);
    // The same for every member of the object `contents`, in its order, in one write: the file
    // holds either all of them or none.
    void set_data_luncher_contents(const std::string& path, const json& contents);
    // The member's value, or null when the file or the member is missing. Fails when the file
    // is not valid JSON or has the wrong shape.
    json get_luncher_config_element(const std::string& path, const std::string& element);

    // Why the data file at path cannot be used (it cannot be read, is not JSON, or is not an object
    // holding a "launch-data" object); nothing when it can be used or does not exist.
    std::optional<std::string> read_problem(const std::string& path);
    // Moves whatever stands at path aside to "<path>.<YYYYMMDD-HHMMSS>.broken" (never over another
    // name) so that nothing is lost when the file is set up anew; answers the new path. Failures
    // pass to the caller, with path left as it was.
    std::string keep_aside(const std::string& path);
};

} // namespace vxh
