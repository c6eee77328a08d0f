#include "platform/shell_open.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace vxh {

std::string open_command() {
    const char* env = std::getenv("VXH_OPEN_COMMAND");
    if (env != nullptr && *env != '\0') {
        return env;
    }
#ifdef __APPLE__
    return "open";
#else
    return "xdg-open";
#endif
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Quotes one argument so that CommandLineToArgvW hands it back unchanged.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

void shell_execute(const std::wstring& file, const std::wstring& parameters, const std::string& what) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Cannot open " + what);
    }
}

} // namespace

void shell_open(const std::string& path) {
    shell_execute(widen(path), {}, path);
}

bool open_url(const std::string& url) {
    try {
        shell_execute(widen(url), {}, url);
        return true;
    } catch (const std::exception& e) {
        spdlog::warn("Could not open '{}' in the browser: {}", url, e.what());
        return false;
    }
}

void start_detached(const std::string& program, const std::vector<std::string>& args) {
    std::wstring parameters;
    for (const std::string& arg : args) {
        if (!parameters.empty()) {
            parameters.push_back(L' ');
        }
        parameters += quote_argument(widen(arg));
    }
    shell_execute(widen(program), parameters, program);
}

#else

namespace {

// Where a shell would look for program, in order.
std::vector<std::string> candidates_for(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    std::string search;
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        search = path;
    } else {
        std::size_t n = confstr(_CS_PATH, nullptr, 0);
        search.resize(n);
        confstr(_CS_PATH, search.data(), n);
        search.resize(n > 0 ? n - 1 : 0);
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = search.find(':', start);
        std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program); // an empty entry is "."
        if (colon == std::string::npos) {
            return out;
        }
        start = colon + 1;
    }
}

void write_errno(int fd, int err) {
    ssize_t ignored = write(fd, &err, sizeof err);
    (void)ignored;
}

// One past the highest descriptor number the fallback below has to visit.
int descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536) {
        return 65536;
    }
    return static_cast<int>(limit.rlim_cur);
}

// Descriptors of ours that lack close-on-exec (the log file, a library's socket) must not reach the
// started program. Marked rather than closed, so the error pipe still works until the exec.
// Async-signal-safe: it runs between fork and exec.
void close_others_on_exec(int limit) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
#endif
    for (int fd = 3; fd < limit; ++fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

} // namespace

void start_detached(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) {
        throw std::system_error(ENOENT, std::generic_category(), "Cannot start an unnamed program");
    }
    // Everything the children need is made here: after fork only async-signal-safe calls are made,
    // since other threads of ours may hold locks (the allocator's among them).
    const std::vector<std::string> candidates = candidates_for(program);
    std::vector<std::string> arg_storage;
    arg_storage.reserve(args.size() + 1);
    arg_storage.push_back(program);
    arg_storage.insert(arg_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    const int fd_limit = descriptor_limit();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot start " + program);
    }
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        throw std::system_error(err, std::generic_category(), "Cannot start " + program);
    }
    if (child == 0) {
        // The intermediate child: a new session, one more fork, then gone at once, so the program
        // is adopted by init and never becomes a zombie of ours.
        close(fds[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild < 0) {
            write_errno(fds[1], errno);
            _exit(1);
        }
        if (grandchild == 0) {
            sigprocmask(SIG_SETMASK, &no_signals, nullptr);
            sigaction(SIGPIPE, &default_action, nullptr);
            close_others_on_exec(fd_limit);
            // Like execvp: go on past missing entries, remember a refused one.
            int err = ENOENT;
            bool refused = false;
            for (const std::string& candidate : candidates) {
                execve(candidate.c_str(), argv.data(), environ);
                err = errno;
                if (err == EACCES) {
                    refused = true;
                } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
                    break;
                }
            }
            write_errno(fds[1], refused && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
            _exit(127);
        }
        _exit(0);
    }

    close(fds[1]);
    // The pipe closes without a word once the program runs (close-on-exec), or carries errno.
    int err = 0;
    ssize_t n;
    do {
        n = read(fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
        throw std::system_error(err, std::generic_category(), "Cannot start " + program);
    }
}

void shell_open(const std::string& path) {
    start_detached(open_command(), {path});
}

bool open_url(const std::string& url) {
    // xdg-open hands the address to the default browser, which decides about a new window.
    try {
        start_detached(open_command(), {url});
        return true;
    } catch (const std::exception& e) {
        spdlog::warn("Could not open '{}' in the browser: {}", url, e.what());
        return false;
    }
}

#endif

bool open_with_shell(const std::string& path) {
    try {
        shell_open(path);
        return true;
    } catch (const std::exception& e) {
        spdlog::warn("Could not open '{}': {}", path, e.what());
        return false;
    }
}

} // namespace vxh
