#pragma once
// A D-Bus bus that takes every connection and then keeps silent: from the start, not even greeting
// (a daemon that was stopped, say), or once it has authenticated the client, never answering the
// Hello that ends the handshake. It listens on a socket file, or on an abstract socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vxh::test {

class SilentBus {
public:
    enum class Kind { file, abstract };
    enum class SilentFrom { the_start, the_hello };

    // name: the socket file's path, or the abstract socket's name.
    explicit SilentBus(const std::string& name, Kind kind = Kind::file, SilentFrom from = SilentFrom::the_start)
        : from_(from) {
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
        thread_.join();
        ::close(listener_);
    }

private:
    void serve() {
        std::map<int, std::string> clients; // what each sent that was not answered yet
        while (!stopping_) {
            std::vector<pollfd> watched{{listener_, POLLIN, 0}};
            for (const auto& [fd, unused] : clients) {
                watched.push_back({fd, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), 50) <= 0) {
                continue;
            }
            if ((watched[0].revents & POLLIN) != 0) {
                if (const int fd = ::accept(listener_, nullptr, nullptr); fd >= 0) {
                    clients[fd];
                }
            }
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if ((watched[i].revents & POLLIN) != 0) {
                    take(watched[i].fd, clients[watched[i].fd]);
                }
            }
        }
        for (const auto& [fd, unused] : clients) {
            ::close(fd);
        }
    }

    // Reads what a client sent; once silent only from the Hello, answers its authentication.
    void take(int fd, std::string& pending) const {
        char data[4096];
        const ssize_t n = ::recv(fd, data, sizeof data, MSG_DONTWAIT);
        if (n <= 0 || from_ == SilentFrom::the_start) {
            return;
        }
        pending.append(data, static_cast<std::size_t>(n));
        for (auto end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n")) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            line.erase(0, line.find_first_not_of('\0'));
            std::string answer;
            if (line.starts_with("AUTH EXTERNAL")) {
                answer = "OK 0123456789abcdef0123456789abcdef\r\n";
            } else if (line.starts_with("AUTH")) {
                answer = "REJECTED EXTERNAL\r\n";
            } else if (line.starts_with("NEGOTIATE_UNIX_FD")) {
                answer = "AGREE_UNIX_FD\r\n";
            }
            (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    const SilentFrom from_;
    int listener_ = -1;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace vxh::test
