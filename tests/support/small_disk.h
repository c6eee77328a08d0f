#pragma once
// A small disk that fills up, for code that writes files: a tmpfs of a given size mounted in a
// private mount namespace, seen by nobody else and gone with the process (Linux only).
//
// The work runs in a forked child, which makes the namespace (as root, or else in a user
// namespace of its own) and mounts the tmpfs over an empty folder. Only what the work returns
// comes back: make the checks on it in the parent. Call it from a test process that runs no
// other threads, as a forked child may only rely on the calling thread.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vxh::test {

struct SmallDiskRun {
    // Empty when the disk could be made; else why not (the caller skips the test).
    std::optional<std::string> unavailable;
    // What the work returned, or "exception: " and the text of what it threw.
    std::string report;
};

inline SmallDiskRun run_on_small_disk(const std::filesystem::path& mount_point, std::uintmax_t bytes,
                                      const std::function<std::string()>& work) {
    std::filesystem::create_directories(mount_point);
    const std::string where = mount_point.string();
    const std::string options = "size=" + std::to_string(bytes);
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::close(fds[0]);
        // One letter says how it went: R the work's report, E its exception, U no small disk.
        auto send = [&](char kind, const std::string& text) {
            const std::string message = kind + text;
            std::size_t sent = 0;
            while (sent < message.size()) {
                const ssize_t n = ::write(fds[1], message.data() + sent, message.size() - sent);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            send('U', std::string("no private mount namespace: ") + std::strerror(errno));
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            send('U', std::string("mounts cannot be made private: ") + std::strerror(errno));
        }
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            send('U', std::string("no tmpfs: ") + std::strerror(errno));
        }
        try {
            send('R', work());
        } catch (const std::exception& e) {
            send('E', e.what());
        }
        send('E', "unknown exception");
    }
    ::close(fds[1]);
    std::string message;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (message.empty()) {
        throw std::runtime_error("the child on the small disk ended without a report (status " +
                                 std::to_string(status) + ")");
    }
    const std::string text = message.substr(1);
    switch (message[0]) {
    case 'U':
        return {text, {}};
    case 'E':
        return {std::nullopt, "exception: " + text};
    default:
        return {std::nullopt, text};
    }
}

} // namespace vxh::test
