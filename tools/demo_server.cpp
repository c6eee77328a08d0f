// The launcher web API for demos and development, on 127.0.0.1 only. Point the launcher at it
// with VXH_API_URL=http://127.0.0.1:PORT/ (the first line printed names the address).

#include "support/demo_api.h"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

std::filesystem::path cache_folder() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "vxh-demo-server";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".cache" / "vxh-demo-server";
    }
    return std::filesystem::temp_directory_path() / ("vxh-demo-server-" + std::to_string(getuid()));
}

} // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Vexhollow launcher web API demo server (127.0.0.1 only)"};
    int port = 8765;
    std::size_t archive_mb = 32;
    vxh::demo::DemoOptions options;
    bool maintenance = false;
    std::string archive_file;
    bool regenerate = false;
    cli.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")->check(CLI::Range(0, 65535));
    cli.add_flag("--maintenance", maintenance, "Answer maintenance_launcher 1 in /info");
    cli.add_option("--game-version", options.game_version, "game_version in /info");
    cli.add_option("--launcher-version", options.launcher_version, "launcher_version in /info");
    cli.add_option("--latest-launcher", options.latest_launcher, "latest_version in /LauncherUpdate/<os>/<arch>");
    cli.add_option("--archive-mb", archive_mb, "Size of the filler in the game archive, in MiB");
    cli.add_option("--archive", archive_file, "Serve this file as the game archive instead of the generated one")
        ->check(CLI::ExistingFile);
    cli.add_flag("--regenerate", regenerate, "Write the generated archive anew even when a kept one exists");
    cli.add_option("--rate-kbps", options.rate_kbps, "Limit each archive response to this many KiB/s (0: none)");
    CLI11_PARSE(cli, argc, argv);
    options.maintenance_launcher = maintenance ? 1 : 0;

    // Stop cleanly on Ctrl+C or a termination request: the signals are taken by one thread
    // instead of interrupting the server's.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Writing the archive is slow (the 7z writer still runs its compressor over the filler), so it
    // is written on a thread of its own while the API already answers (the file endpoint says 503
    // until it is ready), and kept in the user's cache folder (not the shared temporary folder,
    // where another user could plant one) for later runs of the same size.
    namespace fs = std::filesystem;
    fs::path archive = archive_file;
    fs::path partial;
    if (archive.empty()) {
        archive = cache_folder() / ("VXH_Patch-layout" + std::to_string(vxh::demo::kDemoArchiveLayout) + "-" +
                                    std::to_string(archive_mb) + "MiB.7z");
        std::error_code ec;
        fs::create_directories(archive.parent_path(), ec);
        if (regenerate) {
            fs::remove(archive, ec);
        }
        if (!fs::is_regular_file(archive, ec) || fs::file_size(archive, ec) == 0) {
            partial = archive.string() + "." + std::to_string(getpid()) + ".part";
            std::cerr << "writing the demo archive " << archive << " ...\n";
            std::thread([archive, partial, archive_mb] {
                std::error_code ec;
                try {
                    vxh::demo::write_demo_archive(partial.string(), archive_mb * 1024 * 1024);
                    fs::rename(partial, archive); // the file endpoint sees all of it or nothing
                    std::cerr << "demo archive ready\n";
                } catch (const std::exception& e) {
                    fs::remove(partial, ec);
                    std::cerr << "cannot write the demo archive: " << e.what() << "\n";
                }
            }).detach();
        }
    }
    options.archive_path = archive.string();

    httplib::Server server;
    vxh::demo::add_demo_routes(server, options);
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::cerr << req.method << " " << req.path << " -> " << res.status << "\n";
    });
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "listening on http://127.0.0.1:" << bound << "/" << std::endl;

    std::thread([&server, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        while (!server.is_running()) { // a signal that comes before listening still stops it
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        server.stop();
    }).detach();
    server.listen_after_bind();
    if (!partial.empty()) {
        std::error_code ec;
        fs::remove(partial, ec); // an archive still being written when we stop
    }
    return 0;
}
