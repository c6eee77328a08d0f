// The launcher's entry point: built-in settings, exception hooks, the data file's
// path, the command line, logging, then the start-up window and its event loop.

#include "Class/cache_manager.h"
#include "Class/common.h"
#include "Class/path_text.h"
#include "Class/system.h"
#include "app/app.h" // splash_screen.h needs App complete for its QPointer<App>
#include "app/command_line.h"
#include "app/exception_hooks.h"
#include "app/look.h"
#include "app/settings.h"
#include "app/splash_screen.h"
#include "app/ui_thread.h"
#include "platform/session_bus.h"
#include "platform/threads.h"

#include <QApplication>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
// windows.h first: shobjidl.h relies on its types.
#include <windows.h>

#include <shobjidl.h>
#endif

namespace {

void log_data_file(vxh::CacheSysteme& data) {
    const std::string data_path = vxh::data_file_path();
    std::error_code ec;
    if (std::filesystem::exists(vxh::path_from_utf8(data_path), ec)) {
        // Read whatever the level, as the debug line's argument is built first.
        const std::string contents = data.get_luncher_config(data_path).dump();
        spdlog::debug("{}", contents);
    } else {
        spdlog::debug("data.json not found yet \u2014 will be created later.");
    }
}

int run_windows(int argc, char** argv) {
    // Before Qt's first look at the session bus (its accessibility bridge asks it from the UI
    // thread as the first window is built): a bus that never answers would hold it for ever.
    vxh::set_aside_a_silent_session_bus();
    QApplication app(argc, argv);
    // The taskbar identity: the windows' class on X11 (the desktop entry's StartupWMClass) and,
    // with the desktop entry's name, what docks group the windows and their progress under.
    QApplication::setApplicationName("VXHGame.VXHLauncher");
    QApplication::setApplicationVersion("0.3.4.0");
    QGuiApplication::setDesktopFileName("vxh-launcher"); // vxh-launcher.desktop, as the taskbar signal names it
    vxh::app::apply_dark_palette(app);
    vxh::app::load_fonts();
    vxh::app::ui::install();

    vxh::app::SplashScreen splash_screen;
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    // Built-in settings. A failure here comes before the hooks and gets the default handling.
    (void)vxh::app::IMG_ICON_PATH();
    (void)vxh::app::IMG_PATH();
    (void)vxh::API();

    vxh::app::install_exception_hooks();

#ifdef _WIN32
    SetCurrentProcessExplicitAppUserModelID(L"VXHGame.VXHLauncher");
#endif

    // The services hold no state; the windows make their own instances.
    vxh::CacheSysteme data;
    // Computed now so that a machine without a per-user data folder stops here.
    [[maybe_unused]] const std::string go_to_jsondata = vxh::data_file_path();

    // Before logging is set up: a rejected command line leaves no trace in the log.
    const vxh::app::ParseResult parsed = vxh::app::parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (!parsed.args) {
        std::cout << parsed.out << std::flush;
        std::cerr << parsed.err << std::flush;
        return parsed.exit_code;
    }
    vxh::app::set_debug_mode(parsed.args->debug);
    vxh::configure_logging(parsed.args->debug);

    log_data_file(data);

    (void)run_windows(argc, argv);

    // Ordinary threads (Download, Update, Reset) keep the process alive until they end.
    vxh::join_threads();
    if (vxh::daemon_threads_running() > 0) {
        // A download thread still running is abandoned, as a daemon thread is at exit;
        // static destructors must not run under it.
        spdlog::default_logger()->flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
