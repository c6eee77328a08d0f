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
// connection, a stall, an error status, a throttle, a length it does not keep) is
// switched at any time with set_file_behaviour(), and which can change on the server
// (change_file_at_request()). Handlers that must hang use wait_until_stopped(), so the
// server can still be stopped and joined.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    bool chunked = true;        // with content_length false: false sends no chunked coding either, the close ends it
    int status = 200;           // any other value: answer that status with a short text body
    bool never_answer = false;  // accept the request and send nothing until the server stops
    std::optional<std::size_t> drop_after;       // close the connection after this many body bytes, next response only
    std::optional<std::size_t> stall_after;      // after this many body bytes of every response, send nothing more
    std::optional<std::size_t> drop_every_after; // close the connection after this many body bytes of every response
    std::size_t overstated_length = 0; // Content-Length announces this many bytes more than are sent, then it closes
    std::size_t rate = 0;              // bytes per second for each response; 0: as fast as possible
    // Validators, sent when not empty. A Range request whose If-Range matches neither gets 200
    // and the whole file (a weak ETag never matches), unless if_range_ignored.
    std::string etag;
    std::string last_modified;
    bool if_range_ignored = false;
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
    // From the file's n-th request on (the first request is 1), serves content with behaviour:
    // the file changed on the server. Before or after start().
    void change_file_at_request(std::size_t n, std::string content, const FileBehaviour& behaviour);
    // The Range header of every request for the file so far, in arrival order ("" when none was sent).
    std::vector<std::string> file_range_headers() const;
    // The same for the If-Range header.
    std::vector<std::string> file_if_range_headers() const;
    // Closes the connection of every answer for the file being sent (as a server that drops
    // idle or slow clients does) and returns once they have ended.
    void cut_file_answers();

    // Blocks the calling handler until the server is being destroyed.
    void wait_until_stopped();
    // Sleeps for the given time or until the server is being destroyed; false when it is.
    bool sleep_unless_stopped(std::chrono::milliseconds duration);

private:
    void answer_file(const httplib::Request& req, httplib::Response& res);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    struct Change {
        std::size_t at_request = 0;
        std::shared_ptr<const std::string> content;
        FileBehaviour behaviour;
    };

    // Sleeps for the given time, or until the server is being destroyed or the answer started
    // in cut generation `generation` is cut; false when one of those happened.
    bool pace(std::chrono::milliseconds duration, std::uint64_t generation);
    bool cut_since(std::uint64_t generation) const;

    mutable std::mutex mutex_;        // guards everything below
    std::condition_variable stop_cv_; // stopping_, cut_generation_ and sending_ changed
    std::shared_ptr<const std::string> file_;
    std::optional<Change> change_;
    std::size_t file_requests_ = 0;
    FileBehaviour behaviour_;
    std::vector<std::string> range_headers_;
    std::vector<std::string> if_range_headers_;
    std::uint64_t cut_generation_ = 0;
    std::size_t sending_ = 0; // file answers whose body is being sent
    bool stopping_ = false;
};

// A loopback port that nothing listens on (bound once, then released).
int closed_port();

// n bytes of reproducible pseudo-random data.
std::string random_bytes(std::size_t n, unsigned seed = 1);

} // namespace vxh::test
