/*
 * Tests check_bus and set_aside_a_silent_session_bus. check_bus follows a D-Bus address list to
 * the entry libdbus would connect to and reports whether a bus there answers.
 * set_aside_a_silent_session_bus replaces DBUS_SESSION_BUS_ADDRESS with vxh::kNoBusAddress when
 * the session bus is silent. SilentBus fakes sockets that accept a connection and then stop
 * answering at a chosen step of the handshake. A real dbus-daemon, started only where it is
 * installed, supplies the answering case. ScopedEnv sets the variables each case reads, and the
 * variable is read back after each call.
 */
#include "platform/session_bus.h"

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/silent_bus.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vxh::BusAnswer;
using vxh::test::ScopedEnv;
using vxh::test::SilentBus;

// A short answer limit keeps the many silent-bus cases quick; each silent case waits out this
// limit.
constexpr auto kLimit = 300ms;

class SessionBus : public ::testing::Test {
protected:
    // A real bus listening at listen (dbus-daemon's --address); its address, or nothing.
    std::optional<std::string> start_daemon(const std::string& listen) {
        // With no daemon binary the caller gets nothing and turns that into GTEST_SKIP.
        if (!std::filesystem::exists("/usr/bin/dbus-daemon")) {
            return std::nullopt;
        }
        // --print-address=1 writes the bound address, newline-terminated, to standard output.
        // --nofork keeps the daemon as this child, so daemon_ is the process that serves the bus.
        daemon_ = std::make_unique<vxh::test::ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--print-address=1", "--address=" + listen});
        if (!daemon_->wait_for_stdout("\n", std::chrono::seconds(10))) {
            return std::nullopt;
        }
        // Only the first line is the address; anything after the newline is dropped.
        return daemon_->out().substr(0, daemon_->out().find('\n'));
    }

    // Members are destroyed in reverse order, so daemon_ goes before the folder holding its
    // socket.
    vxh::test::TempDir dir_;
    std::unique_ptr<vxh::test::ChildProcess> daemon_;
};

// A bus is followed the way libdbus follows it, to the socket it would wait on.
TEST_F(SessionBus, ACheckFindsWhatLibdbusWouldConnectTo) {
    // The process id keeps the abstract socket name distinct between test processes running at the
    // same time.
    const std::string abstract_name = "vxh-session-bus-test-" + std::to_string(::getpid());
    SilentBus silent(dir_.str("bus"));
    SilentBus silent_abstract(abstract_name, SilentBus::Kind::abstract);
    SilentBus silent_with_space(dir_.str("a bus"));
    SilentBus silent_from_the_hello(dir_.str("hello"), SilentBus::Kind::file, SilentBus::SilentFrom::the_hello);
    using SilentFrom = SilentBus::SilentFrom;
    SilentBus unknown_answer(dir_.str("unknown"), SilentBus::Kind::file, SilentFrom::an_unknown_answer);
    SilentBus another_way(dir_.str("another"), SilentBus::Kind::file, SilentFrom::another_way_offered);
    SilentBus unix_fd_question(dir_.str("fd"), SilentBus::Kind::file, SilentFrom::the_unix_fd_question);
    SilentBus signal_for_the_hello(dir_.str("signal"), SilentBus::Kind::file, SilentFrom::a_signal_for_the_hello);
    SilentBus refusing(dir_.str("refusing"), SilentBus::Kind::file, SilentFrom::never_refusing_only);
    // This path is never created, so nothing listens at this address.
    const std::string nobody = "unix:path=" + dir_.str("nobody");
    const struct {
        const char* name;
        // A semicolon-separated libdbus address list; each entry is tried in turn, as the
        // nobody-listens cases show.
        std::string addresses;
        BusAnswer answer;
        // The entry the check settled on, returned exactly as written (the ",guid=0123" suffix is
        // kept), or empty when no entry has a listener. In escaped_name, "%20" must be decoded to
        // reach the socket named "a bus".
        std::string entry;
    } cases[] = {
        {"silent_socket_file", silent.address() + ",guid=0123", BusAnswer::silent, silent.address() + ",guid=0123"},
        {"silent_abstract_socket", silent_abstract.address(), BusAnswer::silent, silent_abstract.address()},
        {"silent_from_the_hello", silent_from_the_hello.address(), BusAnswer::silent, silent_from_the_hello.address()},
        // Answers after which libdbus waits for the bus again, without end (or 25 s for the Hello's
        // reply, after which the process ends): only the whole handshake shows a bus at work.
        {"unknown_answer_then_silent", unknown_answer.address(), BusAnswer::silent, unknown_answer.address()},
        {"another_way_offered_then_silent", another_way.address(), BusAnswer::silent, another_way.address()},
        {"unix_fd_question_unanswered", unix_fd_question.address(), BusAnswer::silent, unix_fd_question.address()},
        {"signal_for_the_hello", signal_for_the_hello.address(), BusAnswer::silent, signal_for_the_hello.address()},
        // libdbus gives up at once on a bus that refuses it and offers no other way.
        {"refusing_with_no_other_way", refusing.address(), BusAnswer::answered, refusing.address()},
        {"escaped_name", "unix:path=" + dir_.str("a%20bus"), BusAnswer::silent, "unix:path=" + dir_.str("a%20bus")},
        {"silent_after_an_entry_where_nobody_listens", nobody + ";" + silent.address(), BusAnswer::silent,
         silent.address()},
        {"nobody_listens", nobody, BusAnswer::none, ""},
        {"no_address", "", BusAnswer::none, ""},
        {"set_aside", vxh::kNoBusAddress, BusAnswer::none, ""},
        {"tcp", "tcp:host=127.0.0.1,port=1", BusAnswer::unchecked, "tcp:host=127.0.0.1,port=1"},
        {"tcp_after_an_entry_where_nobody_listens", nobody + ";tcp:host=127.0.0.1,port=1", BusAnswer::unchecked,
         "tcp:host=127.0.0.1,port=1"},
    };
    // The fakes are shared by all cases, and every check gets the same kLimit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vxh::BusCheck found = vxh::check_bus(c.addresses, kLimit);
        EXPECT_EQ(found.answer, c.answer);
        EXPECT_EQ(found.entry, c.entry);
    }
}

TEST_F(SessionBus, ABusAtWorkAnswers) {
    // With unix:dir= the daemon chooses the socket name itself, so only its printed address is
    // known, and that exact text must come back as the entry.
    const std::optional<std::string> address = start_daemon("unix:dir=" + dir_.str());
    if (!address) {
        GTEST_SKIP() << "dbus-daemon cannot be started";
    }
    const vxh::BusCheck found = vxh::check_bus(*address, vxh::kBusAnswerLimit);
    EXPECT_EQ(found.answer, BusAnswer::answered);
    EXPECT_EQ(found.entry, *address);
}

// Before Qt starts, a silent session bus is set aside for the whole process; any other is left to Qt.
TEST_F(SessionBus, OnlyASilentSessionBusIsSetAside) {
    const std::filesystem::path runtime = dir_.path() / "run time"; // escaped in the address made from it
    std::filesystem::create_directories(runtime);
    const struct {
        const char* name;
        std::optional<std::string> named;  // DBUS_SESSION_BUS_ADDRESS; "<silent>" for the silent bus's
        bool silent_in_the_runtime_folder; // else the runtime folder has no "bus"
        // When true, the variable must afterwards hold vxh::kNoBusAddress; otherwise it must be
        // left as named, which includes still being unset.
        bool set_aside;
    } cases[] = {
        {"silent_bus_named", "<silent>", false, true},
        {"silent_bus_in_the_runtime_folder", std::nullopt, true, true},
        {"no_bus", std::nullopt, false, false},
        {"nobody_listens", "unix:path=" + dir_.str("nobody"), false, false},
        {"tcp", "tcp:host=127.0.0.1,port=1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SilentBus> silent;
        // A fresh fake per case, either at the runtime folder's "bus" socket or at a path no
        // lookup would reach.
        silent.emplace((c.silent_in_the_runtime_folder ? runtime / "bus" : dir_.path() / "silent").string());
        const std::optional<std::string> named =
            c.named == "<silent>" ? std::optional<std::string>(silent->address()) : c.named;
        // named may be nullopt, and for those cases the check below expects the variable to be
        // absent afterwards.
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", named);
        ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_EQ(vxh::set_aside_a_silent_session_bus(kLimit), c.set_aside);
        const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_EQ(now != nullptr ? std::optional<std::string>(now) : std::nullopt,
                  c.set_aside ? std::optional<std::string>(vxh::kNoBusAddress) : named);
        // The fake is dropped and its socket files removed before the next case, because the next
        // case creates a fake at the same paths.
        silent.reset();
        std::filesystem::remove(runtime / "bus");
        std::filesystem::remove(dir_.path() / "silent");
    }
}

// The daemon's socket is made as "bus" in dir_, so it is reached both through the variable and,
// with the variable unset, through XDG_RUNTIME_DIR. Either way nothing is set aside and the
// variable is left as it was.
TEST_F(SessionBus, ASessionBusAtWorkIsLeftAlone) {
    const std::optional<std::string> address = start_daemon("unix:path=" + dir_.str("bus"));
    if (!address) {
        GTEST_SKIP() << "dbus-daemon cannot be started";
    }
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "in_the_runtime_folder");
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", named ? std::optional<std::string>(*address) : std::nullopt);
        ScopedEnv runtime_folder("XDG_RUNTIME_DIR", dir_.str());
        EXPECT_FALSE(vxh::set_aside_a_silent_session_bus(vxh::kBusAnswerLimit));
        const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_EQ(now != nullptr ? std::optional<std::string>(now) : std::nullopt,
                  named ? std::optional<std::string>(*address) : std::nullopt);
    }
}

} // namespace
