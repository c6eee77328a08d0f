// Times one installation's file work on loopback: the download job (DownloadManager with the
// segmented downloader) fetching a generated game archive from 127.0.0.1, then the install
// service (GameInstall) extracting it into the staging folder, swapping it in and cleaning up.
//
//   install_bench [size_mb=256] [store|lzma]
//
// "store" archives random filler uncompressed (extraction is bound by the disk); "lzma" compresses
// it (as the shipped archive is), which makes building the archive slow but shows the decoder's cost.

#include "Class/download_manager.h"
#include "Class/game_install.h"
#include "platform/archive_writer.h"

#include "bench_util.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point begun) {
    return std::chrono::duration<double>(Clock::now() - begun).count();
}

std::string filler(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    vxh::bench::fill_pseudo_random(out.data(), n, x);
    return out;
}

// The layout the server ships: VXH/VXH/Game.exe and the game's data in 8 MB files.
void make_archive(const fs::path& path, std::uint64_t size, vxh::ArchiveCompression compression) {
    constexpr std::size_t kFile = 8u << 20;
    std::vector<vxh::ArchiveEntry> entries = {
        {"VXH", "", vxh::ArchiveEntry::Type::directory},
        {"VXH/VXH", "", vxh::ArchiveEntry::Type::directory},
        {"VXH/VXH/Game.exe", "#!/bin/sh\n"},
    };
    for (std::uint64_t done = 0, i = 0; done < size; done += kFile, ++i) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kFile, size - done));
        entries.push_back({"VXH/VXH/Data/part" + std::to_string(i) + ".bin", filler(n, i + 1)});
    }
    vxh::write_7z_archive(path.string(), entries, compression);
}

std::uint64_t tree_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const bool lzma = argc > 2 && std::string(argv[2]) == "lzma";
    const std::uint64_t size = size_mb * 1024 * 1024;

    const fs::path dir = fs::temp_directory_path() / ("install_bench_" + std::to_string(::getpid()));
    const fs::path served = dir / "served.7z";
    const std::string install_folder = (dir / "Games").string();
    const fs::path game = vxh::layout::game_folder(install_folder);
    fs::create_directories(game);

    auto begun = Clock::now();
    make_archive(served, size, lzma ? vxh::ArchiveCompression::fast_lzma : vxh::ArchiveCompression::store);
    const std::uint64_t archive_size = fs::file_size(served);
    std::printf("archive: %llu MB of game data, %s, %.1f MB on disk (built in %.1f s)\n",
                static_cast<unsigned long long>(size_mb), lzma ? "lzma" : "stored",
                static_cast<double>(archive_size) / (1024.0 * 1024.0), seconds_since(begun));

    const int source_fd = ::open(served.c_str(), O_RDONLY | O_CLOEXEC);
    httplib::Server server;
    // The install's record asks the API for the version it installed.
    server.Get("/info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"game_version": "bench"})", "application/json");
    });
    server.Get("/recuperer_fichier/" + std::string(vxh::layout::kArchive),
               [&](const httplib::Request&, httplib::Response& res) {
                   // The library cuts a Range request to its slice and passes offsets in the whole file.
                   res.set_content_provider(static_cast<std::size_t>(archive_size), "application/octet-stream",
                                            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                return vxh::bench::send_from_file(
                                                    source_fd, offset, std::min<std::size_t>(length, 256 * 1024), sink);
                                            });
               });
    std::thread serving;
    ::setenv("VXH_API_URL", (vxh::bench::listen_on_loopback(server, serving) + "/").c_str(), 1);
    const std::string url = vxh::layout::archive_url();

    int status = 0;
    // The console lines of the file operations would only clutter the figures.
    std::streambuf* console = std::cout.rdbuf(nullptr);
    try {
        // 1. The download job, with the program's own timings (a status report every 0.1 s).
        std::atomic<int> reports{0};
        std::atomic<bool> completed{false};
        const fs::path archive = vxh::layout::archive(install_folder);
        vxh::DownloadManager job(url, archive.string(), [&](double, const std::string&, vxh::ProgressFlags flags) {
            ++reports;
            completed = completed || flags.completed;
        });
        begun = Clock::now();
        job.start_download();
        const double download_s = seconds_since(begun);
        if (!completed || fs::file_size(archive) != archive_size) {
            throw std::runtime_error("the download did not complete");
        }

        // 2. The install service: extraction into the staging folder, then the swap, the archive's
        // deletion and the data file's record (into a data file that does not exist: only reported).
        Clock::time_point swap_begun;
        vxh::GameInstall::Reports steps;
        steps.step = [&swap_begun](vxh::GameInstall::Step step) {
            if (step == vxh::GameInstall::Step::swapping) {
                swap_begun = Clock::now();
            }
        };
        begun = Clock::now();
        const vxh::InstallOutcome outcome =
            vxh::GameInstall(install_folder, (dir / "data.json").string()).install_archive({}, steps);
        if (outcome.state != vxh::InstallOutcome::State::installed) {
            throw std::runtime_error("the install failed: " + outcome.text);
        }
        const double extract_s = std::chrono::duration<double>(swap_begun - begun).count();
        const double swap_s = seconds_since(swap_begun);
        const std::uint64_t installed = tree_bytes(vxh::layout::game_main(install_folder));

        std::cout.rdbuf(console);
        const double mb = static_cast<double>(archive_size) / (1024.0 * 1024.0);
        std::printf("download   %7.2f s  %8.1f MB/s  (%d progress reports)\n", download_s, mb / download_s,
                    reports.load());
        std::printf("extract    %7.2f s  %8.1f MB/s of archive\n", extract_s, mb / extract_s);
        std::printf("swap+clean+record %7.3f s\n", swap_s);
        std::printf("total      %7.2f s  (%.1f MB installed)\n", download_s + extract_s + swap_s,
                    static_cast<double>(installed) / (1024.0 * 1024.0));
    } catch (const std::exception& e) {
        std::cout.rdbuf(console);
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }

    vxh::bench::shut_down(server, serving, source_fd, dir);
    return status;
}
