// The install folder (Select path), the four information labels and the path label's shortening.

#include "app/app.h"

#include "Class/console.h"
#include "Class/game_install.h"
#include "Class/path_text.h"
#include "Class/system.h"
#include "app/settings.h"

#include <QFileDialog>
#include <QLabel>
#include <QString>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace vxh::app {
namespace {

std::mutex picker_mutex; // guards folder_picker
App::FolderPicker folder_picker;

std::string choose_folder() {
    App::FolderPicker picker;
    {
        std::lock_guard lock(picker_mutex);
        picker = folder_picker;
    }
    if (picker) {
        return picker();
    }
    // No options: the dialog's own title, start folder and parent.
    return QFileDialog::getExistingDirectory().toStdString();
}

std::u32string code_points(const std::string& text) {
    const QList<uint> ucs4 = QString::fromStdString(text).toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

std::string utf8(const std::u32string& text) {
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

} // namespace

void App::set_folder_picker(FolderPicker picker) {
    std::lock_guard lock(picker_mutex);
    folder_picker = std::move(picker);
}

std::string App::short_path(const std::string& path) {
    const std::u32string text = code_points(path);
    const std::size_t slash = text.rfind(U'/');
    std::u32string last = slash == std::u32string::npos ? text : text.substr(slash + 1);
    if (last.size() >= 35) {
        last = last.substr(0, 34) + U"...";
    }
    if (text.size() >= 45 && text.size() <= 89) {
        return utf8(text.substr(0, 45) + U"\n" + text.substr(45));
    }
    if (text.size() >= 90) {
        return utf8(text.substr(0, 45) + U"\n.../" + last);
    }
    return path;
}

std::string App::path_label_text() {
    return "Path: " + short_path(install_folder());
}

std::string App::version_game_label_text() {
    const json version = data.get_luncher_config_element(path_appdata, "your_game_version");
    return "Your Game Version: " + (version.is_null() ? std::string("Game not installed") : value_text(version));
}

std::string App::download_count_label_text() {
    SystemManager system;
    return "Download count: " + value_text(system.get_global_game_stats(0));
}

void App::UpdateText() {
    // Each label is set as soon as its text is known, so a failure leaves the later ones as they were.
    auto set = [this](QLabel* App::*label, std::string text) {
        run_on_ui([this, label, text = std::move(text)] { (this->*label)->setText(QString::fromStdString(text)); });
    };
    set(&App::txt_path, path_label_text());
    set(&App::version_launcher, std::string("Launcher Version: ") + CURRENT_VERSION);
    set(&App::version_game, version_game_label_text());
    set(&App::download_count, download_count_label_text());
}

void App::Folder_select() {
    require_ui_thread();
    const std::string answer = choose_folder();
    // A cancelled picker keeps the install folder: the game may already lie in it.
    if (answer.empty()) {
        return;
    }
    // Another launcher working in the install folder named now goes on there to its end; the data
    // file it shares names that folder until then.
    std::optional<FileLock> held;
    json earlier;
    try {
        earlier = data.get_luncher_config_element(path_appdata, "path");
    } catch (const std::exception&) {
        // An unreadable data file names no folder; its write below reports it.
    }
    if (earlier.is_string() && !earlier.get<std::string>().empty()) {
        const std::string folder = earlier.get<std::string>();
        const std::filesystem::path game = path_from_utf8(layout::game_folder(folder));
        try {
            held = GameInstall::lock_game_folder(folder, GameInstall::GameFolder::leave);
            if (!held) {
                Error("Another installation of the game is running in '" + path_to_utf8(game) +
                      "'.\n Wait until it has finished, then try again.");
                return;
            }
        } catch (const std::exception& e) {
            std::error_code ec;
            if (std::filesystem::exists(std::filesystem::symlink_status(game, ec))) {
                Error(std::string("Error: ") + e.what());
                return;
            }
            // No game folder there, and no lock to be had beside it: nobody works there.
        }
    }
    try {
        current_path = answer;
        data.set_data_luncher_content(path_appdata, "path", current_path);
        UpdateText();
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists) {
            throw;
        }
        Error(e.what());
    }
}

void App::Admin() {
    const json launch_data = data.get_luncher_config(path_appdata);
    std::string text;
    int number = 1;
    for (const auto& [key, value] : launch_data.items()) {
        text += std::to_string(number++) + ") " + key + " : " + value_text(value) + " \n\n";
    }
    print_line(text);
}

} // namespace vxh::app
