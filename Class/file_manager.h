#pragma once
// File operations that report on the console instead of throwing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vxh {

class FileManager {
public:
    // The wait before a folder is deleted; tests shorten it.
    explicit FileManager(std::chrono::milliseconds delete_wait = std::chrono::seconds(3)) : delete_wait_(delete_wait) {}

    void folder_create(const std::string& parent_path, const std::string& folder_name);
    // True when the rename happened (callers may ignore it).
    bool rename_item(const std::string& old_path, const std::string& new_name);
    // True when every member was extracted (callers may ignore it).
    bool extract_rar(const std::string& file_path, const std::string& custom_destination_folder);
    void delete_folder(const std::string& folder_path);
    void delete_file(const std::string& file_path);
    void clear_folder_contents(const std::string& folder_path);
    void create_folder_in_appdata(const std::optional<std::string>& folder_name);

private:
    std::chrono::milliseconds delete_wait_;
};

class NameController {
public:
    std::uintmax_t get_size(const std::string& path);
    std::string namegen();
    void pathinfo(const std::string& path);
    std::string namefind(const std::string& path);

    std::string date;
    std::string heure;
};

} // namespace vxh
