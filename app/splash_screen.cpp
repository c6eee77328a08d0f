/*
 * Runs the launcher's start-up in a fixed-size window whose hooks carry its outside effects. The
 * constructor builds a busy screen and schedules open_main_app on a timer. decide checks the
 * network and the maintenance flag, then either goes through normal_start or turns the same window
 * into an error screen. normal_start checks for a launcher update, closes the window, sets up the
 * data file, reconciles the recorded game status and opens App. An exception out of the decision
 * ends on the network-problem screen.
 */
#include "app/splash_screen.h"

#include "Class/cache_manager.h"
#include "Class/console.h"
#include "Class/game_install.h"
#include "Class/system.h"
#include "app/app.h"
#include "app/exception_hooks.h"
#include "app/game_status.h"
#include "app/look.h"
#include "app/placement.h"
#include "app/settings.h"
#include "app/stored_values.h"
#include "platform/api_settings.h"
#include "platform/gui/message_box.h"
#include "platform/semver.h"
#include "platform/shell_open.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vxh::app {
namespace {

// A failure in one of the window's callbacks ends that callback only; it goes to the standard
// error stream with its stack, and nowhere else (not to the log, not to a box).
void report_callback_failure() {
    std::cerr << "Exception in the start-up window's callback\n"
              << format_report(describe_exception(std::current_exception())) << std::endl;
}

// Built-in icon: this box must show even where the pictures beside the program are missing.
gui::MessageBoxSpec data_file_box(const std::string& message) {
    return gui::MessageBoxSpec{"Error ! ", message, "warning", 80, {"Okay !"}};
}

} // namespace

SplashScreen::Hooks SplashScreen::default_hooks() {
    Hooks hooks;
    hooks.start_helper = [](const std::string& program, const std::vector<std::string>& args) {
        start_detached(program, args);
    };
    hooks.exit_process = [](int status) {
        // The log file must hold the hand-over lines before the process goes.
        spdlog::default_logger()->flush();
        std::cout.flush();
        std::exit(status);
    };
    hooks.open_url = [](const std::string& url) { vxh::open_url(url); };
    return hooks;
}

SplashScreen::SplashScreen() : SplashScreen(default_hooks()) {}

SplashScreen::SplashScreen(Hooks hooks) : hooks_(std::move(hooks)) {
    // Under a bare QCoreApplication the cast yields null and the palette step is skipped.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        apply_dark_palette(*application);
    }

    setFixedSize(500, 300);
    setWindowTitle("Loading...");
    const QString icon_file = QString::fromStdString((std::filesystem::path(IMG_PATH()) / "logo.ico").string());
    const QIcon icon(icon_file);
    // A QIcon from a missing or unreadable file reports no sizes, so construction throws rather
    // than show a window without its icon.
    if (icon.availableSizes().isEmpty()) {
        throw std::runtime_error("cannot load the window icon " + icon_file.toStdString());
    }
    setWindowIcon(icon);
    setCursor(Qt::WaitCursor);

    SystemManager system;
    // Read once here and handed to setup_data in set_up_data_file.
    main_drive_path = system.get_installation_path();

    textsplash = new QLabel("Loading...", this);
    textsplash->setFont(rubik(25));
    textsplash->setAlignment(Qt::AlignCenter);
    // Not fixed-size, so the label takes its size hint and centres on (250, 150), re-centring
    // whenever its text changes.
    place(textsplash, 0.5, 0.5);

    progressbar = new QProgressBar(this);
    progressbar->setOrientation(Qt::Horizontal);
    progressbar->setRange(0, 0); // indeterminate: the bar runs while the event loop runs
    progressbar->setTextVisible(false);
    progressbar->setFixedSize(200, 8);
    // Fixed at 200 by 8, so placement keeps that size and puts its top-left at (150, 266) in the
    // 500 by 300 window.
    place(progressbar, 0.5, 0.9);

    textsplash->setText("Checking the launcher version...");

    // Deliberately blocking: nothing is drawn or handled during this wait.
    std::this_thread::sleep_for(hooks_.startup_wait);

    // With this as context, the timer is dropped if the window is destroyed first; the catch only
    // sees what show_decision_failure throws, since open_main_app already catches decide's
    // exceptions.
    QTimer::singleShot(hooks_.decision_delay, this, [this] {
        try {
            open_main_app();
        } catch (...) {
            report_callback_failure();
        }
    });
    // Shown only after the blocking wait, so the window first appears with the version-check text
    // already set.
    show();
}

SplashScreen::~SplashScreen() {
    // The main window deletes itself when closed; one still open goes with us.
    delete main_window_.data();
}

App* SplashScreen::main_window() const {
    return main_window_.data();
}

void SplashScreen::open_main_app() {
    try {
        decide();
    } catch (...) {
        // Any exception, standard or not, leads to the error screen instead of leaving the busy
        // screen up.
        show_decision_failure(std::current_exception());
    }
}

void SplashScreen::show_decision_failure(std::exception_ptr failure) {
    spdlog::error("The start-up decision failed:\n{}", format_report(describe_exception(failure)));
    // Whatever the failed screen had built already goes; the start may have closed the window.
    delete newsplash;
    newsplash = nullptr;
    delete website;
    website = nullptr;
    delete Close;
    Close = nullptr;
    show_network_problem_screen();
    show();
}

void SplashScreen::decide() {
    SystemManager system;
    // Every request here blocks the UI thread, one after the other.
    if (system.network_check() && numerically_equal(system.get_info("maintenance_launcher"), 0)) {
        normal_start();
        return;
    }
    if (numerically_equal(system.get_info("maintenance_launcher"), 1)) {
        show_maintenance_screen();
    } else {
        show_network_problem_screen();
    }
}

void SplashScreen::normal_start() {
    std::cout << "Connected to network" << std::endl;
    // False only after exit_process was called; that hook returns only in tests, and the window is
    // then left as it is.
    if (!check_launcher_update()) {
        return;
    }

    close();

    SystemManager system;
    const json game_version = system.get_info("game_version");
    const json launcher_version = system.get_info("launcher_version");
    std::string set_up_anew;
    if (!set_up_data_file(game_version, launcher_version, set_up_anew)) {
        return;
    }

    std::cout << "Game Version Check " << system.check_game_version().text() << std::endl;
    reconcile_game_status();

    // Held in a QPointer so main_window() and the destructor see null once App has deleted itself.
    main_window_ = new App();
    main_window_->show();
    if (!set_up_anew.empty()) {
        // The set-up-anew explanation waits until the main window is open.
        gui::show_message_box(data_file_box(set_up_anew));
    }
}

bool SplashScreen::set_up_data_file(const json& game_version, const json& launcher_version, std::string& set_up_anew) {
    SystemManager system;
    CacheSysteme data;
    std::string problem;
    try {
        const std::string path = data_file_path();
        // When read_problem gives a reason, the file is moved aside under the name keep_aside
        // returns, and set_up_anew holds the player's message; problem is kept to prefix a later
        // failure.
        if (const std::optional<std::string> why = data.read_problem(path)) {
            problem = "The launcher's data (" + path + ") could not be read: " + *why;
            const std::string kept = data.keep_aside(path);
            spdlog::error("{}. It was kept as {} and is set up anew.", problem, kept);
            set_up_anew = "The launcher's data could not be read and was set up anew.\n\n" + problem +
                          "\n\nThe unreadable file was kept as " + kept + ".";
        }
        system.setup_data(main_drive_path, game_version, nullptr, launcher_version, CURRENT_VERSION,
                          static_cast<int>(GAME_NOT_INSTALLED));
        return true;
    } catch (const std::exception& e) {
        const std::string why = "The launcher's data could not be set up: " + error_text(e);
        // When both steps failed, the log reads "<problem>. <why>"; otherwise it reads only why.
        spdlog::error("{}{}", problem.empty() ? "" : problem + ". ", why);
        // Waits for the player: with the start-up window closed, the launcher ends when the box does.
        (void)gui::ask_message_box(
            data_file_box((problem.empty() ? "" : problem + "\n\n") + why + "\n\nThe launcher will close."));
        return false;
    }
}

bool SplashScreen::check_launcher_update() {
    try {
        const json info = UpdateLauncher::get_update_info();
        const std::string latest = info.at("latest_version").get<std::string>();
        // A negative result means this build is older, e.g. 0.3.4 against a latest of 0.3.5; an
        // equal or newer current version goes on.
        if (compare_semver(CURRENT_VERSION, latest) < 0) {
            spdlog::info("New version {} available! Downloading...", latest);
            setWindowTitle("Update available !");
            textsplash->setText("Updating...");
            spdlog::info("Opening Update Helper...");
            hooks_.start_helper("LauncherUpdateHelper.exe", {CURRENT_VERSION});
            hooks_.exit_process(0);
            return false;
        }
        spdlog::info("You're already using the latest version.");
    } catch (const std::exception& e) {
        spdlog::error(e.what());
    }
    return true;
}

void SplashScreen::repair_game_folder() {
    try {
        const json path = CacheSysteme().get_luncher_config_element(data_file_path(), "path");
        // A missing path, a non-string or an empty string skips the repair.
        if (path.is_string() && !path.get<std::string>().empty()) {
            GameInstall::repair_cut_swap_at_start(path.get<std::string>());
        }
    } catch (const std::exception& e) {
        spdlog::error("The game folder could not be looked at for a cut update: {}", e.what());
    }
}

void SplashScreen::reconcile_game_status() {
    // The recorded status is only true of a game folder that an update did not leave half-swapped.
    repair_game_folder();
    SystemManager system;
    CacheSysteme data;

    // An "ERROR: " answer is neither true nor false and changes nothing.
    if (system.check_game_version() == false) {
        if (numerically_equal(data.get_luncher_config_element(data_file_path(), "game_status"), GAME_INSTALLED)) {
            data.set_data_luncher_content(data_file_path(), "game_status", static_cast<int>(UPDATE_AVAILABLE));
        }
    }
    if (system.check_game_version() == true) {
        data.set_data_luncher_content(data_file_path(), "game_status", static_cast<int>(GAME_INSTALLED));
    }
}

void SplashScreen::show_maintenance_screen() {
    unsetCursor();
    setWindowTitle("Error !");

    SystemManager system;
    const json alert = system.get_alert();
    // at() throws when the alert lacks status[0][2]; the exception leaves decide and ends on the
    // network-problem screen through show_decision_failure.
    newsplash = new QLabel(QString::fromStdString(value_text(alert.at("status").at(0).at(2))), this);
    newsplash->setStyleSheet("color: red;");
    newsplash->setFont(rubik(15));
    newsplash->setAlignment(Qt::AlignCenter);
    // At 0.65 of 300, its middle sits at y 195, between the message and the buttons.
    place(newsplash, 0.5, 0.65);

    textsplash->setFont(rubik(20));
    textsplash->setText("The launcher is in maintenance ! \n Check VXH servers status or the VXH News ! ");

    add_error_screen_buttons();
}

void SplashScreen::show_network_problem_screen() {
    unsetCursor();
    setWindowTitle("Error !");

    textsplash->setFont(rubik(20));
    textsplash->setText("Network problem detected ! \n Check your network or \n check VXH servers status ! ");

    add_error_screen_buttons();
}

void SplashScreen::add_error_screen_buttons() {
    // Both error screens replace the busy bar; nulling it keeps a second call from deleting it
    // twice.
    delete progressbar;
    progressbar = nullptr;

    website = new QPushButton("Check Servers status", this);
    website->setFont(rubik(12));
    // A minimum rather than a fixed size, so the button still takes a larger size hint.
    website->setMinimumSize(140, 28);
    website->setEnabled(true);
    connect(website, &QPushButton::clicked, this, [this] {
        // open_the_website_status
        try {
            // Going through the hook lets tests observe the address instead of a browser opening.
            hooks_.open_url(WEBSITE_URL);
        } catch (...) {
            report_callback_failure();
        }
    });
    // The two buttons centre at y 240 and 276 in the 300-high window.
    place(website, 0.5, 0.8);

    Close = new QPushButton("Close", this);
    Close->setFont(rubik(12));
    Close->setMinimumSize(140, 28);
    Close->setEnabled(true);
    // The button closes this start-up window itself.
    connect(Close, &QPushButton::clicked, this, &QWidget::close);
    place(Close, 0.5, 0.92);
}

} // namespace vxh::app
