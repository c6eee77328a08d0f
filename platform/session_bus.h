#pragma once
// Whether a D-Bus bus answers, checked before anything connects to it. Connecting goes through a
// handshake (the authentication, then a Hello call) on the thread that asked: for the taskbar
// progress and for Qt's own accessibility bridge that is the UI thread. libdbus waits for the
// authentication without end, and for the Hello 25 s, after which Qt 6.4 drops a connection it made
// to a named address in a way that makes libdbus end the process. So a bus that takes connections
// but never answers (a stopped daemon) would hold the launcher's windows for ever, or end it.
//
// Only local sockets ("unix:path=", "unix:abstract=") can be checked; that is what session buses
// use. Outside Linux and the BSDs there is no D-Bus here: every check finds no bus.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vxh {

inline constexpr std::chrono::milliseconds kBusAnswerLimit{2000};

// The address libdbus refuses at once, without looking for another bus.
inline constexpr const char* kNoBusAddress = "disabled:";

enum class BusAnswer {
    answered,  // the bus answered the handshake in time: `entry` is the address to connect to
    silent,    // a bus took the connection (or could not take one) and did not answer in time
    unchecked, // the address is of a kind that cannot be checked here (tcp, launchd, ...)
    none,      // no address, kNoBusAddress, or nothing listens at any entry
};

struct BusCheck {
    BusAnswer answer = BusAnswer::none;
    std::string entry;
};

// A field of a D-Bus message's header: its code, its one-letter type ('o' a path, 's' a text), its text.
struct BusHeaderField {
    char code;
    char type;
    std::string text;
};

// A D-Bus message without a body, little-endian: type 1 a call, 2 a reply, 4 a signal. What the
// check sends, and what a stand-in bus answers.
std::string bus_message(char type, std::uint32_t serial, const std::vector<BusHeaderField>& fields);

// The session bus's address as libdbus finds it: DBUS_SESSION_BUS_ADDRESS, else the runtime
// folder's "bus" socket when it is ours. Empty when neither names one: libdbus would then start a
// bus of its own, which no taskbar listens to.
std::string session_bus_address();

// Follows an address list ("a;b") the way libdbus does, past entries where nothing listens, to the
// bus it would connect to, and goes through that bus's handshake within limit.
BusCheck check_bus(const std::string& addresses, std::chrono::milliseconds limit);

// Before anything connects to the session bus: when it stays silent for limit, this process (and
// the programs it starts) go on as if there were none (DBUS_SESSION_BUS_ADDRESS becomes
// kNoBusAddress), with a warning in the log. True when it did so.
bool set_aside_a_silent_session_bus(std::chrono::milliseconds limit = kBusAnswerLimit);

} // namespace vxh
