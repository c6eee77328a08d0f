// Times the segmented downloader (five ranged parts) against one plain libcurl stream on
// a generated file served from 127.0.0.1, and reports the peak resident memory of each.
//
//   download_bench [size_mb=256] [throttle_mb_per_s_per_connection=0]
//
// A throttle per connection stands for a server or route that limits each connection,
// where parallel parts pay off; on loopback without one, both are bound by the disk.

#include "platform/segmented_downloader.h"

#include "bench_util.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Resets the process's peak resident size, so each phase reports its own peak.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Reads the VmHWM line. strtol starts right after the six-character prefix, skips the spaces and
// stops at " kB". It returns -1 when the line is absent.
long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Each pass draws a fresh 4 MiB of filler, continuing the xorshift sequence in x, and writes only
// what is still needed. A 10 MiB file is written as 4, 4 and 2 MiB. The fixed seed gives the same
// bytes on every run, and the filler cannot be compressed on the way.
void make_source(const fs::path& path, std::uint64_t size) {
    std::vector<char> block(4 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw std::runtime_error("cannot create " + path.string());
    }
    for (std::uint64_t written = 0; written < size;) {
        vxh::bench::fill_pseudo_random(block.data(), block.size(), x);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
        std::fwrite(block.data(), 1, n, f);
        written += n;
    }
    std::fclose(f);
}

// Both files are read in 1 MiB steps, and any difference in bytes or in read length gives false.
// The loop stops at the first short read. The result is true only if both files reached their end
// together, so two empty files compare equal.
bool same_files(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) {
            return false;
        }
    }
    return fa.eof() && fb.eof();
}

// libcurl write callback. It retries partial writes until all size*count bytes are written.
// Returning 0, less than asked, makes libcurl abort the transfer with a write error.
size_t to_fd(char* data, size_t size, size_t count, void* user) {
    const int fd = *static_cast<int*>(user);
    size_t done = 0;
    while (done < size * count) {
        const ssize_t w = ::write(fd, data + done, size * count - done);
        if (w <= 0) {
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return done;
}

// One plain stream, written as it comes and flushed to disk at the end like the downloader does.
void plain_download(const std::string& url, const fs::path& dest) {
    // The buffer size matches the server's 256 KiB chunks. NOSIGNAL keeps libcurl from using
    // signals while the server thread runs.
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    CURL* h = curl_easy_init();
    int fd_copy = fd;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_fd);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd_copy);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    ::fsync(fd);
    ::close(fd);
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("plain download: ") + curl_easy_strerror(rc));
    }
}

// Polls every millisecond, so the measured time ends within about a millisecond of completion. A
// failure reports the first recorded error, or no text if there is none.
void segmented_download(const std::string& url, const fs::path& dest) {
    vxh::SegmentedDownloader d(url, dest.string(), std::chrono::seconds(30));
    d.start();
    while (!d.is_finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!d.is_successful()) {
        throw std::runtime_error("segmented download failed: " + (d.errors().empty() ? "" : d.errors().front()));
    }
}

// The old destination is removed and the peak is reset before timing, so neither run inherits the
// other's file or memory peak. Only run() is timed, and the comparison comes after. For example,
// 256 MiB in 2 s prints 128.0 MB/s.
template <typename F>
void measure(const char* name, std::uint64_t size, const fs::path& source, const fs::path& dest, F&& run) {
    fs::remove(dest);
    reset_peak_rss();
    const auto begun = Clock::now();
    run();
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    const long peak = peak_rss_kb();
    const bool ok = same_files(source, dest);
    std::printf("%-22s %8.1f MB/s  %6.2f s  peak RSS %6.1f MB  %s\n", name,
                static_cast<double>(size) / (1024.0 * 1024.0) / seconds, seconds, static_cast<double>(peak) / 1024.0,
                ok ? "identical" : "DIFFERENT");
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const double throttle_mbps = argc > 2 ? std::strtod(argv[2], nullptr) : 0.0;
    // 256 gives 268435456 bytes.
    const std::uint64_t size = size_mb * 1024 * 1024;

    // The folder is named after the process id, so two benchmarks running at once do not share
    // files.
    const fs::path dir = fs::temp_directory_path() / ("download_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path source = dir / "source.bin";
    make_source(source, size);

    const int source_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    // 2.5 MB/s gives 2621440 bytes per second.
    const auto bytes_per_s = static_cast<std::uint64_t>(throttle_mbps * 1024 * 1024);

    httplib::Server server;
    server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        const auto started = Clock::now();
        // The library cuts a Range request to its slice and passes offsets in the whole file.
        auto first = std::make_shared<std::optional<std::size_t>>();
        res.set_content_provider(
            size, "application/octet-stream",
            [&, started, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Each call sleeps until the bytes sent so far are due. At 1 MiB/s, a part
                // starting at 100 MiB reaches offset 100.5 MiB no sooner than 0.5 s after its
                // request began. Chunks are capped at one fiftieth of a second's worth, 20971
                // bytes at 1 MiB/s. The floor of 1 keeps a chunk from being empty at very low
                // rates.
                if (!*first) {
                    *first = offset;
                }
                std::size_t chunk = std::min<std::size_t>(length, 256 * 1024);
                if (bytes_per_s > 0) {
                    const double sent = static_cast<double>(offset - **first);
                    const auto due =
                        started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(sent / static_cast<double>(bytes_per_s)));
                    std::this_thread::sleep_until(due);
                    chunk = std::min<std::size_t>(chunk, std::max<std::size_t>(bytes_per_s / 50, 1));
                }
                // A failed or empty read returns false, which ends the response.
                return vxh::bench::send_from_file(source_fd, offset, chunk, sink);
            });
    });
    std::thread serving;
    const std::string url = vxh::bench::listen_on_loopback(server, serving) + "/big";

    if (throttle_mbps > 0) {
        std::printf("file %llu MB over loopback, throttled to %.1f MB/s per connection\n",
                    static_cast<unsigned long long>(size_mb), throttle_mbps);
    } else {
        std::printf("file %llu MB over loopback, no throttle\n", static_cast<unsigned long long>(size_mb));
    }
    // Segmented runs first. An exception in either run skips what follows and sets exit status 1.
    int status = 0;
    try {
        measure("segmented (5 parts)", size, source, dir / "segmented.bin",
                [&] { segmented_download(url, dir / "segmented.bin"); });
        measure("plain libcurl stream", size, source, dir / "plain.bin",
                [&] { plain_download(url, dir / "plain.bin"); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }

    // Runs whether the runs succeeded or failed, so the server thread is joined and the temporary
    // folder removed in both cases.
    vxh::bench::shut_down(server, serving, source_fd, dir);
    return status;
}
