#pragma once
// File operations that report on the console instead of throwing.

#include "platform/archive_reader.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace vxh {

// How an extraction ended: completed, failed (a damaged archive, a full disk, a hostile member)
// or stopped on request; text is what followed the error line's prefix (empty when completed).
struct ExtractionResult {
    enum class State { completed, failed, stopped };
    State state = State::completed;
    std::string text;
};

class FileManager {
public:
    // The wait before a folder is deleted; tests shorten it.
    explicit FileManager(std::chrono::milliseconds delete_wait = std::chrono::seconds(3)) : delete_wait_(delete_wait) {}

    // Creates the one folder parent_path/folder_name; fails on operating-system errors only.
    void folder_create(const std::string& parent_path, const std::string& folder_name);
    // Renames within the same folder, never replacing an existing entry.
    // True when the rename happened (callers may ignore it).
    bool rename_item(const std::string& old_path, const std::string& new_name);
    // True when every member was extracted (callers may ignore it). Members that would land
    // outside the destination make the extraction fail.
    bool extract_rar(const std::string& file_path, const std::string& custom_destination_folder);
    // The same, for callers that need to know why it failed, that may ask it to stop (checked
    // between members and inside each member's data) and that follow the bytes written.
    ExtractionResult extract_rar(const std::string& file_path, const std::string& custom_destination_folder,
                                 std::stop_token stop, const ExtractionProgress& progress = {});
    // Waits delete_wait, then deletes the folder tree (a link is not followed).
    void delete_folder(const std::string& folder_path);
    void delete_file(const std::string& file_path);
    void clear_folder_contents(const std::string& folder_path);
    void create_folder_in_appdata(const std::optional<std::string>& folder_name);

private:
    std::chrono::milliseconds delete_wait_;
};

class NameController {
public:
    // Bytes of the files below path; links are not followed or counted, unreadable folders are skipped.
    std::uintmax_t get_size(const std::string& path);
    // "backup_YYYY-MM-DD_HH.MM.SS" for the local time now (or at the given moment).
    std::string namegen();
    std::string namegen(std::chrono::system_clock::time_point now);
    // Prints the entries of path with their sizes in Mo; failures pass to the caller.
    void pathinfo(const std::string& path);
    // The last component of path ("" when it ends with a separator).
    std::string namefind(const std::string& path);

    // Set by namegen.
    std::optional<std::chrono::system_clock::time_point> getimenow;
    std::string date;
    std::string heure;
};

// A byte count in Mo as the folder report prints it: rounded to 6 decimals, shortest form
// that reads back, always with a decimal point or an exponent (0.0, 1.5, 1.177375, 5e-05).
std::string size_in_mo_text(std::uintmax_t bytes);

} // namespace vxh
