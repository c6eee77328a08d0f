#pragma once
// The launcher web API as the demo server and the tests answer it: status, info, alert,
// statistics, launcher update and the game archive (with Range support and an optional
// throttle). Each route also accepts a doubled leading slash, since the launcher asks for
// "<base>/status" and "<base>/LauncherUpdate/..." with a base URL that ends with "/".

#include <httplib.h>

#include <cstddef>
#include <string>

namespace vxh::demo {

struct DemoOptions {
    int maintenance_launcher = 0; // "maintenance_launcher" of /info: 0 normal start, 1 maintenance
    std::string game_version = "1.0.0";
    std::string launcher_version = "0.3.4";
    std::string latest_launcher = "0.3.4"; // "latest_version" of /LauncherUpdate/<os>/<arch>
    long long downloads = 12345;           // element 0 of /get_global_game_stats
    // The file served as recuperer_fichier/VXH_Patch.7z; while it does not exist that endpoint
    // answers 503.
    std::string archive_path;
    // Limit of each archive response in KiB per second; 0: as fast as possible.
    std::size_t rate_kbps = 0;
};

// Changes whenever write_demo_archive lays the archive out differently (kept copies are named after it).
inline constexpr int kDemoArchiveLayout = 2;

// Writes the demo game archive: the top folder "VXH" holding a text file and the game's folder
// "VXH" with "Game.exe" (a harmless shell script) and about filler_bytes of incompressible
// filler in "Data".
// Throws std::runtime_error when it cannot be written.
void write_demo_archive(const std::string& path, std::size_t filler_bytes);

// Registers every route of the API on server (before it listens).
void add_demo_routes(httplib::Server& server, const DemoOptions& options);

} // namespace vxh::demo
