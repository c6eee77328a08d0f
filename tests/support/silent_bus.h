#pragma once
// A D-Bus bus that takes every connection and then keeps silent: from the start, not even greeting
// (a daemon that was stopped, say), or once it has authenticated the client, never answering the
// Hello that ends the handshake, or after a step of the handshake that leaves libdbus waiting for
// another answer. Or one that refuses the client, which libdbus gives up on at once. It listens on a
// socket file, or on an abstract socket.

#include "platform/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vxh::test {

class SilentBus {
public:
    enum class Kind { file, abstract };
    enum class SilentFrom {
        the_start,
        the_hello,
        an_unknown_answer,      // answers the authentication with a line libdbus does not know
        another_way_offered,    // refuses it but offers the ways libdbus tries next
        the_unix_fd_question,   // authenticates, then leaves the file descriptors' question unanswered
                                // (yet answers a Hello)
        a_signal_for_the_hello, // sends a signal where the Hello's reply belongs
        never_refusing_only,    // not silent: refuses every authentication and offers nothing else
    };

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

    // A message from the bus of a type: 2 a method's reply, 4 a signal.
    static std::string bus_message(char type) {
        return vxh::bus_message(
            type, 7, {{1, 'o', "/org/freedesktop/DBus"}, {2, 's', "org.freedesktop.DBus"}, {3, 's', "NameLost"}});
    }

    // Reads what a client sent and answers it as its kind of bus does (a bus silent from the start
    // answers nothing).
    void take(int fd, std::string& pending) {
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
            if (answered_.count(fd) == 1) {
                answer = ""; // once strayed from the handshake, silent
            } else if (line.starts_with("AUTH") && from_ == SilentFrom::an_unknown_answer) {
                answer = "WHAT IS THIS\r\n";
            } else if (line.starts_with("AUTH") && from_ == SilentFrom::another_way_offered) {
                answer = "REJECTED EXTERNAL DBUS_COOKIE_SHA1 ANONYMOUS\r\n";
            } else if (line.starts_with("AUTH") && from_ == SilentFrom::never_refusing_only) {
                answer = "REJECTED EXTERNAL\r\n";
            } else if (line.starts_with("AUTH EXTERNAL")) {
                answer = "OK 0123456789abcdef0123456789abcdef\r\n";
            } else if (line.starts_with("AUTH")) {
                answer = "REJECTED EXTERNAL\r\n";
            } else if (line.starts_with("NEGOTIATE_UNIX_FD") && from_ != SilentFrom::the_unix_fd_question) {
                answer = "AGREE_UNIX_FD\r\n";
            } else if (line.starts_with("BEGIN") && from_ == SilentFrom::a_signal_for_the_hello) {
                answer = bus_message(4);
            } else if (line.starts_with("BEGIN") && from_ == SilentFrom::the_unix_fd_question) {
                answer = bus_message(2); // as if the Hello was answered; libdbus never gets that far
            }
            if (line.starts_with("AUTH") &&
                (from_ == SilentFrom::an_unknown_answer || from_ == SilentFrom::another_way_offered)) {
                answered_.insert(fd);
            }
            (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    const SilentFrom from_;
    std::set<int> answered_; // connections whose one stray answer was sent
    int listener_ = -1;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace vxh::test
