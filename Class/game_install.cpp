#include "Class/game_install.h"

#include "Class/cache_manager.h"
#include "Class/console.h"
#include "Class/file_manager.h"
#include "Class/path_text.h"
#include "Class/system.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vxh {
namespace {

namespace fs = std::filesystem;

// A step that cannot go on; its text says why.
class InstallStepFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string joined(const std::string& install_folder, std::initializer_list<const char*> names) {
    fs::path path = path_from_utf8(install_folder);
    for (const char* name : names) {
        path /= name;
    }
    return path_to_utf8(path);
}

std::string quoted(const fs::path& path) {
    return "'" + path_to_utf8(path) + "'";
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        print_line("\u274c Error deleting folder: " + quoted(path) + ": " + ec.message());
    }
}

// Puts the extracted game folder in the place of GameMain. An installed game is moved aside first
// and put back when the new one cannot be moved in, so a failure leaves it as it was.
void swap_in(const fs::path& extracted, const fs::path& game_main) {
    const fs::path old = game_main.parent_path() / (std::string(layout::kGameMain) + ".old");
    std::error_code ec;
    fs::remove_all(old, ec); // left by an earlier run that was cut short
    const bool had_game = fs::exists(game_main, ec);
    if (had_game) {
        fs::rename(game_main, old, ec);
        if (ec) {
            print_line("\u274c Error renaming " + quoted(game_main) + ": " + ec.message());
            throw InstallStepFailed("the installed game " + quoted(game_main) +
                                    " could not be moved aside: " + ec.message());
        }
    }
    fs::rename(extracted, game_main, ec);
    if (ec) {
        print_line("\u274c Error renaming " + quoted(extracted) + ": " + ec.message());
        const std::string reason = ec.message();
        if (had_game) {
            fs::rename(old, game_main, ec);
        }
        throw InstallStepFailed(quoted(extracted) + " could not be renamed to " + quoted(game_main) + ": " + reason);
    }
    print_line("\u2705 " + quoted(extracted) + " has been renamed to " + quoted(game_main) + ".");
    if (had_game) {
        remove_quietly(old);
    }
}

} // namespace

namespace layout {

std::string game_folder(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder});
}

std::string archive(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kArchive});
}

std::string staging(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kStaging});
}

std::string game_main(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kGameMain});
}

std::string executable_folder(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kGameMain, kArchiveTop});
}

std::string executable(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kGameMain, kArchiveTop, kExecutable});
}

std::string lock_file(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kLockFile});
}

std::string archive_url() {
    return API() + "recuperer_fichier/" + kArchive;
}

} // namespace layout

GameInstall::GameInstall(std::string install_folder, std::string data_file, json started_for)
    : install_folder_(std::move(install_folder)), data_file_(std::move(data_file)),
      started_for_(std::move(started_for)) {}

InstallOutcome GameInstall::install_archive(std::stop_token stop, const Reports& reports) const {
    auto report = [&reports](Step step) {
        if (reports.step) {
            reports.step(step);
        }
    };
    const fs::path archive = path_from_utf8(layout::archive(install_folder_));
    const fs::path staging = path_from_utf8(layout::staging(install_folder_));
    InstallOutcome outcome;
    try {
        report(Step::extracting);
        // Extract beside the installed game, then swap: a broken archive leaves that game as it was.
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (ec) {
            throw InstallStepFailed("the folder " + quoted(staging) + " could not be emptied: " + ec.message());
        }
        fs::create_directories(staging);
        FileManager file_manager;
        const ExtractionResult extraction =
            file_manager.extract_rar(path_to_utf8(archive), path_to_utf8(staging), stop, reports.bytes);
        if (extraction.state == ExtractionResult::State::stopped || stop.stop_requested()) {
            remove_quietly(staging);
            return {InstallOutcome::State::stopped, "the installation was asked to stop"};
        }
        if (extraction.state == ExtractionResult::State::failed) {
            throw InstallStepFailed("the archive " + quoted(archive) + " could not be extracted: " + extraction.text);
        }
        const fs::path extracted = staging / layout::kArchiveTop;
        if (!fs::is_directory(extracted, ec)) {
            throw InstallStepFailed("the archive " + quoted(archive) + " holds no folder '" + layout::kArchiveTop +
                                    "'");
        }

        report(Step::swapping);
        swap_in(extracted, path_from_utf8(layout::game_main(install_folder_)));
        remove_quietly(staging);

        report(Step::cleaning_up);
        file_manager.delete_file(path_to_utf8(archive));

        report(Step::recording);
        CacheSysteme data;
        data.set_data_luncher_content(data_file_, "game_status", kInstalledStatus);
        json version = SystemManager().get_info("game_version");
        if (version.is_null()) {
            // No version recorded would offer the whole download again at the next start.
            version = started_for_;
        }
        data.set_data_luncher_content(data_file_, "your_game_version", version);
        return outcome;
    } catch (const std::exception& e) {
        outcome = {InstallOutcome::State::failed, e.what()};
    } catch (...) {
        outcome = {InstallOutcome::State::failed, "unknown error"};
    }
    remove_quietly(staging);
    return outcome;
}

std::optional<FileLock> GameInstall::lock_game_folder(const std::string& install_folder) {
    const fs::path game = path_from_utf8(layout::game_folder(install_folder));
    fs::create_directories(game);
    const fs::path lock = path_from_utf8(layout::lock_file(install_folder));
    try {
        return FileLock::try_lock(lock);
    } catch (const fs::filesystem_error& e) {
        throw GameFolderLockError("The game folder " + quoted(game) + " cannot be locked against other launchers: " +
                                  e.code().message() + " (" + quoted(lock) + ")");
    }
}

void remove_failed_download(const std::string& install_folder) {
    const fs::path archive = path_from_utf8(layout::archive(install_folder));
    std::error_code ec;
    if (fs::remove(archive, ec)) {
        spdlog::info("Removed {}, left by the failed download.", quoted(archive));
    } else if (ec) {
        spdlog::error("The failed download's archive {} could not be removed: {}", quoted(archive), ec.message());
    }
}

} // namespace vxh
