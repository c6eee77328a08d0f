#pragma once
// A D-Bus bus that takes every connection and never answers, not even the greeting that opens a
// session: a daemon that was stopped, say. It listens on a socket file, or on an abstract socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vxh::test {

class SilentBus {
public:
    enum class Kind { file, abstract };

    // name: the socket file's path, or the abstract socket's name.
    explicit SilentBus(const std::string& name, Kind kind = Kind::file) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::size_t skip = kind == Kind::abstract ? 1 : 0; // an abstract name follows a zero byte
        if (skip + name.size() >= sizeof addr.sun_path) {
            throw std::runtime_error("SilentBus: name too long");
        }
        name.copy(addr.sun_path + skip, name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name.size());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("SilentBus: cannot listen");
        }
        address_ = (kind == Kind::abstract ? "unix:abstract=" : "unix:path=") + name;
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentBus() { stop(); }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    // Its D-Bus address (for names without bytes that an address escapes).
    const std::string& address() const { return address_; }

    // Closes every connection, so that a client it still holds sees the bus go.
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR); // ends the accept
        thread_.join();
        ::close(listener_);
    }

private:
    void serve() {
        std::vector<int> clients;
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                clients.push_back(fd);
            }
        }
        for (const int fd : clients) {
            ::close(fd);
        }
    }

    int listener_ = -1;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace vxh::test
