/*
 * Reads and rewrites the launcher's JSON data files for CacheSysteme. Every public method takes
 * data_file_mutex before touching a file and holds it until its file work ends, so reads,
 * whole-file writes through write_file_atomically and read-modify-write updates run one at a time
 * within the process. read_text supplies a file whole and marks a missing one with FileNotFound,
 * which callers turn into a console line, null or nothing, while to_text fixes the written form.
 */
#include "Class/cache_manager.h"

#include "Class/atomic_file.h"
#include "Class/console.h"
#include "Class/local_time.h"
#include "Class/path_text.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vxh {

namespace fs = std::filesystem;

namespace {

// Held over every access to the file, and over the whole read-modify-write of a single-key
// update, so that two threads never interleave their changes (no update is lost) and a reader
// never holds the file open while a writer renames over it (which Windows refuses).
std::mutex data_file_mutex;

// The file was not there when it was opened.
struct FileNotFound : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Answers the whole file as bytes; binary mode keeps CR LF as written, which the JSON parser takes
// as white space.
std::string read_text(const fs::path& path) {
    std::error_code ec;
    // Checked first because a directory may open as a stream on some platforms and read as empty
    // text, failing later as bad JSON instead.
    if (fs::is_directory(path, ec))
        throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::is_a_directory));
    // Cleared so that an open that leaves errno untouched is not reported with an older error; 0
    // then becomes EIO below.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        // A file removed between a caller's checks and this open still counts as missing, found by
        // errno or by looking again.
        if (error == ENOENT || !fs::exists(path, ec))
            throw FileNotFound("file not found: " + path_to_utf8(path));
        throw fs::filesystem_error("cannot open", path, std::error_code(error ? error : EIO, std::generic_category()));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    return text;
}

// Whether this process may read the file, by the platform's access check; false also when it does
// not exist.
bool readable(const fs::path& path) {
#if defined(_WIN32)
    return _waccess(path.c_str(), 4) == 0;
#else
    return ::access(path.c_str(), R_OK) == 0;
#endif
}

// Pure ASCII JSON, members in their order, "{}" for an empty object, no final line end;
// written as text, so CR LF on Windows.
std::string to_text(const json& value, int indent) {
    std::string text = value.dump(indent, ' ', true);
#if defined(_WIN32)
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n')
            crlf.push_back('\r');
        crlf.push_back(c);
    }
    text.swap(crlf);
#endif
    return text;
}

// Only validates: the reference points into data and is good while data lives; callers here use it
// to throw early and change nothing on a wrong shape.
const json& launch_data_object(const json& data, const fs::path& path) {
    if (!data.is_object())
        throw std::runtime_error("the data in " + path_to_utf8(path) + " is not a JSON object");
    const auto it = data.find("launch-data");
    if (it == data.end())
        throw std::runtime_error("no member \"launch-data\" in " + path_to_utf8(path));
    if (!it->is_object())
        throw std::runtime_error("\"launch-data\" in " + path_to_utf8(path) + " is not a JSON object");
    return *it;
}

std::string not_found_line(const std::string& path) {
    return "Le fichier " + path + " n'a pas été trouvé.";
}

} // namespace

// Replaces whatever the file held with an empty object; every failure, folder creation included,
// ends as a console line and never reaches the caller.
void CacheSysteme::json_creator(const std::string& path) {
    try {
        const fs::path file = path_from_utf8(path);
        std::lock_guard<std::mutex> lock(data_file_mutex);
        if (file.has_parent_path())
            fs::create_directories(file.parent_path());
        write_file_atomically(file, "{}");
        print_line("Le fichier JSON totalement vide a été créé avec succès à l'emplacement : " + path);
    } catch (const std::exception& e) {
        print_line("Une erreur s'est produite : " + error_text(e));
    }
}

json CacheSysteme::get_luncher_config(const std::string& path) {
    const fs::path file = path_from_utf8(path);
    std::lock_guard<std::mutex> lock(data_file_mutex);
    try {
        std::error_code ec;
        // A missing file, a directory, or an error while looking all land here; ec is not read, so
        // they share one message.
        if (!fs::is_regular_file(file, ec)) {
            print_line("Error: The file " + path + " does not exist or is not a regular file.");
            return json::object();
        }
        const json data = json::parse(read_text(file));
        if (!data.is_object())
            throw std::runtime_error("the data in " + path + " is not a JSON object");
        const auto it = data.find("launch-data");
        return it == data.end() ? json::object() : *it;
    } catch (const FileNotFound&) {
        print_line("Error: The file " + path + " was not found.");
    } catch (const json::parse_error& e) {
        print_line("Error: Error decoding JSON in file " + path + ": " + e.what());
    } catch (const std::exception& e) {
        print_line("Error: An unexpected error occurred: " + error_text(e));
    }
    return json::object();
}

// path names the folder and the file name is fixed; ordered_json keeps the members in the order
// set here.
void CacheSysteme::set_data_game(const std::string& path, const json& gamepath, const json& game_version,
                                 const json& last_game_version) {
    json launch_data = json::object();
    launch_data["path"] = gamepath;
    launch_data["game_version_now"] = game_version;
    launch_data["your_game_version"] = last_game_version;
    json data = json::object();
    data["launch-data"] = std::move(launch_data);

    // Serialised before the lock is taken, so other threads wait only for the file write.
    const std::string text = to_text(data, 2);
    std::lock_guard<std::mutex> lock(data_file_mutex);
    write_file_atomically(path_from_utf8(path) / "game_data.json", text);
}

void CacheSysteme::set_data_luncher(const std::string& path, const json& gamepath, const json& game_version,
                                    const json& last_game_version, const json& launcher_version_now,
                                    const json& launcher_version, const json& game_status) {
    json launch_data = json::object();
    launch_data["path"] = gamepath;
    launch_data["game_version_now"] = game_version;
    launch_data["your_game_version"] = last_game_version;
    launch_data["launcher_version_now"] = launcher_version_now;
    launch_data["launcher_version"] = launcher_version;
    launch_data["game_status"] = game_status;
    json data = json::object();
    data["launch-data"] = std::move(launch_data);

    const std::string text = to_text(data, 2);
    std::lock_guard<std::mutex> lock(data_file_mutex);
    write_file_atomically(path_from_utf8(path) / "data.json", text);
}

void CacheSysteme::set_data_luncher_content(const std::string& path, const std::string& info, const json& content) {
    json contents = json::object();
    contents[info] = content;
    set_data_luncher_contents(path, contents);
}

void CacheSysteme::set_data_luncher_contents(const std::string& path, const json& contents) {
    if (!contents.is_object())
        throw std::invalid_argument("the values for " + path + " are not named: " + contents.dump());
    const fs::path file = path_from_utf8(path);
    // Held from the read to the write, so an update by another thread cannot fall between them and
    // be lost.
    std::lock_guard<std::mutex> lock(data_file_mutex);
    std::string original;
    try {
        original = read_text(file);
    } catch (const FileNotFound&) {
        print_line(not_found_line(path));
        return;
    }
    // Text that is not JSON throws json::parse_error here, before anything is written.
    json data = json::parse(original);
    launch_data_object(data, file); // throws, leaving the file as it is, when the shape is wrong
    // Existing members are replaced in their place and new ones appended: launch-data {"path":
    // "a", "game_status": "x"} with contents {"game_status": "y", "new": 1} becomes path "a",
    // game_status "y", new 1. An empty contents still rewrites the file.
    for (const auto& [info, content] : contents.items())
        data["launch-data"][info] = content;
    write_file_atomically(file, to_text(data, 4));
}

json CacheSysteme::get_luncher_config_element(const std::string& path, const std::string& element) {
    const fs::path file = path_from_utf8(path);
    std::lock_guard<std::mutex> lock(data_file_mutex);
    std::error_code ec;
    // A missing or unreadable file gives null with no console line; a file that disappears after
    // this check gives the line below as well.
    if (!fs::exists(file, ec) || !readable(file))
        return nullptr;
    std::string text;
    try {
        text = read_text(file);
    } catch (const FileNotFound&) {
        print_line(not_found_line(path));
        return nullptr;
    }
    const json data = json::parse(text);
    if (!data.is_object())
        throw std::runtime_error("the data in " + path + " is not a JSON object");
    const auto launch = data.find("launch-data");
    if (launch == data.end())
        return nullptr;
    if (!launch->is_object())
        throw std::runtime_error("\"launch-data\" in " + path + " is not a JSON object");
    const auto it = launch->find(element);
    // A member that exists but holds null answers the same as a missing one.
    return it == launch->end() ? json(nullptr) : *it;
}

std::optional<std::string> CacheSysteme::read_problem(const std::string& path) {
    const fs::path file = path_from_utf8(path);
    std::lock_guard<std::mutex> lock(data_file_mutex);
    try {
        std::error_code ec;
        const fs::file_status status = fs::status(file, ec);
        // Looked at before ec, since a missing file may set ec too and must still count as no
        // problem.
        if (status.type() == fs::file_type::not_found) {
            return std::nullopt;
        }
        if (ec) {
            throw fs::filesystem_error("cannot look at", file, ec);
        }
        // Parse, shape and read errors all reach the handler below and become the answer's text
        // through error_text.
        launch_data_object(json::parse(read_text(file)), file);
        return std::nullopt;
    } catch (const FileNotFound&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        return error_text(e);
    }
}

std::string CacheSysteme::keep_aside(const std::string& path) {
    const fs::path file = path_from_utf8(path);
    std::lock_guard<std::mutex> lock(data_file_mutex);
    const std::tm local = local_time(std::chrono::system_clock::now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 1;; ++n) {
        // n = 1 gives ".<stamp>.broken", n = 2 gives ".<stamp>-2.broken", and so on until a free
        // name turns up.
        const std::string suffix = std::string(".") + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".broken";
        // Joined in native form so that a name outside ASCII keeps its own encoding; the copy
        // stays in the file's folder.
        const fs::path kept = file.parent_path() / (file.filename().native() + path_from_utf8(suffix).native());
        std::error_code ec;
        if (fs::exists(fs::symlink_status(kept, ec))) {
            continue; // a copy kept earlier in the same second stays
        }
        // fs::rename throws on failure, and the throw passes to the caller with path untouched.
        fs::rename(file, kept);
        return path_to_utf8(kept);
    }
}

} // namespace vxh
