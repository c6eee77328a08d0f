#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <stdexcept>

namespace vxh::test {

namespace {

// Hanging handlers hold a worker each; leave plenty so later requests are still served.
constexpr std::size_t kServerThreads = 32;
// Largest piece written per provider call, so drop, stall and cut checks run at least once per 64
// KiB.
constexpr std::size_t kMaxChunk = 64 * 1024;

// The bytes [begin, begin + length) of the file that one answer sends.
struct Slice {
    std::size_t begin = 0;
    std::size_t length = 0;
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of size bytes; nullopt when it is not
// one of those (several ranges included) or lies outside the file.
std::optional<Slice> parse_range(const std::string& header, std::size_t size) {
    const std::string prefix = "bytes=";
    // Only one "bytes=" spec is accepted; a comma means several ranges, which answer_file turns
    // into a 416.
    if (header.rfind(prefix, 0) != 0 || header.find(',') != std::string::npos) {
        return std::nullopt;
    }
    const std::string range_text = header.substr(prefix.size());
    const auto dash = range_text.find('-');
    if (dash == std::string::npos) {
        return std::nullopt;
    }
    // Strict number: empty text, a sign, trailing characters or a value too large for size_t give
    // nullopt.
    auto number = [](const std::string& s) -> std::optional<std::size_t> {
        std::size_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
            return std::nullopt;
        }
        return v;
    };
    const std::string first = range_text.substr(0, dash);
    const std::string last = range_text.substr(dash + 1);
    // Suffix form "bytes=-n" means the last n bytes. For example, on a 100-byte file "-30" gives
    // {70, 30} and "-500" gives {0, 100}; "-0" or an empty file gives nullopt.
    if (first.empty()) {
        auto n = number(last);
        if (!n || *n == 0 || size == 0) {
            return std::nullopt;
        }
        const std::size_t len = std::min(*n, size);
        return Slice{size - len, len};
    }
    // The start must lie inside the file: "bytes=100-" on a 100-byte file is unsatisfiable.
    auto a = number(first);
    if (!a || *a >= size) {
        return std::nullopt;
    }
    // An open end runs to the last byte, and an end past the file is clamped. For a 100-byte file,
    // "90-200" gives {90, 10}, while an end before the start is rejected.
    std::size_t b = size - 1;
    if (!last.empty()) {
        auto parsed = number(last);
        if (!parsed || *parsed < *a) {
            return std::nullopt;
        }
        b = std::min(*parsed, size - 1);
    }
    return Slice{*a, b - *a + 1};
}

} // namespace

TestServer::TestServer() {
    // The server asks this factory for its worker pool, so it gets kServerThreads workers instead
    // of its default count.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
}

TestServer::~TestServer() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the mutex before notifying, so no waiter can test the predicate
        // and then miss the wake-up. Handlers blocked in wait_until_stopped or pace return before
        // server_.stop() waits for its workers.
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // Only a started server has a thread to stop and join.
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

void TestServer::start() {
    // Returns the chosen port, or a value of zero or below when binding failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test server: cannot bind 127.0.0.1");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works once the loop runs; the socket already listens, so this is short.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The workers are made after that; one answered request shows they are there, so the
    // tests' first request is not timed against their creation.
    httplib::Client probe("127.0.0.1", port_);
    // The answer is ignored: even a 404 shows that a worker took the request.
    probe.Get("/.test-server-ready");
}

std::string TestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::serve_file(const std::string& path, std::string content) {
    {
        std::lock_guard lock(mutex_);
        // Held as a shared_ptr to const, so an answer in flight keeps its content alive while a
        // change swaps file_.
        file_ = std::make_shared<const std::string>(std::move(content));
    }
    server_.Get(path, [this](const httplib::Request& req, httplib::Response& res) { answer_file(req, res); });
}

void TestServer::set_file_behaviour(const FileBehaviour& behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
}

FileBehaviour TestServer::file_behaviour() const {
    std::lock_guard lock(mutex_);
    return behaviour_;
}

void TestServer::change_file_at_request(std::size_t n, std::string content, const FileBehaviour& behaviour) {
    std::lock_guard lock(mutex_);
    // Replaces any pending change; answer_file applies it once file_requests_ reaches n.
    change_ = Change{n, std::make_shared<const std::string>(std::move(content)), behaviour};
}

std::vector<std::string> TestServer::file_range_headers() const {
    std::lock_guard lock(mutex_);
    return range_headers_;
}

std::vector<std::string> TestServer::file_if_range_headers() const {
    std::lock_guard lock(mutex_);
    return if_range_headers_;
}

void TestServer::cut_file_answers() {
    std::unique_lock lock(mutex_);
    // Every answer compares this counter with the value it captured at its request. Bumping it
    // therefore cuts all answers started before now.
    ++cut_generation_;
    stop_cv_.notify_all();
    // Returns when every body has ended (each ended callback decrements sending_) or destruction
    // has begun.
    stop_cv_.wait(lock, [this] { return sending_ == 0 || stopping_; });
}

void TestServer::wait_until_stopped() {
    std::unique_lock lock(mutex_);
    stop_cv_.wait(lock, [this] { return stopping_; });
}

bool TestServer::sleep_unless_stopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // With a predicate, wait_for returns true when stopping_ became true; the negation makes true
    // mean the full time passed.
    return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

bool TestServer::pace(std::chrono::milliseconds duration, std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    // Also wakes when cut_file_answers has changed the generation captured by this answer.
    return !stop_cv_.wait_for(lock, duration, [&] { return stopping_ || cut_generation_ != generation; });
}

bool TestServer::cut_since(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return cut_generation_ != generation;
}

void TestServer::answer_file(const httplib::Request& req, httplib::Response& res) {
    FileBehaviour b;
    std::shared_ptr<const std::string> data;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Incremented before the check, so the first request counts as 1 and a change set for n
        // applies from the n-th request on.
        ++file_requests_;
        if (change_ && file_requests_ >= change_->at_request) {
            file_ = change_->content;
            behaviour_ = change_->behaviour;
            change_.reset();
        }
        b = behaviour_;
        data = file_;
        generation = cut_generation_;
        // Cleared in the shared state after being copied into b, so only this answer drops;
        // drop_every_after stays.
        behaviour_.drop_after.reset(); // a drop happens once
        // Recorded before the answer is shaped, so requests answered with an error status or 416
        // are listed too.
        range_headers_.push_back(req.get_header_value("Range"));
        if_range_headers_.push_back(req.get_header_value("If-Range"));
    }
    // cpp-httplib would cut the answer to the requested range by itself (even for a 200);
    // the request object is not const inside the library, only the reference is.
    const_cast<httplib::Request&>(req).ranges.clear();

    // The worker stays blocked until destruction; 503 is only set as the server stops.
    if (b.never_answer) {
        wait_until_stopped();
        res.status = 503;
        return;
    }
    // An error status answers before any validators or ranges apply.
    if (b.status != 200) {
        res.status = b.status;
        res.set_content("status " + std::to_string(b.status), "text/plain");
        return;
    }
    if (!b.etag.empty()) {
        res.set_header("ETag", b.etag);
    }
    if (!b.last_modified.empty()) {
        res.set_header("Last-Modified", b.last_modified);
    }

    // By default the answer is 200 with the whole file.
    Slice slice{0, data->size()};
    res.status = 200;
    std::string range = req.get_header_value("Range");
    const std::string if_range = req.get_header_value("If-Range");
    // A weak If-Range (starting "W/") never matches, even when it equals the ETag. Any other
    // If-Range must equal the ETag or Last-Modified text exactly.
    const bool if_range_matches = if_range.empty() || b.if_range_ignored ||
                                  (!if_range.starts_with("W/") && (if_range == b.etag || if_range == b.last_modified));
    if (!if_range_matches) {
        range.clear(); // the file is not the one the client has parts of: send it whole
    }
    // Ranges are honoured only with a known length; otherwise Range is ignored and the whole file
    // goes out as 200.
    if (b.ranges && b.content_length) {
        res.set_header("Accept-Ranges", "bytes");
        if (!range.empty()) {
            auto parsed = parse_range(range, data->size());
            if (!parsed) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(data->size()));
                return;
            }
            slice = *parsed;
            res.status = 206;
            // The end in Content-Range is inclusive: a slice {70, 30} of a 100-byte file gives
            // "bytes 70-99/100".
            res.set_header("Content-Range", "bytes " + std::to_string(slice.begin) + "-" +
                                                std::to_string(slice.begin + slice.length - 1) + "/" +
                                                std::to_string(data->size()));
        }
    }

    const auto started = std::chrono::steady_clock::now();
    // When both are set, the one-off drop_after wins over drop_every_after.
    std::optional<std::size_t> drop = b.drop_after ? b.drop_after : b.drop_every_after;
    // The announced length exceeds the real data, so sending must stop at the slice end. For a
    // 100-byte slice with an overstatement of 10, Content-Length says 110, drop becomes 100, and
    // the connection closes 10 bytes short.
    if (b.overstated_length > 0) {
        drop = std::min(drop.value_or(slice.length), slice.length);
    }
    // Sends the next piece of the slice; offset counts the body bytes already sent.
    auto send = [this, data, slice, b, drop, started, generation](std::size_t offset, httplib::DataSink& sink) {
        // Checked before every piece, so a cut or drop ends the body at a piece boundary.
        if ((drop && offset >= *drop) || cut_since(generation)) {
            return false; // the library closes the connection
        }
        if (b.stall_after && offset >= *b.stall_after) {
            // Until the client gives up, so stalled answers do not use up the server's threads.
            while (sink.is_writable() && pace(std::chrono::milliseconds(20), generation)) {
            }
            return false;
        }
        // Never more than what is left of the slice.
        std::size_t chunk = std::min(kMaxChunk, slice.length - offset);
        if (b.rate > 0) {
            // At rate r, pieces are at most r/20 bytes and at least 1, and a piece at a given
            // offset is due offset/r seconds after the start. For example, at 1000 B/s pieces are
            // 50 bytes, and offset 500 is due 500 ms in.
            chunk = std::min(chunk, std::max<std::size_t>(1, b.rate / 20));
            const auto due = started + std::chrono::microseconds(offset * 1'000'000ULL / b.rate);
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (wait.count() > 0 && !pace(wait, generation)) {
                return false;
            }
        }
        // Clipped so that exactly *drop bytes go out before the next call returns false.
        if (drop) {
            chunk = std::min(chunk, *drop - offset);
        }
        // The same clipping puts the stall exactly at stall_after bytes.
        if (b.stall_after) {
            chunk = std::min(chunk, *b.stall_after - offset);
        }
        return sink.write(data->data() + slice.begin + offset, chunk);
    };
    {
        std::lock_guard lock(mutex_);
        // Counted before the provider is installed; the ended callback undoes it, and
        // cut_file_answers waits for the count to reach zero.
        ++sending_;
    }
    auto ended = [this](bool) {
        {
            std::lock_guard lock(mutex_);
            --sending_;
        }
        stop_cv_.notify_all();
    };

    // The declared length includes the overstatement, so the client expects bytes that never come.
    if (b.content_length) {
        res.set_content_provider(
            slice.length + b.overstated_length, "application/octet-stream",
            [send](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send(offset, sink); }, ended);
    } else {
        // At the end of the slice, a chunked answer sends its final chunk through done(). A plain
        // one returns false, and the closed connection marks the end of the body.
        auto unsized = [send, slice, chunked = b.chunked](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= slice.length) {
                if (!chunked) {
                    return false; // the library closes the connection at once, which ends the body
                }
                sink.done();
                return true;
            }
            return send(offset, sink);
        };
        if (b.chunked) {
            res.set_chunked_content_provider("application/octet-stream", unsized, ended);
        } else {
            res.set_header("Connection", "close");
            res.set_content_provider("application/octet-stream", unsized, ended);
        }
    }
}

int closed_port() {
    // Binds port 0 on loopback so the system picks a free port, then reads the number back with
    // getsockname.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("closed_port: no socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("closed_port: cannot bind");
    }
    ::close(fd); // bound but never listened on: connecting is refused
    return ntohs(addr.sin_port);
}

std::string random_bytes(std::size_t n, unsigned seed) {
    // Seeding makes the bytes depend only on seed and n. Each 64-bit word fills 8 bytes, low byte
    // first; for n = 10, the second word gives only its two low bytes.
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    std::size_t i = 0;
    while (i < n) {
        const auto word = gen();
        for (int k = 0; k < 8 && i < n; ++k, ++i) {
            out[i] = static_cast<char>((word >> (8 * k)) & 0xFF);
        }
    }
    return out;
}

} // namespace vxh::test
