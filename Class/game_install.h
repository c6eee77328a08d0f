#pragma once
// Installing the game: the layout of an install folder, and the staged install of a downloaded
// archive into it. The main window and Downloader::download_game both install through here; the
// window only starts it and shows what it reports.

#include "Class/cache_manager.h"
#include "platform/archive_reader.h"
#include "platform/file_lock.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace vxh {

// The install layout below an install folder P (the data file's "path"):
//   P/Vexhollow                        the game folder: everything below is the launcher's
//   P/Vexhollow/VXH_Patch.7z           the archive, while it downloads and until it is installed
//   P/Vexhollow/.staging               where the archive is extracted before it is put in place
//   P/Vexhollow/GameMain               the installed game: the archive's top folder "VXH", renamed
//   P/Vexhollow/GameMain.old           the installed game, moved aside while an update swaps in
//   P/Vexhollow/GameMain/VXH/Game.exe  the game executable
//   P/.Vexhollow.lock                  taken by the launcher that changes the game folder; beside
//                                      it, so that it outlives every delete of that folder
// Earlier versions locked P/Vexhollow/.install.lock; such a file left there is one like any other.
namespace layout {

inline constexpr const char* kGameFolder = "Vexhollow";
inline constexpr const char* kArchive = "VXH_Patch.7z";
inline constexpr const char* kStaging = ".staging";
inline constexpr const char* kArchiveTop = "VXH";
inline constexpr const char* kGameMain = "GameMain";
inline constexpr const char* kGameMainAside = "GameMain.old";
inline constexpr const char* kExecutable = "Game.exe";
inline constexpr const char* kLockFile = ".Vexhollow.lock";

// Each one joined to the install folder with the platform's path join.
std::string game_folder(const std::string& install_folder);
std::string archive(const std::string& install_folder);
std::string staging(const std::string& install_folder);
std::string game_main(const std::string& install_folder);
std::string game_main_aside(const std::string& install_folder);
// The folder that holds the executable: P/Vexhollow/GameMain/VXH.
std::string executable_folder(const std::string& install_folder);
std::string executable(const std::string& install_folder);
// P/.Vexhollow.lock, in the install folder itself.
std::string lock_file(const std::string& install_folder);
// Where the file endpoint serves the archive: the API base URL followed by
// "recuperer_fichier/VXH_Patch.7z".
std::string archive_url();

} // namespace layout

// How an install ended. failed carries why, in words that follow "Installation failed: ";
// stopped means it was asked to stop, and nothing was put in place.
struct InstallOutcome {
    enum class State { installed, failed, stopped };
    State state = State::installed;
    std::string text;
};

// The game folder's lock cannot be taken, for another reason than another launcher holding it (a
// folder, a link or a file this user may not open where the lock file goes, no room for it, a file system
// that cannot lock at all, which the text then says plainly). Its text names the game folder and
// the reason.
class GameFolderLockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Installs the archive that lies downloaded in the game folder of one install folder: extracts it
// into the staging folder, swaps its top folder in as "GameMain" (an installed game is moved aside
// and only dropped once the new one is in place), deletes the archive and records the installed
// game in the data file (after the version query, in one write). A broken archive, a full disk or a stop request leave
// the installed game as it was, the archive where it is and the data file unchanged.
class GameInstall {
public:
    // The stored "game_status" of an installed game (GameStatus::GAME_INSTALLED).
    static constexpr int kInstalledStatus = 3;

    // The steps, each reported before it starts.
    enum class Step { extracting, swapping, cleaning_up, recording };
    struct Reports {
        std::function<void(Step)> step;
        // Bytes extracted so far out of the total the archive announces (see ExtractionProgress).
        ExtractionProgress bytes;
        // Called right before the record is written; throws to leave the data file as it is (the
        // install then fails with its text).
        std::function<void()> may_record;
    };

    // started_for: the server's game version when the download began (the one the user was asked
    // about); recorded as the installed version when the server no longer answers after the swap.
    GameInstall(std::string install_folder, std::string data_file, json started_for = nullptr);

    // Runs on the caller's thread; a stop request is honoured inside the extraction and before the
    // swap. A failure of any step, a report's own included, ends it as failed; the staging folder
    // is removed on every road but success, where it is already gone.
    InstallOutcome install_archive(std::stop_token stop, const Reports& reports = {}) const;

    // What lock_game_folder does with a missing game folder.
    enum class GameFolder {
        make,  // makes it (and the install folder), for the flows that write into it
        leave, // leaves it missing, for a step that only deletes it; the install folder must exist
    };

    // Takes the game folder's lock of install_folder without waiting: nothing when another launcher
    // holds it. Under the lock it first puts right what a cut swap left (as repair_cut_swap_at_start
    // does; a failure there is logged, and the next swap refuses to go on), then makes the game
    // folder when asked to. Throws std::filesystem::filesystem_error when a folder cannot be made,
    // GameFolderLockError when the lock cannot be taken otherwise. Whoever changes the game folder
    // holds this lock, and never goes on without it.
    static std::optional<FileLock> lock_game_folder(const std::string& install_folder,
                                                    GameFolder game_folder = GameFolder::make);

    // At start-up, before anything reads or changes the game folder: an update's swap that was cut
    // between its two renames left no GameMain, and the installed game in GameMain.old; it is
    // renamed back. GameMain.old beside a GameMain is the leftover of a swap that finished, and is
    // dropped. Only done when the lock can be taken at once (another launcher may be swapping);
    // never makes a folder. Failures are logged, not thrown: the start goes on.
    static void repair_cut_swap_at_start(const std::string& install_folder);

    // Called in the swap right before the new game is moved in (an installed game is already
    // moved aside then); tests cut the swap there.
    static std::function<void()> swap_cut_point;

private:
    std::string install_folder_;
    std::string data_file_;
    json started_for_;
};

// Removes what a download that failed left in the game folder of install_folder: its partial
// archive, since the next download starts from zero. An installed game beside it stays as it is.
// The caller holds the game folder's lock. A removal that fails is logged as an error; nothing is
// thrown.
void remove_failed_download(const std::string& install_folder);

// Whether the game folder of install_folder holds an installed game ("GameMain", or "GameMain.old"
// that a cut swap left). A download started beside one (an install offered after a failed update)
// must leave it when cancelled: the data file still records it. Throws when that cannot be told.
bool holds_installed_game(const std::string& install_folder);

} // namespace vxh
