#pragma once
// Runs a function in a forked copy of this process (POSIX only), for tests that need a second
// process holding something (a lock, a file half-written) that can be killed at any moment. The
// body runs right after fork, so it must not wait on locks that other threads of the test could
// hold; the child then ends with _exit, never by returning into the test.

#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vxh::test {

class ForkedChild {
public:
    // What the child's body can do to meet the parent half-way.
    class Side {
    public:
        // Tells the parent it has reached its point (wait_ready).
        void ready() const {
            const char byte = 1;
            (void)!::write(ready_fd_, &byte, 1);
        }
        // Blocks until the parent calls go() (or ends).
        void wait_for_go() const {
            char byte = 0;
            while (::read(go_fd_, &byte, 1) < 0 && errno == EINTR) {
            }
        }

    private:
        friend class ForkedChild;
        Side(int ready_fd, int go_fd) : ready_fd_(ready_fd), go_fd_(go_fd) {}
        int ready_fd_;
        int go_fd_;
    };

    explicit ForkedChild(const std::function<void(const Side&)>& body) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            try {
                body(Side(ready[1], go[0]));
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ready_fd_ = ready[0];
        go_fd_ = go[1];
    }

    ~ForkedChild() {
        if (!ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(ready_fd_);
        go();
    }

    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t pid() const { return pid_; }

    // True once the child called ready(); false when it ended first or the time ran out.
    bool wait_ready(int timeout_ms = 10000) {
        pollfd p{ready_fd_, POLLIN, 0};
        char byte = 0;
        return poll(&p, 1, timeout_ms) == 1 && ::read(ready_fd_, &byte, 1) == 1;
    }

    // Lets the child's wait_for_go return.
    void go() {
        if (go_fd_ >= 0) {
            ::close(go_fd_);
            go_fd_ = -1;
        }
    }

    // Kills the child with SIGKILL and reaps it: nothing of it runs once this returns.
    void kill_now() {
        kill(pid_, SIGKILL);
        wait();
    }

    // The exit status (-signal number when killed).
    int wait() {
        if (!ended_) {
            int raw = 0;
            waitpid(pid_, &raw, 0);
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            ended_ = true;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int ready_fd_ = -1;
    int go_fd_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

} // namespace vxh::test
