#pragma once
// What the benchmarks share: incompressible filler that is the same on every run, a file
// served from 127.0.0.1 with Range support, and the end of a run.

#include <httplib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vxh::bench {

// Fills the whole 8-byte words of out from a xorshift sequence carried in state; a shorter tail
// is left as it is.
inline void fill_pseudo_random(char* out, std::size_t n, std::uint64_t& state) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(out + i, &state, 8);
    }
}

// Sends up to chunk bytes of the open file fd from offset; false ends the response.
inline bool send_from_file(int fd, std::size_t offset, std::size_t chunk, httplib::DataSink& sink) {
    std::vector<char> buf(chunk);
    const ssize_t n = ::pread(fd, buf.data(), chunk, static_cast<off_t>(offset));
    return n > 0 && sink.write(buf.data(), static_cast<std::size_t>(n));
}

// Starts server on 127.0.0.1 at a port the system picks, on the thread serving, and returns its
// address ("http://127.0.0.1:port") once it accepts connections. End with server.stop() and
// serving.join().
inline std::string listen_on_loopback(httplib::Server& server, std::thread& serving) {
    const int port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "http://127.0.0.1:" + std::to_string(port);
}

// The end of every run: stops the server and its thread, closes the served file fd and removes the
// run's folder.
inline void shut_down(httplib::Server& server, std::thread& serving, int fd, const std::filesystem::path& dir) {
    server.stop();
    serving.join();
    ::close(fd);
    std::filesystem::remove_all(dir);
}

} // namespace vxh::bench
