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

// Whether path names anything; throws when that cannot be told (a folder this user may not search).
bool present(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    if (ec) {
        throw InstallStepFailed("cannot tell whether " + quoted(path) + " exists: " + ec.message());
    }
    return true;
}

// Puts right what a swap cut short (a crash, a power cut) left beside GameMain; the caller holds the
// lock. No GameMain beside GameMain.old: the cut came between the two renames, and GameMain.old is
// the installed game, renamed back. Both there: the swap finished, and GameMain.old is a leftover.
// Throws when the game cannot be put back; GameMain.old then stays, since it is the only game.
void repair_cut_swap(const fs::path& game_main) {
    const fs::path old = game_main.parent_path() / layout::kGameMainAside;
    if (!present(old)) {
        return;
    }
    if (present(game_main)) {
        // A finished swap left the new game's folder there; anything else (a file, a link, even
        // one to a folder, perhaps GameMain.old itself) was put there by hand, and GameMain.old may
        // be the only game.
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(game_main, ec))) {
            throw InstallStepFailed(quoted(game_main) + " is no folder, so " + quoted(old) +
                                    " may be the only game and stays");
        }
        remove_quietly(old);
        return;
    }
    std::error_code ec;
    fs::rename(old, game_main, ec);
    if (ec) {
        throw InstallStepFailed("the installed game " + quoted(old) + " could not be put back to " + quoted(game_main) +
                                ": " + ec.message());
    }
    print_line("\u2705 " + quoted(old) + " has been renamed back to " + quoted(game_main) + ".");
    spdlog::warn("An update was cut short between its two renames: the installed game {} was put back.",
                 quoted(game_main));
}

// Puts the extracted game folder in the place of GameMain. An installed game is moved aside first
// and put back when the new one cannot be moved in, so a failure leaves it as it was.
void swap_in(const fs::path& extracted, const fs::path& game_main) {
    const fs::path old = game_main.parent_path() / layout::kGameMainAside;
    // What an earlier swap that was cut short left; GameMain.old goes only once GameMain is there.
    repair_cut_swap(game_main);
    std::error_code ec;
    const bool had_game = fs::exists(game_main, ec);
    if (had_game) {
        fs::rename(game_main, old, ec);
        if (ec) {
            print_line("\u274c Error renaming " + quoted(game_main) + ": " + ec.message());
            throw InstallStepFailed("the installed game " + quoted(game_main) +
                                    " could not be moved aside: " + ec.message());
        }
    }
    if (GameInstall::swap_cut_point) {
        GameInstall::swap_cut_point();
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

std::string game_main_aside(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kGameMainAside});
}

std::string executable_folder(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kGameMain, kArchiveTop});
}

std::string executable(const std::string& install_folder) {
    return joined(install_folder, {kGameFolder, kGameMain, kArchiveTop, kExecutable});
}

std::string lock_file(const std::string& install_folder) {
    return joined(install_folder, {kLockFile});
}

std::string archive_url() {
    return API() + "recuperer_fichier/" + kArchive;
}

} // namespace layout

std::function<void()> GameInstall::swap_cut_point;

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
        // Asked before anything is written, and both values written at once: a launcher killed
        // meanwhile leaves the old record whole, never an installed status without its version.
        json version = SystemManager().get_info("game_version");
        if (version.is_null()) {
            // No version recorded would offer the whole download again at the next start.
            version = started_for_;
        }
        json record = json::object();
        record["game_status"] = kInstalledStatus;
        record["your_game_version"] = version;
        if (reports.may_record) {
            reports.may_record();
        }
        CacheSysteme().set_data_luncher_contents(data_file_, record);
        return outcome;
    } catch (const std::exception& e) {
        outcome = {InstallOutcome::State::failed, e.what()};
    } catch (...) {
        outcome = {InstallOutcome::State::failed, "unknown error"};
    }
    remove_quietly(staging);
    return outcome;
}

std::optional<FileLock> GameInstall::lock_game_folder(const std::string& install_folder, GameFolder game_folder) {
    const fs::path install = path_from_utf8(install_folder);
    const fs::path game = path_from_utf8(layout::game_folder(install_folder));
    if (game_folder == GameFolder::make && !install.empty()) {
        fs::create_directories(install);
    }
    const fs::path lock = path_from_utf8(layout::lock_file(install_folder));
    std::optional<FileLock> held;
    try {
        held = FileLock::try_lock(lock);
    } catch (const fs::filesystem_error& e) {
        if (refuses_locks(e.code())) {
            // No retry helps there, another install folder does.
            throw GameFolderLockError("The file system of the game folder " + quoted(game) +
                                      " does not support locking files (" + e.code().message() +
                                      "), so other launchers cannot be kept out of it.\nChoose an install folder "
                                      "on another drive.");
        }
        throw GameFolderLockError("The game folder " + quoted(game) + " cannot be locked against other launchers: " +
                                  e.code().message() + " (" + quoted(lock) + ")");
    }
    if (!held) {
        return held;
    }
    // Before anything else touches the game folder; the swap checks again before it moves anything.
    try {
        repair_cut_swap(path_from_utf8(layout::game_main(install_folder)));
    } catch (const std::exception& e) {
        spdlog::error("The game folder {} keeps what a cut update left: {}", quoted(game), e.what());
    }
    // Only under the lock: made while another launcher deletes it, the folder would outlive that delete.
    if (game_folder == GameFolder::make) {
        fs::create_directories(game);
    }
    return held;
}

void GameInstall::repair_cut_swap_at_start(const std::string& install_folder) {
    try {
        if (!present(path_from_utf8(layout::game_main_aside(install_folder)))) {
            return;
        }
        // Taking the lock repairs; held, the other launcher may be in the middle of its own swap.
        if (!lock_game_folder(install_folder, GameFolder::leave)) {
            spdlog::info("Another launcher holds the lock of {}; what its update left there is left to it.",
                         quoted(path_from_utf8(layout::game_folder(install_folder))));
        }
    } catch (const std::exception& e) {
        spdlog::error("What a cut update left in {} stays: {}",
                      quoted(path_from_utf8(layout::game_folder(install_folder))), e.what());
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

bool holds_installed_game(const std::string& install_folder) {
    return present(path_from_utf8(layout::game_main(install_folder))) ||
           present(path_from_utf8(layout::game_main_aside(install_folder)));
}

} // namespace vxh
