#include "platform/session_bus.h"

#include <spdlog/spdlog.h>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#endif

namespace vxh {

std::string bus_message(char type, std::uint32_t serial, const std::vector<BusHeaderField>& fields) {
    auto append_u32 = [](std::string& out, std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<char>((value >> shift) & 0xff));
        }
    };
    std::string packed;
    for (const BusHeaderField& f : fields) {
        packed.resize((packed.size() + 7) / 8 * 8, '\0'); // each field starts on 8 bytes
        packed += {f.code, 1, f.type, '\0'};
        append_u32(packed, static_cast<std::uint32_t>(f.text.size()));
        packed += f.text;
        packed.push_back('\0');
    }
    std::string message = {'l', type, 0, 1, 0, 0, 0, 0}; // little-endian, no flags, version 1, no body
    append_u32(message, serial);
    append_u32(message, static_cast<std::uint32_t>(packed.size()));
    message += packed;
    message.resize((message.size() + 7) / 8 * 8, '\0');
    return message;
}

#ifndef _WIN32

namespace {

using Clock = std::chrono::steady_clock;

// The bytes an address value carries as they are; any other is written %xx.
bool plain_address_byte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-_/.\\*").find(c) != std::string_view::npos;
}

std::string escaped_address_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (plain_address_byte(c)) {
            out.push_back(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

int hex_digit(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isdigit(u) != 0) {
        return c - '0';
    }
    if (std::isxdigit(u) != 0) {
        return std::tolower(u) - 'a' + 10;
    }
    return -1;
}

std::optional<std::string> unescaped_address_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        const int high = i + 2 < value.size() ? hex_digit(value[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit(value[i + 2]) : -1;
        if (low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

struct LocalSocket {
    sockaddr_un addr{};
    socklen_t length = 0;
};

// The socket one entry names ("unix:path=..." or "unix:abstract=...", other keys such as the
// guid aside); nothing for any other kind of entry.
std::optional<LocalSocket> local_socket_of(std::string_view entry) {
    constexpr std::string_view kUnix = "unix:";
    if (!entry.starts_with(kUnix)) {
        return std::nullopt;
    }
    entry.remove_prefix(kUnix.size());
    while (!entry.empty()) {
        const auto comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        if (eq == std::string_view::npos || (key != "path" && key != "abstract")) {
            continue;
        }
        const std::optional<std::string> name = unescaped_address_value(pair.substr(eq + 1));
        LocalSocket s;
        s.addr.sun_family = AF_UNIX;
        const std::size_t skip = key == "abstract" ? 1 : 0; // an abstract name follows a zero byte
        if (!name || name->empty() || skip + name->size() >= sizeof s.addr.sun_path) {
            return std::nullopt;
        }
        std::copy(name->begin(), name->end(), s.addr.sun_path + skip);
        s.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name->size() + (skip == 0 ? 1 : 0));
        return s;
    }
    return std::nullopt;
}

enum class Handshake {
    answered,
    nobody_there, // nothing listens: libdbus goes on to the next entry
    no_answer,
};

// Waits until fd has something to read; false at the deadline.
bool readable_before(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// What the bus sends until the first line end; nothing when it sends none before the deadline.
std::optional<std::string> line_before(int fd, Clock::time_point deadline) {
    std::string line;
    while (line.find("\r\n") == std::string::npos) {
        if (!readable_before(fd, deadline)) {
            return std::nullopt;
        }
        char data[256];
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        line.append(data, static_cast<std::size_t>(n));
    }
    return line;
}

// A refusal of the authentication ("REJECTED" and the ways the bus takes): libdbus tries the next of
// its ways that the bus offers (DBUS_COOKIE_SHA1, ANONYMOUS), and waits for the bus again; with
// none left it gives up at once.
bool leaves_libdbus_no_other_way(std::string_view answer) {
    constexpr std::string_view kRejected = "REJECTED";
    if (!answer.starts_with(kRejected)) {
        return false; // anything else (DATA, ERROR, a line it does not know) has libdbus wait again
    }
    const std::string_view ways = answer.substr(kRejected.size(), answer.find("\r\n") - kRejected.size());
    std::size_t at = 0;
    while (at < ways.size()) {
        const std::size_t end = std::min(ways.find(' ', at), ways.size());
        const std::string_view way = ways.substr(at, end - at);
        if (!way.empty() && way != "EXTERNAL") {
            return false;
        }
        at = end + 1;
    }
    return true;
}

constexpr char kMethodReturn = 2;
constexpr char kError = 3;

// The type of the first message the bus sends (its second byte), if it comes before the deadline.
std::optional<char> first_message_type_before(int fd, Clock::time_point deadline) {
    char head[2];
    std::size_t got = 0;
    while (got < sizeof head) {
        if (!readable_before(fd, deadline)) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    return head[1];
}

bool send_all(int fd, const std::string& data) {
    // A few hundred bytes: the socket's buffer takes them at once.
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// The bus's Hello call, the message that ends every client's handshake.
std::string hello_message() {
    return bus_message(1, 1,
                       {{1, 'o', "/org/freedesktop/DBus"}, // path
                        {6, 's', "org.freedesktop.DBus"},  // destination
                        {2, 's', "org.freedesktop.DBus"},  // interface
                        {3, 's', "Hello"}});               // member
}

// Goes through libdbus's handshake (authentication, the file descriptors' question, then the Hello
// call) without waiting past the deadline; the Hello's reply shows a bus at work. A bus that refuses
// us and offers no other way counts as answered too: libdbus gives up on it at once. Any other
// answer leaves libdbus waiting for the next one, so the bus must give it in time too.
Handshake handshake_at(const LocalSocket& s, Clock::time_point deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Handshake::no_answer;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&s.addr), s.length) != 0) {
        // A full queue of connections (EAGAIN) would hold libdbus's blocking connect.
        return errno == EAGAIN ? Handshake::no_answer : Handshake::nobody_there;
    }
    std::string user;
    for (const char c : std::to_string(::getuid())) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        user += hex;
    }
    if (!send_all(fd, std::string(1, '\0') + "AUTH EXTERNAL " + user + "\r\n")) {
        return Handshake::no_answer;
    }
    const std::optional<std::string> authenticated = line_before(fd, deadline);
    if (!authenticated) {
        return Handshake::no_answer;
    }
    if (!authenticated->starts_with("OK ")) {
        return leaves_libdbus_no_other_way(*authenticated) ? Handshake::answered : Handshake::no_answer;
    }
    // libdbus asks whether it may pass file descriptors, and waits for the answer.
    if (!send_all(fd, "NEGOTIATE_UNIX_FD\r\n")) {
        return Handshake::no_answer;
    }
    const std::optional<std::string> descriptors = line_before(fd, deadline);
    if (!descriptors || !(descriptors->starts_with("AGREE_UNIX_FD") || descriptors->starts_with("ERROR"))) {
        return Handshake::no_answer;
    }
    if (!send_all(fd, "BEGIN\r\n" + hello_message())) {
        return Handshake::no_answer;
    }
    // The first message must be the Hello's reply (or an error): after any other, libdbus goes on
    // waiting for the reply.
    const std::optional<char> type = first_message_type_before(fd, deadline);
    return type == kMethodReturn || type == kError ? Handshake::answered : Handshake::no_answer;
}

} // namespace

std::string session_bus_address() {
    if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named != nullptr && *named != '\0') {
        return named;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return {};
    }
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
        return {};
    }
    return "unix:path=" + escaped_address_value(path);
}

BusCheck check_bus(const std::string& addresses, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string_view rest = addresses;
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        const std::string_view entry = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        if (entry.empty()) {
            continue;
        }
        if (entry == kNoBusAddress) {
            return {BusAnswer::none, {}};
        }
        const std::optional<LocalSocket> socket = local_socket_of(entry);
        if (!socket) {
            return {BusAnswer::unchecked, std::string(entry)};
        }
        switch (handshake_at(*socket, deadline)) {
        case Handshake::answered:
            return {BusAnswer::answered, std::string(entry)};
        case Handshake::nobody_there:
            continue;
        case Handshake::no_answer:
            return {BusAnswer::silent, std::string(entry)};
        }
    }
    return {BusAnswer::none, {}};
}

bool set_aside_a_silent_session_bus(std::chrono::milliseconds limit) {
    const std::string address = session_bus_address();
    const BusCheck found = check_bus(address, limit);
    if (found.answer != BusAnswer::silent) {
        return false;
    }
    spdlog::warn("The session bus at {} did not answer within {} ms: the launcher goes on without it", found.entry,
                 limit.count());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBusAddress, 1);
    return true;
}

#else

std::string session_bus_address() {
    return {};
}

BusCheck check_bus(const std::string&, std::chrono::milliseconds) {
    return {};
}

bool set_aside_a_silent_session_bus(std::chrono::milliseconds) {
    return false;
}

#endif

} // namespace vxh
