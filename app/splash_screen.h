#pragma once
// The small start-up window: shows a busy state while it decides, on the UI thread, whether this
// run hands over to the update helper, shows a maintenance or network-problem screen, or sets up
// the data file and opens the main window.

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace vxh::app {

class App;

class SplashScreen : public QWidget {
    Q_OBJECT

public:
    // What the window does to the world outside it; tests replace these.
    struct Hooks {
        // Blocking wait in the constructor, before the decision is scheduled.
        std::chrono::milliseconds startup_wait{1000};
        // Delay between the end of construction and the decision.
        std::chrono::milliseconds decision_delay{1000};
        // Starts the update helper detached (found on PATH); throws when it cannot be started.
        std::function<void(const std::string& program, const std::vector<std::string>& args)> start_helper;
        // Ends the process after the hand-over; it does not return in a real run.
        std::function<void(int status)> exit_process;
        // Opens an address in the default browser.
        std::function<void(const std::string& url)> open_url;
    };

    // The real behaviour: one-second wait, 1000 ms delay, detached helper, std::exit.
    static Hooks default_hooks();

    SplashScreen();
    explicit SplashScreen(Hooks hooks);
    ~SplashScreen() override;

    // The start-up decision; runs once, scheduled by the constructor.
    void open_main_app();

    // The main window once the normal start has opened it (null before, and after it was closed).
    App* main_window() const;

    // The install root handed to the data-file set-up.
    std::string main_drive_path;

    // Widgets, named as the window's fields; null while they do not exist.
    QLabel* textsplash = nullptr;
    QProgressBar* progressbar = nullptr;
    QLabel* newsplash = nullptr;
    QPushButton* website = nullptr;
    QPushButton* Close = nullptr;

private:
    void decide();
    // A failure in the decision: logged, and the network-problem screen instead of a stuck window.
    void show_decision_failure(std::exception_ptr failure);
    void normal_start();
    // Creates or refreshes the data file; one that cannot be read is kept aside first and set up anew,
    // with the player's explanation left in set_up_anew. False when even that failed: the player was
    // told why and the launcher ends.
    bool set_up_data_file(const nlohmann::ordered_json& game_version, const nlohmann::ordered_json& launcher_version,
                          std::string& set_up_anew);
    // False when the process was asked to end (hand-over to the update helper).
    bool check_launcher_update();
    void reconcile_game_status();
    // Puts right what an update cut short left in the recorded install folder (see
    // GameInstall::repair_cut_swap_at_start); a failure is logged and the start goes on.
    void repair_game_folder();
    void show_maintenance_screen();
    void show_network_problem_screen();
    // The "Check Servers status" and "Close" buttons both error screens share.
    void add_error_screen_buttons();

    Hooks hooks_;
    QPointer<App> main_window_;
};

} // namespace vxh::app
