/*
 * FileManager methods print a ✅ line on success and report the failures they catch as a ❌ line,
 * while NameController::pathinfo lets listing failures reach its caller. The local helpers turn a
 * failed check into a std::filesystem error, so one catch block handles both library errors and
 * refusals made here. rename_no_replace keeps renames from overwriting. Sizes flow from get_size
 * or own_size through size_in_mo_text, which rounds to six decimals and hands the rounded double
 * to shortest_text. namegen stores getimenow, date and heure before it builds the name from them.
 */
#include "Class/file_manager.h"

#include "Class/console.h"
#include "Class/local_time.h"
#include "Class/path_text.h"
#include "platform/archive_reader.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#endif

namespace vxh {

namespace fs = std::filesystem;

namespace {

// The checks below use this, so a refused path reaches the callers' catch blocks as the same
// filesystem_error type the library throws, with the path in its text.
[[noreturn]] void fail(const char* what, const fs::path& path, std::errc code) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

// Creates exactly one folder; an existing entry is an error, as for the system's mkdir.
void make_one_folder(const fs::path& path) {
    std::error_code ec;
    // create_directory returns false with no error code when the folder already exists, so that
    // case is turned into file_exists by hand; a real error keeps its own code.
    if (!fs::create_directory(path, ec)) {
        if (ec)
            throw fs::filesystem_error("cannot create directory", path, ec);
        fail("cannot create directory", path, std::errc::file_exists);
    }
}

// Renames without ever replacing what is at to (the plain rename would replace files).
void rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(_WIN32)
    // Flags 0 leave out MOVEFILE_REPLACE_EXISTING, so the call fails when to exists; the Windows
    // error number is kept in the system category.
    if (!MoveFileExW(from.c_str(), to.c_str(), 0))
        throw fs::filesystem_error("cannot rename", from, to,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
#else
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    // RENAME_NOREPLACE makes the kernel refuse an existing target within the rename itself, so
    // nothing can appear at to between a check and the move.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    // EINVAL or ENOSYS mean the kernel or file system lacks the flag, and only they fall through
    // to test-then-rename; any other errno, EEXIST included, is final.
    if (errno != EINVAL && errno != ENOSYS)
        throw fs::filesystem_error("cannot rename", from, to, std::error_code(errno, std::generic_category()));
#endif
    // Fallback for file systems without an exclusive rename: test, then rename.
    std::error_code ec;
    // symlink_status, so a link at to counts as taken even when it points nowhere.
    if (fs::exists(fs::symlink_status(to, ec)))
        throw fs::filesystem_error("cannot rename", from, to, std::make_error_code(std::errc::file_exists));
    fs::rename(from, to);
#endif
}

std::string format_time(const std::tm& tm, const char* format) {
    char buffer[64];
    // strftime returns 0 when the text does not fit the 64 bytes, which gives an empty string.
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// The shortest text that reads back as value, in the fixed form for exponents -4 to 15 and
// the exponent form (at least two exponent digits) otherwise; non-negative finite values.
std::string shortest_text(double value) {
    // Zero is handled here so the result still carries the decimal point the report shows.
    if (value == 0.0)
        return "0.0";
    char buffer[64];
    // With no precision, to_chars gives the shortest digits that read back exactly. Example:
    // 1.177375 gives "1.177375e+00", so digits is "1177375" and exponent is 0.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string sci(buffer, result.ptr);
    const std::size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    if (digits.size() > 1)
        digits.erase(1, 1); // drop the decimal point: "1.177375" -> "1177375"
    const int exponent = std::stoi(sci.substr(e + 1));

    // Example: 5e-05 has exponent -5, so digits "5" become "5e-05", with the exponent padded to
    // two digits.
    if (exponent < -4 || exponent >= 16) {
        std::string text = digits.substr(0, 1);
        if (digits.size() > 1)
            text.append(".").append(digits, 1); // not "." + substr: GCC 12 warns falsely there
        const int magnitude = exponent < 0 ? -exponent : exponent;
        text += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10)
            text += "0";
        return text + std::to_string(magnitude);
    }
    // Exponents -4 to -1 need -exponent-1 zeros after the point: 0.0015 (digits "15", exponent -3)
    // gives "0." + "00" + "15".
    if (exponent < 0)
        return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto integer_digits = static_cast<std::size_t>(exponent + 1);
    // When every digit belongs to the integer part, zeros fill it and ".0" is added: 1500.0
    // (digits "15", exponent 3) gives "1500.0". Otherwise the point goes after exponent+1 digits,
    // so 1.5 gives "1.5".
    if (digits.size() <= integer_digits)
        return digits + std::string(integer_digits - digits.size(), '0') + ".0";
    return digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

// The size of a listed entry, a link followed; devices and pipes count 0, a broken link fails.
std::uintmax_t own_size(const fs::directory_entry& entry) {
    // status() follows a link, so a link to a file reports the target's size. A broken link reads
    // as not existing and fails, while devices and pipes exist but count 0.
    const fs::file_status status = entry.status();
    if (fs::is_regular_file(status))
        return fs::file_size(entry.path());
    if (!fs::exists(status))
        fail("cannot get file size", entry.path(), std::errc::no_such_file_or_directory);
    return 0;
}

} // namespace

std::string size_in_mo_text(std::uintmax_t bytes) {
    const double mo = static_cast<double>(bytes) / 1048576.0;
    // Nearest value with 6 decimals, decided on the exact binary value (ties to even).
    char buffer[512];
    // Six fixed decimals round on the exact binary value, and reading them back gives the double
    // nearest that decimal. Example: 1234567 bytes are 1.1773748... Mo, the fixed text is
    // "1.177375", and that is what gets printed.
    const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, mo, std::chars_format::fixed, 6);
    double rounded = 0.0;
    std::from_chars(buffer, fixed.ptr, rounded);
    return shortest_text(rounded);
}

void FileManager::folder_create(const std::string& parent_path, const std::string& folder_name) {
    const fs::path new_folder_path = path_from_utf8(parent_path) / path_from_utf8(folder_name);
    std::error_code ec;
    // An existing entry of any kind is reported and nothing is made. When exists fails it returns
    // false, so creation is still tried and its own error is printed.
    if (fs::exists(new_folder_path, ec)) {
        print_line("❌ Folder '" + folder_name + "' already exists in '" + parent_path + "'.");
        return;
    }
    try {
        make_one_folder(new_folder_path);
        print_line("✅ Folder '" + folder_name + "' created successfully in '" + parent_path + "'.");
    } catch (const std::system_error& e) {
        print_line("❌ Failed to create folder '" + folder_name + "' in '" + parent_path + "'. => " + error_text(e));
    }
}

bool FileManager::rename_item(const std::string& old_path, const std::string& new_name) {
    try {
        const fs::path old_entry = path_from_utf8(old_path);
        // The new name is joined to the old entry's parent folder, so new_name is a name, not a
        // path.
        const fs::path new_path = old_entry.parent_path() / path_from_utf8(new_name);
        rename_no_replace(old_entry, new_path);
        print_line("✅ '" + old_path + "' has been renamed to '" + path_to_utf8(new_path) + "'.");
        return true;
    } catch (const std::exception& e) {
        print_line("❌ Error renaming '" + old_path + "': " + error_text(e));
        return false;
    }
}

bool FileManager::extract_rar(const std::string& file_path, const std::string& custom_destination_folder) {
    // A default stop_token can never be stopped, so this overload runs the extraction until it
    // completes or fails.
    return extract_rar(file_path, custom_destination_folder, std::stop_token()).state ==
           ExtractionResult::State::completed;
}

ExtractionResult FileManager::extract_rar(const std::string& file_path, const std::string& custom_destination_folder,
                                          std::stop_token stop, const ExtractionProgress& progress) {
    ExtractionResult result;
    try {
        // "." and ".." are resolved on the text, before any link is followed.
        const fs::path destination = fs::absolute(path_from_utf8(custom_destination_folder)).lexically_normal();
        extract_7z_archive(file_path, path_to_utf8(destination), std::move(stop), progress);
        print_line("✅ File '" + file_path + "' successfully extracted to '" + custom_destination_folder + "'.");
        // On success the default result is returned (completed, empty text), and no error line is
        // printed.
        return result;
    } catch (const ExtractionStopped& e) {
        // This is caught before std::exception so that a stop request is reported as stopped
        // rather than failed.
        result = {ExtractionResult::State::stopped, e.what()};
    } catch (const std::exception& e) {
        result = {ExtractionResult::State::failed, error_text(e)};
    }
    print_line("❌ Error extracting .7z file: " + result.text);
    return result;
}

void FileManager::delete_folder(const std::string& folder_path) {
    try {
        print_line("⏱  Wait for 3 seconds");
        // The wait comes before any check, so the calling thread is blocked for delete_wait_ even
        // when the folder turns out to be missing.
        std::this_thread::sleep_for(delete_wait_);
        fs::path folder = path_from_utf8(folder_path);
        // "x/" would make the tests below look through a link named x.
        while (!folder.has_filename() && folder.has_relative_path())
            folder = folder.parent_path();
        // Only a real folder is deleted: a link is refused rather than followed or removed,
        // and a missing folder is an error rather than a silent success.
        const fs::file_status status = fs::symlink_status(folder);
        if (!fs::exists(status))
            fail("cannot remove", folder, std::errc::no_such_file_or_directory);
        if (fs::is_symlink(status))
            throw std::runtime_error("Cannot delete a symbolic link: '" + folder_path + "'");
        if (!fs::is_directory(status))
            fail("cannot remove", folder, std::errc::not_a_directory);
        fs::remove_all(folder);
        print_line("✅ Folder '" + folder_path + "' deleted after 3 seconds.");
    } catch (const std::exception& e) {
        print_line("❌ Error deleting folder: " + error_text(e));
    }
}

void FileManager::delete_file(const std::string& file_path) {
    try {
        const fs::path file = path_from_utf8(file_path);
        const fs::file_status status = fs::symlink_status(file);
        // symlink_status, so a link to a folder is removed as a link. fs::remove returns false for
        // a missing path, and that becomes an error so the user sees a failure.
        if (fs::is_directory(status))
            fail("cannot remove", file, std::errc::is_a_directory);
        if (!fs::remove(file))
            fail("cannot remove", file, std::errc::no_such_file_or_directory);
        print_line("✅ File '" + file_path + "' deleted successfully.");
    } catch (const std::exception& e) {
        print_line("❌ Error deleting file: " + error_text(e));
    }
}

void FileManager::clear_folder_contents(const std::string& folder_path) {
    try {
        const fs::path folder = path_from_utf8(folder_path);
        // directory_iterator throws on a folder it cannot list. A failure part-way through ends
        // the loop with earlier entries already removed.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const fs::file_status status = entry.symlink_status();
            // Links are removed themselves, never followed: what they point to is not ours to clear.
            if (fs::is_regular_file(status) || fs::is_symlink(status)) {
                fs::remove(entry.path());
            } else if (fs::is_directory(status)) {
                fs::remove_all(entry.path());
            }
        }
        print_line("✅ Contents of folder '" + folder_path + "' successfully deleted.");
    } catch (const std::exception& e) {
        print_line("❌ Error deleting folder contents: " + error_text(e));
    }
}

void FileManager::create_folder_in_appdata(const std::optional<std::string>& folder_name) {
    // An absent or empty name is reported as the APPDATA path being unknown.
    if (!folder_name || folder_name->empty()) {
        print_line("❌ Impossible d'obtenir le chemin du répertoire %APPDATA%.");
        return;
    }
    try {
        // The name is used as the whole path here, not joined to any parent.
        make_one_folder(path_from_utf8(*folder_name));
        print_line("✅ Dossier '" + *folder_name + "' créé avec succès.");
    } catch (const std::system_error& e) {
        print_line("❌ Échec de la création du dossier '" + *folder_name + "'. Erreur: " + error_text(e));
    }
}

std::uintmax_t NameController::get_size(const std::string& path) {
    std::uintmax_t total_size = 0;
    // An explicit stack of folders replaces recursion. The visiting order does not change the sum.
    std::vector<fs::path> folders{path_from_utf8(path)};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        // Listing errors end this folder's loop quietly through ec, but file_size below still
        // throws.
        fs::directory_iterator it(folder, ec);
        // A folder that cannot be listed (missing, a file, no rights) adds nothing.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::file_status status = it->symlink_status();
            // Links are skipped, so a link cycle cannot loop and a linked file is never counted
            // twice.
            if (fs::is_symlink(status))
                continue;
            if (fs::is_directory(status))
                folders.push_back(it->path());
            else if (fs::is_regular_file(status))
                total_size += fs::file_size(it->path()); // a file gone meanwhile fails the call
        }
    }
    return total_size;
}

std::string NameController::namegen() {
    return namegen(std::chrono::system_clock::now());
}

std::string NameController::namegen(std::chrono::system_clock::time_point now) {
    // The moment and both texts are stored before the name is returned, so callers can read the
    // parts of the last name. Example: a local time of 14:05:09 makes heure "14.05.09".
    getimenow = now;
    const std::tm tm = local_time(now);
    date = format_time(tm, "%Y-%m-%d");
    heure = format_time(tm, "%H.%M.%S");
    return "backup_" + date + "_" + heure;
}

void NameController::pathinfo(const std::string& path) {
    // A rule of 38 '#' signs and a space frames the report.
    const std::string rule = std::string(38, '#') + " ";
    const fs::path folder = path_from_utf8(path);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = path_to_utf8(entry.path().filename());
        // Folders are sized recursively through get_size and other entries through own_size; any
        // exception there ends the report and reaches the caller.
        if (fs::is_directory(entry.status())) {
            print_line(rule);
            print_line("");
            print_line("  Folder : " + name + " | size: " + size_in_mo_text(get_size(path_to_utf8(entry.path()))) +
                       " Mo");
        } else {
            print_line("File : " + name + "| size: " + size_in_mo_text(own_size(entry)) + " Mo");
        }
    }
    print_line("");
    print_line("");
    print_line(rule);
}

std::string NameController::namefind(const std::string& path) {
    // filename() is empty when the path ends with a separator, which gives the "" case.
    return path_to_utf8(path_from_utf8(path).filename());
}

} // namespace vxh
