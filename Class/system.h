#pragma once
// The launcher web API client and the services that touch the local machine: install root,
// per-user data folder, data-file set-up, free space, game-file checks and the game's start.

#include "Class/cache_manager.h"
#include "Class/download_manager.h"
#include "Class/file_manager.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vxh {

// The launcher web API's base URL, ending with "/"; read anew at each call (VXH_API_URL or the
// built-in address, see platform/api_settings.h). Paths are appended to it as plain text.
std::string API();
inline constexpr const char* APP_NAME = "LauncherVexhollow";

// The data file's folder and the data file below a per-user data folder: <folder>/Local and
// <folder>/Local/data.json.
std::string data_folder_path(const std::string& appdata_folder);
std::string data_file_path(const std::string& appdata_folder);
// The data file of this user, below the per-user data folder worked out anew. Throws
// std::runtime_error where the platform has no per-user data folder.
std::string data_file_path();

// An info answer of a kind that cannot be searched for a member name (a number, true, false or
// null), or one that holds the name but cannot be indexed by it (an array or a text).
class AnswerTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The version check's answer: true, false, or a text beginning "ERROR: ". Callers compare it with
// true and with false; an error text equals neither.
class VersionCheck {
public:
    VersionCheck(bool same) : value_(same) {}
    VersionCheck(std::string error) : value_(std::move(error)) {}
    // Without this a literal text would silently become the boolean true.
    VersionCheck(const char* error) : value_(std::string(error)) {}

    bool is_error() const { return std::holds_alternative<std::string>(value_); }
    // The "ERROR: ..." text; empty for true and false.
    std::string error() const { return is_error() ? std::get<std::string>(value_) : std::string(); }
    // "True", "False" or the error text, as the console shows the answer.
    std::string text() const;

    friend bool operator==(const VersionCheck& check, bool b) {
        return !check.is_error() && std::get<bool>(check.value_) == b;
    }

private:
    std::variant<bool, std::string> value_;
};

class Downloader {
public:
    // True when every name joined to path exists (file or folder), also for an empty list;
    // nothing after an operating-system error (with a console line).
    std::optional<bool> check_environment(const std::string& path,
                                          const std::vector<std::string>& folders_to_check) const;
    // The same test; false after an operating-system error (with a console line).
    bool check_environment_file(const std::string& path, const std::vector<std::string>& folders_to_check) const;
    // Creates the one folder folder_name inside parent_path; reports the outcome on the console.
    void folder_creator(const std::string& parent_path, const std::string& folder_name) const;
    // Fetches API + "recuperer_fichier/" + ficher into <program folder>/Class/<path>/<last segment of
    // ficher>. With a callback: a DownloadManager runs on a detached thread and is returned at once.
    // Without: one blocking GET, reported on the console; returns null. Failures pass to the caller,
    // except one on the job's thread, which is logged at critical level.
    std::shared_ptr<DownloadManager> get_game_files(const std::string& path, const std::string& ficher,
                                                    DownloadManager::ProgressCallback update_ui_callback = {}) const;
    // Installs the game into the install folder path, as the main window's install does: downloads
    // the archive into its game folder and installs it with GameInstall (staged extraction, the
    // swap of GameMain, the archive deleted, the data file's record), holding the game folder's lock
    // throughout. True once installed; false, with a console line, when another launcher holds the
    // lock, the download fails or the install does not complete (the installed game then stays).
    bool download_game(const std::string& path) const;
};

class UpdateLauncher {
public:
    // (key, machine type): key "windows", "linux" or "mac", nothing for another platform.
    static std::pair<std::optional<std::string>, std::string> get_operating_system();
    // The LauncherUpdate answer. Throws std::runtime_error "Unsupported operating system." (no
    // query made) or "Error fetching update information." (any HTTP client error).
    static json get_update_info();

    // The platform's name ("Windows", "Linux", "Darwin", ...) and the machine type as the
    // operating system names it; tests replace them.
    static std::function<std::string()> platform_name_query;
    static std::function<std::string()> machine_type_query;
};

// The machine type as Windows reports it: PROCESSOR_ARCHITEW6432 when set and not empty (a 32-bit
// process on 64-bit Windows), else PROCESSOR_ARCHITECTURE. Reads the environment on any platform.
std::string windows_machine_type();

class UpdateGame {
public:
    // The waits between steps and before the old game folder is deleted; tests shorten them.
    explicit UpdateGame(std::chrono::milliseconds step_wait = std::chrono::seconds(1),
                        std::chrono::milliseconds delete_wait = std::chrono::seconds(3))
        : step_wait_(step_wait), delete_wait_(delete_wait) {}

    void check_game_file() const {}
    // False when the installed game is up to date; nothing when the API is unreachable, when another
    // launcher holds the game folder's lock (nothing deleted) or after the game folder was deleted
    // and installed anew. Failures pass to the caller.
    std::optional<bool> update(const std::string& path) const;

private:
    std::chrono::milliseconds step_wait_;
    std::chrono::milliseconds delete_wait_;
};

class LaunchGame {
public:
    // Starts <path>/Vexhollow/GameMain/VXH/Game.exe through the open action, without waiting.
    // True once started; false (with a console line) when missing or when it could not be started.
    bool launch_the_game(const std::string& path) const;
};

class SystemManager {
public:
    // The install root (ProgramW6432, else ProgramFiles; elsewhere than Windows the user's home
    // folder when neither is set) joined with game_name. Throws when no root is known.
    std::string get_installation_path(const std::string& game_name = "") const;
    // The per-user data folder, or nothing on an unknown platform. Throws on Windows without APPDATA.
    std::optional<std::string> get_appdata_folder() const;
    // Creates the data file, or refreshes "launcher_version_now" and "game_version_now" when it exists.
    void setup_data(const json& gamepath, const json& game_version, const json& last_game_version,
                    const json& launcher_version_now, const json& launcher_version, const json& game_status) const;

    // The alert answer, or a fresh fallback alert object.
    json get_alert() const;
    // The member `value` of the info answer, or null. AnswerTypeError passes to the caller.
    json get_info(const std::string& value) const;
    // Element `value` of the statistics array, or the text "N/A".
    json get_global_game_stats(long long value) const;
    // True when the status query answers 2xx.
    bool network_check() const;
    // True when the volume holding path has strictly more than size free bytes.
    // The disk query's failure (a missing path among them) passes to the caller.
    bool size_check(const std::string& path, std::uintmax_t size) const;
    // Whether the server's game version equals the data file's "your_game_version"; an "ERROR: " text
    // when the check fails, also when the server tells no version and none is installed.
    VersionCheck check_game_version() const;
    // The same, also giving the server's game version it compared (null when the query gave none).
    VersionCheck check_game_version(json& server_version) const;

    // Free bytes available to us on the volume that holds a path; tests replace it.
    static std::function<std::uintmax_t(const std::string&)> free_space_query;
};

// The module's own service instances. They hold nothing; the application makes its own.
// Kept in a namespace of their own so that `system` does not meet ::system from <cstdlib>.
namespace services {
inline Downloader dld;
inline FileManager file_manager;
inline NameController infofile;
inline CacheSysteme file_data;
inline UpdateGame uptade;
inline SystemManager system;
} // namespace services

} // namespace vxh
