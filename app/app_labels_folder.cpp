// The install folder (Select path), the four information labels and the path label's shortening.

#include "app/app.h"

#include "Class/console.h"
#include "Class/system.h"
#include "app/settings.h"

#include <QFileDialog>
#include <QLabel>
#include <QString>

#include <mutex>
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
