#pragma once
// A local HTTP server for tests: cpp-httplib on 127.0.0.1, an ephemeral port, served
// from a thread of its own. Register extra handlers on server() before start():
//
//     vxh::test::TestServer srv;
//     srv.server().Get("/info", [](const httplib::Request&, httplib::Response& res) {
//         res.set_content(R"({"game_version":"1.0"})", "application/json");
//     });
//     srv.start();
//     auto answer = vxh::http::get(srv.url("/info"), std::chrono::seconds(5));
//
// It can also serve one file whose misbehaviour (ignored ranges, no length, a dropped
// connection, a stall, an error status, a throttle) is switched at any time with
// set_file_behaviour(). Handlers that must hang use wait_until_stopped(), so the
// server can still be stopped and joined.

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vxh::test {

// How the file of serve_file() is answered. The defaults behave like a well-mannered server.
struct FileBehaviour {
    bool ranges = true;         // answer "Range: bytes=a-b" with 206 and that slice; false: 200 and the whole file
    bool content_length = true; // false: chunked transfer of the whole file, no length, Range ignored
    int status = 200;           // any other value: answer that status with a short text body
    bool never_answer = false;  // accept the request and send nothing until the server stops
    std::optional<std::size_t> drop_after;  // close the connection after this many body bytes, next response only
    std::optional<std::size_t> stall_after; // after this many body bytes of every response, send nothing more
    std::size_t rate = 0;                   // bytes per second for each response; 0: as fast as possible
};

class TestServer {
public:
    TestServer();
    // Releases hanging handlers, stops the server and joins its thread.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The underlying server, to register handlers on before start().
    httplib::Server& server() { return server_; }

    // Binds 127.0.0.1 on an ephemeral port and serves from a thread; returns once it accepts.
    void start();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path (which starts with "/").
    std::string url(const std::string& path) const;

    // Serves content at path (GET and HEAD) according to the current file behaviour. Before start().
    void serve_file(const std::string& path, std::string content);
    void set_file_behaviour(const FileBehaviour& behaviour);
    FileBehaviour file_behaviour() const;
    // The Range header of every request for the file so far, in arrival order ("" when none was sent).
    std::vector<std::string> file_range_headers() const;

    // Blocks the calling handler until the server is being destroyed.
    void wait_until_stopped();
    // Sleeps for the given time or until the server is being destroyed; false when it is.
    bool sleep_unless_stopped(std::chrono::milliseconds duration);

private:
    void answer_file(const httplib::Request& req, httplib::Response& res);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::shared_ptr<const std::string> file_;

    mutable std::mutex mutex_; // guards behaviour_, range_headers_ and stopping_
    std::condition_variable stop_cv_;
    FileBehaviour behaviour_;
    std::vector<std::string> range_headers_;
    bool stopping_ = false;
};

// A loopback port that nothing listens on (bound once, then released).
int closed_port();

// n bytes of reproducible pseudo-random data.
std::string random_bytes(std::size_t n, unsigned seed = 1);

} // namespace vxh::test
