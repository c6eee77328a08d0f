#pragma once
// Runs a program as a child process with its own environment changes and working folder, and
// collects its standard output and error streams (POSIX only).

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vxh::test {

class ChildProcess {
public:
    // env: variables to set (a value) or unset (nullopt) on top of this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& cwd = {}) {
        // Everything the child needs is built before fork: after it, only exec-safe calls.
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        }
        for (const auto& [name, value] : env) {
            if (value) {
                vars[name] = *value;
            } else {
                vars.erase(name);
            }
        }
        std::vector<std::string> env_text;
        for (const auto& [name, value] : vars) {
            env_text.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : env_text) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> arg_text{program};
        arg_text.insert(arg_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : arg_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        int out[2];
        int err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(out[1]);
            close(err[0]);
            close(err[1]);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
                _exit(127);
            }
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }

    ~ChildProcess() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_fd_);
        close(err_fd_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads the streams until the error stream holds text; false when the time ran out or the
    // child ended first.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (err_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || (out_closed_ && err_closed_)) {
                return false;
            }
            pump(50);
        }
        return true;
    }

    // The same for the output stream.
    bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || (out_closed_ && err_closed_)) {
                return false;
            }
            pump(50);
        }
        return true;
    }

    void signal(int sig) { kill(pid_, sig); }

    // The exit status once the child ended (-signal number when killed); nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            pump(20);
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                // The streams may outlive the child when it left descendants behind.
                const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (!(out_closed_ && err_closed_) && std::chrono::steady_clock::now() < drain_deadline) {
                    pump(20);
                }
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what arrives within the time on either stream.
    void pump(int timeout_ms) {
        pollfd fds[2] = {{out_closed_ ? -1 : out_fd_, POLLIN, 0}, {err_closed_ ? -1 : err_fd_, POLLIN, 0}};
        if ((out_closed_ && err_closed_) || poll(fds, 2, timeout_ms) <= 0) {
            return;
        }
        drain(fds[0], out_fd_, out_, out_closed_);
        drain(fds[1], err_fd_, err_, err_closed_);
    }

    static void drain(const pollfd& p, int fd, std::string& into, bool& closed) {
        if (closed || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            closed = true;
            return;
        }
        into.append(buf, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool out_closed_ = false;
    bool err_closed_ = false;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

} // namespace vxh::test
