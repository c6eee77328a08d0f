/*
 * Serves the demo launcher API on a cpp-httplib server and builds the game archive it ships.
 * add_demo_routes registers JSON routes filled from a copy of DemoOptions, and hands the archive
 * route to serve_archive. serve_archive answers 503 until the file exists, 416 for unsatisfiable
 * ranges, and otherwise streams the file through a content provider paced to rate_kbps.
 * write_demo_archive writes a stored 7z of a fixed folder layout plus seeded random filler.
 */
#include "demo_api.h"

#include "platform/archive_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace vxh::demo {
namespace {

using json = nlohmann::ordered_json;

// Upper bound on the bytes read and sent per content-provider call.
constexpr std::size_t kChunk = 64 * 1024;
// Filler is split into files of at most this size.
constexpr std::size_t kFillerFileBytes = 8 * 1024 * 1024;

void send_json(httplib::Response& res, const json& body) {
    res.set_content(body.dump(), "application/json");
}

// Each 64-bit draw supplies 8 bytes, low byte first; the last draw is cut short, so n = 10 takes
// two draws and keeps 2 bytes of the second.
std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t word = rng();
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) {
            out[i + j] = static_cast<char>((word >> (8 * j)) & 0xff);
        }
    }
    return out;
}

// Whether every requested range lies (at least partly) inside a file of size bytes.
// cpp-httplib answers an unsatisfiable range with a nonsensical length, so we check first.
bool ranges_satisfiable(const httplib::Ranges& ranges, std::size_t size) {
    for (const auto& [first, last] : ranges) {
        // A negative first marks a suffix range ("bytes=-N") of last bytes, so it needs last > 0
        // and a non-empty file.
        if (first < 0) {
            if (last <= 0 || size == 0) {
                return false;
            }
        } else if (static_cast<std::size_t>(first) >= size || (last >= 0 && last < first)) {
            return false;
        }
    }
    return true;
}

void serve_archive(const httplib::Request& req, httplib::Response& res, const DemoOptions& options) {
    std::error_code ec;
    // The error_code overload reports a missing file through ec instead of throwing.
    const std::uintmax_t size = std::filesystem::file_size(options.archive_path, ec);
    if (ec) {
        // Not written yet (the demo server writes it while it already answers), or none at all.
        res.status = 503;
        res.set_header("Retry-After", "5");
        res.set_content("archive not available yet", "text/plain");
        return;
    }
    res.set_header("Accept-Ranges", "bytes");
    if (!ranges_satisfiable(req.ranges, size)) {
        // The request object is const only through this reference; the library reads ranges after us.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    auto file = std::make_shared<std::ifstream>(options.archive_path, std::ios::binary);
    // Bytes per second; 0 skips all pacing below.
    const std::size_t rate = options.rate_kbps * 1024;
    const auto started = std::chrono::steady_clock::now();
    // Shared so the running byte count survives across provider calls and copies of the callable.
    auto sent = std::make_shared<std::size_t>(0);
    // The library asks for absolute offsets within the requested range and cuts the answer itself.
    res.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [file, rate, started, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t chunk = std::min(kChunk, length);
            if (rate > 0) {
                // At most a tenth of a second's worth per call keeps each sleep short. At
                // rate_kbps 64, rate is 65536 and a chunk is at most 6553 bytes.
                chunk = std::min(chunk, std::max<std::size_t>(1, rate / 10));
                // The next chunk is due sent/rate seconds after the start. After 131072 bytes at
                // 65536 B/s it waits until 2 s have passed.
                const auto due = started + std::chrono::microseconds(*sent * 1'000'000ULL / rate);
                std::this_thread::sleep_until(due);
            }
            std::vector<char> buffer(chunk);
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(buffer.data(), static_cast<std::streamsize>(chunk));
            // A short read means the file is now shorter than the size announced.
            if (file->gcount() != static_cast<std::streamsize>(chunk)) {
                return false; // the file changed under us: drop the connection
            }
            *sent += chunk;
            // A failed write returns false and ends the response.
            return sink.write(buffer.data(), chunk);
        });
}

} // namespace

void write_demo_archive(const std::string& path, std::size_t filler_bytes) {
    // The launcher renames the top folder to "GameMain" and starts "GameMain/VXH/Game.exe".
    std::vector<ArchiveEntry> entries;
    entries.push_back({"VXH", "", ArchiveEntry::Type::directory, ""});
    entries.push_back(
        {"VXH/readme.txt", "Vexhollow demo archive served by the demo API server.\n", ArchiveEntry::Type::file, ""});
    entries.push_back({"VXH/VXH", "", ArchiveEntry::Type::directory, ""});
    entries.push_back({"VXH/VXH/Game.exe",
                       "#!/bin/sh\n# Vexhollow demo build: stands in for the game.\necho 'Vexhollow demo: the game "
                       "would start here.'\n",
                       ArchiveEntry::Type::file, ""});
    entries.push_back({"VXH/VXH/Data", "", ArchiveEntry::Type::directory, ""});
    // A fixed seed gives the same filler on every run. Random bytes do not compress, so the stored
    // archive grows with filler_bytes.
    std::mt19937_64 rng(20240611);
    // For 20 MiB of filler this writes pak00 and pak01 of 8 MiB and pak02 of 4 MiB. For 0 it
    // writes no filler file.
    for (std::size_t done = 0, index = 0; done < filler_bytes; ++index) {
        const std::size_t n = std::min(kFillerFileBytes, filler_bytes - done);
        char name[40];
        std::snprintf(name, sizeof name, "VXH/VXH/Data/pak%02zu.bin", index);
        entries.push_back({name, random_bytes(n, rng), ArchiveEntry::Type::file, ""});
        done += n;
    }
    write_7z_archive(path, entries, ArchiveCompression::store);
}

void add_demo_routes(httplib::Server& server, const DemoOptions& options) {
    server.Get(R"(/{1,2}status)", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, json{{"status", "ok"}});
    });
    // Captures options by value, so the route keeps the values from registration time.
    server.Get(R"(/{1,2}info)", [options](const httplib::Request&, httplib::Response& res) {
        send_json(res, json{{"game_version", options.game_version},
                            {"launcher_version", options.launcher_version},
                            {"maintenance_launcher", options.maintenance_launcher}});
    });
    server.Get(R"(/{1,2}alert)", [](const httplib::Request&, httplib::Response& res) {
        // The alert list holds one alert, itself an array.
        send_json(res, json{{"status", json::array({json::array({1, "info", "Welcome", "Servers are up."})})}});
    });
    server.Get(R"(/{1,2}get_global_game_stats)", [options](const httplib::Request&, httplib::Response& res) {
        send_json(res, json::array({options.downloads}));
    });
    // The os and arch captured by the pattern are ignored: every platform gets the same
    // latest_version.
    server.Get(R"(/{1,2}LauncherUpdate/(windows|linux|mac)/([^/]+))",
               [options](const httplib::Request&, httplib::Response& res) {
                   send_json(res, json{{"latest_version", options.latest_launcher}});
               });
    // The dot is escaped so only the exact file name matches.
    server.Get(R"(/{1,2}recuperer_fichier/VXH_Patch\.7z)",
               [options](const httplib::Request& req, httplib::Response& res) { serve_archive(req, res, options); });
}

} // namespace vxh::demo
