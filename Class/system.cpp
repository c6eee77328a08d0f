/*
 * Finds the launcher's per-user data folder and data file, queries the game's API for status,
 * info, alerts, stats and launcher updates, and downloads, installs and launches the game.
 * Downloader::download_game and UpdateGame::update both install through download_and_install, and
 * only while holding the game folder's lock from lock_or_say_why. update first calls the status
 * endpoint, then compares the server's game version with the recorded one through
 * services::system, then deletes and remakes the game folder before installing. The platform,
 * machine-type and free-space queries are static std::function members that can be reassigned.
 * Everything that reads or writes the data file finds it through data_file_path, which throws when
 * the platform has no per-user data folder.
 */
#include "Class/system.h"

#include "Class/colorprintcoool.h"
#include "Class/console.h"
#include "Class/game_install.h"
#include "Class/path_text.h"
#include "platform/api_settings.h"
#include "platform/http_client.h"
#include "platform/shell_open.h"
#include "platform/threads.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace vxh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The data file's folder inside the per-user data folder.
constexpr const char* kDataFolder = "Local";

// Status checks get five seconds, and every other API query gets ten.
constexpr auto kStatusTimeout = 5s;
constexpr auto kQueryTimeout = 10s;
// A single GET that carries a whole file (get_game_files without a callback): the download job's time-out.
constexpr auto kFileTimeout = 30s;

// An unset variable gives nothing, but a variable set to an empty value gives an empty text.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Treats an empty value like an unset one, so callers can fall back to another source for both.
std::optional<std::string> non_empty_env(const char* name) {
    std::optional<std::string> value = env(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

// The user's home folder as "~" expands: HOME, else the account database.
std::string home_folder() {
#ifdef _WIN32
    // On Windows there is no second source: an unset or empty USERPROFILE ends in the throw below.
    if (auto profile = non_empty_env("USERPROFILE")) {
        return *profile;
    }
#else
    if (auto home = non_empty_env("HOME")) {
        return *home;
    }
    // Reached when HOME is unset or empty; getpwuid reads the account entry of the real user ID.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
#endif
    throw std::runtime_error("The user's home folder is unknown.");
}

// "~/rest" expanded: the home folder without trailing separators, then "/rest".
std::string expand_home(const std::string& rest) {
    std::string home = home_folder();
    // For example, a home of "/home/u/" and a rest of ".x" give "/home/u/.x", and a home of "/"
    // gives "/.x".
    while (!home.empty() && home.back() == '/') {
        home.pop_back();
    }
    return home + "/" + rest;
}

// Gives an empty name if uname fails, and get_operating_system maps an empty name to no key.
std::string default_platform_name() {
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "Darwin";
#else
    utsname info{};
    if (uname(&info) != 0) {
        return {};
    }
    return info.sysname;
#endif
}

std::string default_machine_type() {
#ifdef _WIN32
    return windows_machine_type();
#else
    utsname info{};
    if (uname(&info) != 0) {
        return {};
    }
    return info.machine;
#endif
}

// Supplies the type word for the "not iterable" text of AnswerTypeError below.
std::string json_type_name(const json& value) {
    if (value.is_number()) {
        return "number";
    }
    return value.type_name(); // "null", "boolean", "array", "string", ...
}

// True when the info answer holds the member name; throws where the answer cannot be searched or
// indexed by a name (see AnswerTypeError).
bool answer_has_member(const json& answer, const std::string& value) {
    // For an object, the name is looked up as a key, so get_info can then index it.
    if (answer.is_object()) {
        return answer.contains(value);
    }
    // An array element equal to the name would be indexed by a text, so it throws; without such an
    // element the answer only lacks the member.
    if (answer.is_array()) {
        for (const json& element : answer) {
            if (element == value) {
                throw AnswerTypeError("array indices must be integers, not a text ('" + value + "')");
            }
        }
        return false;
    }
    if (answer.is_string()) {
        // Any substring match throws: a text answer "game_version 1" with the name "game" throws,
        // while a name that does not occur gives false.
        if (answer.get_ref<const std::string&>().find(value) != std::string::npos) {
            throw AnswerTypeError("text indices must be integers, not a text ('" + value + "')");
        }
        return false;
    }
    // Numbers, booleans and null end here, for example with "argument of type 'number' is not
    // iterable".
    throw AnswerTypeError("argument of type '" + json_type_name(answer) + "' is not iterable");
}

// A single alert row in the server's shape, {"status": [[-1, "cancel", title, text]]}, which
// get_alert returns when the request fails.
json fallback_alert() {
    return json{
        {"status",
         json::array({json::array({-1, "cancel", "Could not fetch alerts!", "Please check your connection."})})}};
}

// The per-user data folder, for the operations that cannot go on without one.
std::string required_appdata_folder() {
    // Only Windows, Linux and Darwin have such a folder; the message names whatever platform the
    // query reported.
    std::optional<std::string> folder = services::system.get_appdata_folder();
    if (!folder) {
        throw std::runtime_error("No per-user data folder on this platform (" + UpdateLauncher::platform_name_query() +
                                 ").");
    }
    return *folder;
}

// True when every name joined to path exists (a file or a folder), also for no names; stops at the
// first missing one. Operating-system errors pass to the caller as fs::filesystem_error.
bool all_entries_exist(const std::string& path, const std::vector<std::string>& names) {
    // Uses the throwing overload of fs::exists, so a permission error is not treated as a missing
    // entry.
    for (const std::string& name : names) {
        if (!fs::exists(path_from_utf8(path) / path_from_utf8(name))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Every request URL is built by appending an endpoint to this base text.
std::string API() {
    return api_base_url();
}

// With an appdata folder "/home/u/.x", this gives "/home/u/.x/Local", and data_file_path gives
// "/home/u/.x/Local/data.json".
std::string data_folder_path(const std::string& appdata_folder) {
    return appdata_folder + "/" + kDataFolder;
}

std::string data_file_path(const std::string& appdata_folder) {
    return data_folder_path(appdata_folder) + "/data.json";
}

// Throws wherever required_appdata_folder does, before any file is touched.
std::string data_file_path() {
    return data_file_path(required_appdata_folder());
}

// An error result gives its own text; a comparison gives "True" or "False".
std::string VersionCheck::text() const {
    if (is_error()) {
        return std::get<std::string>(value_);
    }
    return std::get<bool>(value_) ? "True" : "False";
}

// ---------------------------------------------------------------------------------------------
// Downloader

std::optional<bool> Downloader::check_environment(const std::string& path,
                                                  const std::vector<std::string>& folders_to_check) const {
    // Keeps "cannot tell" (nullopt, after a warning line) apart from "missing" (false).
    try {
        return all_entries_exist(path, folders_to_check);
    } catch (const fs::filesystem_error&) {
        print_line(std::string("\u274c ") + WARNING + "Environment problem (OSError)" + ENDC + "...");
        return std::nullopt;
    }
}

// Unlike check_environment, an error here prints the error's own text and reads as missing.
bool Downloader::check_environment_file(const std::string& path,
                                        const std::vector<std::string>& folders_to_check) const {
    try {
        return all_entries_exist(path, folders_to_check);
    } catch (const fs::filesystem_error& e) {
        print_line(std::string("\u274c ") + e.what());
        return false;
    }
}

// create_directory makes no parents, so a missing parent_path also gives the failure line; the
// result is only printed, never thrown or returned.
void Downloader::folder_creator(const std::string& parent_path, const std::string& folder_name) const {
    const fs::path folder = path_from_utf8(parent_path) / path_from_utf8(folder_name);
    std::error_code ec;
    // An existing folder is a failure here, as for a plain mkdir.
    if (fs::create_directory(folder, ec) && !ec) {
        print_line(std::string("[LOG function: ") + OKGREEN + " folder_creator " + ENDC + " ]\u2705 Folder '" +
                   folder_name + "' created successfully in '" + parent_path + "'.");
    } else {
        print_line("\u274c Failed to create folder '" + folder_name + "' in '" + parent_path + "'.");
    }
}

std::shared_ptr<DownloadManager>
Downloader::get_game_files(const std::string& path, const std::string& ficher,
                           DownloadManager::ProgressCallback update_ui_callback) const {
    // The file goes below program_dir()/Class/path, and every missing folder on the way is made
    // first.
    const fs::path dossier_destination = fs::path(program_dir()) / "Class" / path_from_utf8(path);
    fs::create_directories(dossier_destination);
    const std::string url = API() + "recuperer_fichier/" + ficher;
    // The local name is the URL's last segment: ficher "a/b.7z" saves as "b.7z".
    const std::string nom_fichier = url.substr(url.rfind('/') + 1);
    const fs::path destination = dossier_destination / path_from_utf8(nom_fichier);

    // With a callback, the job runs on a detached thread and is returned at once; without one, the
    // download runs here and nullptr is returned either way.
    if (update_ui_callback) {
        auto job = std::make_shared<DownloadManager>(url, path_to_utf8(destination), std::move(update_ui_callback));
        // The thread shares the job, so it outlives a caller that drops it; the process does not wait for it.
        // A failure there (the callback may throw) has no caller to reach: the thread hook reports it.
        start_daemon_thread([job] { job->start_download(); }, "download");
        return job;
    }

    // A file, not an API answer: no cap on its size, nor on the time it takes while data keeps coming.
    http::Response response =
        http::get(url, kFileTimeout, std::numeric_limits<std::size_t>::max(), http::WholeAnswer::unlimited);
    // Any status other than 200 only prints the code, and no file is written.
    if (response.status == 200) {
        std::ofstream out(destination, std::ios::binary | std::ios::trunc);
        out.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
        // Closing before the check makes a failed flush count as a write failure too.
        out.close();
        if (!out) {
            throw std::runtime_error("Cannot write " + path_to_utf8(destination));
        }
        print_line("\u2705 Fichier " + nom_fichier + " r\u00e9cup\u00e9r\u00e9 avec succ\u00e8s dans le dossier " +
                   path_to_utf8(dossier_destination) + ".");
    } else {
        print_line("\u00c9chec de la r\u00e9cup\u00e9ration du fichier. Code de statut : " +
                   std::to_string(response.status));
    }
    return nullptr;
}

namespace {

// The game folder's lock of path, or nothing after the console line that says another launcher holds it.
std::optional<FileLock> lock_or_say_why(const std::string& path) {
    // Uses the default GameFolder::make, so once the lock is held the game folder exists; throws
    // from lock_game_folder pass through to the caller.
    std::optional<FileLock> lock = GameInstall::lock_game_folder(path);
    if (!lock) {
        print_line("\u274c Another installation of the game is running in '" + layout::game_folder(path) + "'.");
    }
    return lock;
}

// download_game's work; the caller holds the game folder's lock, and the game folder exists.
bool download_and_install(const std::string& path) {
    // Downloads straight to P/Vexhollow/VXH_Patch.7z; the callback prints only the final status,
    // once the job has completed or failed.
    DownloadManager job(layout::archive_url(), layout::archive(path),
                        [](double, const std::string& status, ProgressFlags flags) {
                            if (flags.completed || flags.failed) {
                                print_line(status);
                            }
                        });
    // A failed download stops here, before any install step runs.
    if (!job.start_download()) {
        return false;
    }
    // The default stop_token can never be stopped, and no started_for version is given, so it
    // stays null.
    const InstallOutcome outcome = GameInstall(path, data_file_path()).install_archive({});
    if (outcome.state != InstallOutcome::State::installed) {
        print_line("\u274c Installation failed: " + outcome.text);
        return false;
    }
    return true;
}

} // namespace

bool Downloader::download_game(const std::string& path) const {
    // Another launcher working in the same game folder would share the archive and the staging folder.
    const std::optional<FileLock> lock = lock_or_say_why(path);
    // The lock stays held until the install has finished, because the optional lives until the
    // return; without the lock nothing is downloaded.
    return lock && download_and_install(path);
}

// ---------------------------------------------------------------------------------------------
// UpdateLauncher

std::function<std::string()> UpdateLauncher::platform_name_query = default_platform_name;
// These defaults can be replaced by assigning another function to the static member.
std::function<std::string()> UpdateLauncher::machine_type_query = default_machine_type;

std::string windows_machine_type() {
    // Windows sets PROCESSOR_ARCHITEW6432 for a 32-bit process on 64-bit Windows, so the machine's
    // own architecture is preferred; otherwise the process's value, or empty when unset.
    if (auto wow = non_empty_env("PROCESSOR_ARCHITEW6432")) {
        return *wow;
    }
    return env("PROCESSOR_ARCHITECTURE").value_or("");
}

std::pair<std::optional<std::string>, std::string> UpdateLauncher::get_operating_system() {
    const std::string name = platform_name_query();
    std::optional<std::string> key;
    // Any other name, an empty one included, leaves no key, and get_update_info rejects that.
    if (name == "Windows") {
        key = "windows";
    } else if (name == "Linux") {
        key = "linux";
    } else if (name == "Darwin") {
        key = "mac";
    }
    return {key, machine_type_query()};
}

json UpdateLauncher::get_update_info() {
    auto [key, machine] = get_operating_system();
    if (!key || key->empty()) {
        throw std::runtime_error("Unsupported operating system.");
    }
    // For example, key "linux" and machine "x86_64" give the base followed by
    // "/LauncherUpdate/linux/x86_64".
    const std::string url = API() + "/LauncherUpdate/" + *key + "/" + machine;
    try {
        http::Response response = http::get(url, kQueryTimeout);
        response.raise_for_status();
        return response.json();
    } catch (const http::HttpError&) {
        throw std::runtime_error("Error fetching update information.");
    }
}

// ---------------------------------------------------------------------------------------------
// UpdateGame

std::optional<bool> UpdateGame::update(const std::string& path) const {
    print_line(std::string("\u231b") + WARNING + "Connecting to the API..." + ENDC);
    // No answer from the status endpoint means no result at all (nullopt), not "up to date".
    if (http::get(API() + "status", kStatusTimeout).status != 200) {
        print_line("Impossible de ce connecter \u00e0 l'api");
        return std::nullopt;
    }
    http::get(API() + "info", kQueryTimeout); // its answer is not needed here
    print_line(std::string("\u231b ") + WARNING + "Recheche de mise \u00e0 jours..." + ENDC);
    // step_wait_ spaces out the console steps.
    std::this_thread::sleep_for(step_wait_);

    // Only a plain "false" means out of date; an error text counts as up to date.
    if (!(services::system.check_game_version() == false)) {
        print_line(std::string("\u2705 ") + WARNING + "Aucune mise \u00e0 jour de disponible." + ENDC);
        return false;
    }
    print_line(std::string("\u2705 ") + OKGREEN + "Mise \u00e0 jours disponible." + ENDC);
    std::this_thread::sleep_for(step_wait_);
    print_line(std::string("\u231b ") + WARNING + "Installation de mise \u00e0 jours..." + ENDC);
    // One lock from the old game's delete to the new one's record: no other launcher comes in between.
    const std::optional<FileLock> lock = lock_or_say_why(path);
    if (!lock) {
        return std::nullopt;
    }
    // FileManager holds nothing but its wait, so a local one stands for the module's instance.
    FileManager(delete_wait_).delete_folder(path + "/" + layout::kGameFolder + "/");
    fs::create_directories(path_from_utf8(layout::game_folder(path)));
    // Its success or failure shows only in its console lines; update returns nullopt either way.
    download_and_install(path);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// LaunchGame

bool LaunchGame::launch_the_game(const std::string& path) const {
    try {
        // Resolves to P/Vexhollow/GameMain/VXH/Game.exe.
        const fs::path exe_path = path_from_utf8(layout::executable(path));
        // Checking first gives a clear message for a missing install; an error from fs::exists
        // itself lands in the catch below.
        if (!fs::exists(exe_path)) {
            print_line("\u274c Game executable not found: " + path_to_utf8(exe_path));
            return false;
        }
        shell_open(path_to_utf8(exe_path));
        print_line("\U0001f3ae Game launched successfully!");
        return true;
    } catch (const std::exception& e) {
        print_line(std::string("\u26a0\ufe0f Failed to launch the game: ") + e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// SystemManager

std::function<std::uintmax_t(const std::string&)> SystemManager::free_space_query = [](const std::string& path) {
    // Bytes available to this user on the volume of path; an unreadable path throws
    // fs::filesystem_error.
    return fs::space(path_from_utf8(path)).available;
};

std::string SystemManager::get_installation_path(const std::string& game_name) const {
    // A non-empty ProgramW6432 wins; otherwise ProgramFiles is used even when it is set but empty.
    std::optional<std::string> root = non_empty_env("ProgramW6432");
    if (!root) {
        root = env("ProgramFiles");
    }
#ifdef _WIN32
    if (!root) {
        throw std::runtime_error("The install root is unknown: ProgramW6432 and ProgramFiles are not set.");
    }
#else
    // Only Windows names a programs folder; elsewhere the user's home folder stands in for it.
    if (!root) {
        root = home_folder();
    }
#endif
    // For example, a root "C:\Programs" and the name "X" give "C:\Programs\X".
    return path_to_utf8(path_from_utf8(*root) / path_from_utf8(game_name));
}

std::optional<std::string> SystemManager::get_appdata_folder() const {
    const std::string name = UpdateLauncher::platform_name_query();
    // Windows joins APPDATA with the platform's path join; Linux and Darwin build a "/" text below
    // the home folder, and any other platform gets nothing.
    if (name == "Windows") {
        std::optional<std::string> appdata = env("APPDATA");
        if (!appdata) {
            throw std::runtime_error("The environment variable APPDATA is not set.");
        }
        return path_to_utf8(path_from_utf8(*appdata) / APP_NAME);
    }
    if (name == "Linux") {
        return expand_home(std::string(".") + APP_NAME);
    }
    if (name == "Darwin") {
        return expand_home(std::string("Library/Application Support/") + APP_NAME);
    }
    return std::nullopt;
}

void SystemManager::setup_data(const json& gamepath, const json& game_version, const json& last_game_version,
                               const json& launcher_version_now, const json& launcher_version,
                               const json& game_status) const {
    const fs::path chemin_fichier = path_from_utf8(data_file_path());
    // With an existing data file, only the two current-version fields are written; the path, the
    // last game version, the launcher version and the status passed in are not used.
    if (fs::is_regular_file(chemin_fichier)) {
        spdlog::debug("Data exist !");
        services::file_data.set_data_luncher_content(data_file_path(), "launcher_version_now", launcher_version_now);
        print_line("Launcher version data updated !");
        services::file_data.set_data_luncher_content(data_file_path(), "game_version_now", game_version);
        print_line("Game version data updated !");
        return;
    }
    // First run: the folders are made before the record is written into Local, since
    // set_data_luncher writes into that folder.
    services::file_manager.create_folder_in_appdata(required_appdata_folder());
    services::file_manager.folder_create(required_appdata_folder(), kDataFolder);
    services::file_manager.folder_create(required_appdata_folder(), "Assests");
    services::file_data.set_data_luncher(data_folder_path(required_appdata_folder()), gamepath, game_version,
                                         last_game_version, launcher_version_now, launcher_version, game_status);
}

// Only HTTP failures fall back; an answer that is not JSON throws to the caller.
json SystemManager::get_alert() const {
    try {
        http::Response response = http::get(API() + "alert", kQueryTimeout);
        response.raise_for_status();
        return response.json();
    } catch (const http::HttpError&) {
        spdlog::error("Error fetching alert.");
        return fallback_alert();
    }
}

json SystemManager::get_info(const std::string& value) const {
    // A null result means the request failed or the name is missing; an AnswerTypeError from
    // answer_has_member is not caught here.
    json answer;
    try {
        http::Response response = http::get(API() + "info", kQueryTimeout);
        response.raise_for_status();
        answer = response.json();
    } catch (const http::HttpError&) {
        spdlog::error("Error fetching info for '{}'.", value);
        return nullptr;
    }
    if (answer_has_member(answer, value)) {
        // Only an object answer can reach this line, because arrays and texts either throw or give
        // false.
        return answer[value];
    }
    spdlog::error("Value '{}' not found in API info response.", value);
    return nullptr;
}

json SystemManager::get_global_game_stats(long long value) const {
    try {
        http::Response response = http::get(API() + "get_global_game_stats", kQueryTimeout);
        response.raise_for_status();
        json answer = response.json();
        // The index must fall inside the array: index 2 on a two-element array, or any negative
        // index, gives "N/A".
        if (answer.is_array() && value >= 0 && static_cast<unsigned long long>(value) < answer.size()) {
            return answer.at(static_cast<std::size_t>(value));
        }
        spdlog::error("Invalid index or format for global game stats: index={}.", value);
        // Every failure gives the same text "N/A", so callers cannot tell the causes apart.
        return "N/A";
    } catch (const http::HttpError&) {
        spdlog::error("Error fetching global game stats.");
        return "N/A";
    } catch (const json::exception&) {
        spdlog::error("Error decoding global game stats JSON.");
        return "N/A";
    }
}

bool SystemManager::network_check() const {
    try {
        // Any 2xx status counts as reachable; exceptions other than HttpError pass to the caller.
        long status = http::get(API() + "/status", kStatusTimeout).status;
        return status >= 200 && status < 300;
    } catch (const http::HttpError&) {
        spdlog::warn("Network check failed.");
        print_line("Error: Unable to establish connection to the server.");
        return false;
    }
}

bool SystemManager::size_check(const std::string& path, std::uintmax_t size) const {
    // Free space must exceed the size strictly: 100 bytes free for a size of 100 fails.
    return free_space_query(path) > size;
}

VersionCheck SystemManager::check_game_version() const {
    // For callers that do not need the server's version, which is discarded.
    json server_version;
    return check_game_version(server_version);
}

VersionCheck SystemManager::check_game_version(json& server_version) const {
    // Reset first, so a caller never keeps a value from an earlier call when get_info throws.
    server_version = nullptr;
    const std::string data_file = data_file_path();
    try {
        server_version = get_info("game_version");
        json installed_version = services::file_data.get_luncher_config_element(data_file, "your_game_version");
        // Nothing does not compare with nothing: a game never installed would read as current.
        if (server_version.is_null() && installed_version.is_null()) {
            return std::string("ERROR: the server told no game version");
        }
        // Compares the JSON values as they are: "1.2" against "1.2" is true, the number 1.2
        // against the text "1.2" is false, and a null server version against a recorded "1.0" is
        // false too.
        return server_version == installed_version;
    } catch (const std::exception& e) {
        // Any exception becomes an "ERROR: " text, which UpdateGame::update counts as up to date.
        return std::string("ERROR: ") + e.what();
    }
}

} // namespace vxh
