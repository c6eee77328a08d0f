#include "platform/gui/taskbar_progress.h"

#include "support/child_process.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/silent_bus.h"
#include "support/temp_dir.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

using vxh::gui::TaskbarProgress;

// Collects the launcher-entry signals seen on a bus.
class SignalLog : public QObject {
    Q_OBJECT
public:
    struct Update {
        QString path;
        QString app_uri;
        QVariantMap properties;
    };
    std::vector<Update> updates;

public slots:
    void onUpdate(const QDBusMessage& message) {
        Update u;
        u.path = message.path();
        const auto args = message.arguments();
        if (args.size() == 2) {
            u.app_uri = args[0].toString();
            u.properties = qdbus_cast<QVariantMap>(args[1]);
        }
        updates.push_back(u);
    }
};

namespace {

class Taskbar : public ::testing::Test {
protected:
    void SetUp() override { vxh::test::qt_app(); }
    void TearDown() override { TaskbarProgress::set_observer(nullptr); }
};

TEST_F(Taskbar, ObserverSeesEachChangeWithClampedPercent) {
    std::vector<std::pair<std::string, int>> seen;
    TaskbarProgress::set_observer([&](const std::string& state, int percent) { seen.emplace_back(state, percent); });

    TaskbarProgress progress("unix:path=/nonexistent/vxh-test-bus");
    progress.init();
    progress.setState("normal");
    progress.setProgress(99);
    progress.setProgress(140);
    progress.setProgress(-3);
    progress.setState("warning");
    progress.setState("error");
    progress.setState("done");

    const std::vector<std::pair<std::string, int>> expected{
        {"normal", 0}, {"normal", 99}, {"normal", 100}, {"normal", 0}, {"warning", 0}, {"error", 0}, {"done", 0},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(progress.state(), "done");
    EXPECT_EQ(progress.progress(), 0);
}

TEST_F(Taskbar, AnUnknownStateIsRefusedAndChangesNothing) {
    TaskbarProgress progress("unix:path=/nonexistent/vxh-test-bus");
    progress.setState("warning");
    EXPECT_THROW(progress.setState("paused"), std::invalid_argument);
    EXPECT_EQ(progress.state(), "warning");
}

TEST_F(Taskbar, WithoutASessionBusEveryCallStillWorks) {
    vxh::test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    vxh::test::ScopedEnv no_display("DISPLAY", std::nullopt);
    TaskbarProgress progress;
    progress.init();
    progress.setState("normal");
    progress.setProgress(50);
    progress.setState("done");
    EXPECT_EQ(progress.progress(), 50);
}

// A bus of our own, ended with the test.
class PrivateBus : public Taskbar {
protected:
    void SetUp() override {
        Taskbar::SetUp();
        if (!std::filesystem::exists("/usr/bin/dbus-daemon")) {
            GTEST_SKIP() << "dbus-daemon is not installed";
        }
        daemon_ = std::make_unique<vxh::test::ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--print-address=1", "--address=" + listen_address()});
        if (!daemon_->wait_for_stdout("\n", std::chrono::seconds(10))) {
            GTEST_SKIP() << "dbus-daemon did not start: " << daemon_->err();
        }
        address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
        listener_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(address_), "taskbar-test-listener"));
        ASSERT_TRUE(listener_->isConnected());
        ASSERT_TRUE(listener_->connect(QString(), QString(), TaskbarProgress::kInterface, TaskbarProgress::kSignal,
                                       &log_, SLOT(onUpdate(QDBusMessage))));
    }

    // The socket goes into a folder of the test's: the session default leaves one in /tmp per run.
    virtual std::string listen_address() const { return "unix:dir=" + bus_dir_.path().string(); }

    void TearDown() override {
        listener_.reset();
        QDBusConnection::disconnectFromBus("taskbar-test-listener");
        Taskbar::TearDown();
    }

    bool receive(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (log_.updates.size() < count && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return log_.updates.size() >= count;
    }

    vxh::test::TempDir bus_dir_; // outlives the daemon
    std::unique_ptr<vxh::test::ChildProcess> daemon_;
    std::string address_;
    std::unique_ptr<QDBusConnection> listener_;
    SignalLog log_;
};

struct Sent {
    double progress;
    bool visible;
    bool urgent;
};

// One call on the progress object: a state name, or a percentage when state is null.
struct Call {
    const char* state;
    int percent;
};

struct SignalCase {
    const char* name;
    std::vector<Call> calls; // after init
    std::vector<Sent> sent;  // init's signal first
};
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class LauncherEntrySignal : public PrivateBus, public ::testing::WithParamInterface<SignalCase> {};

// The window reports about ten times a second while a download runs, mostly the same percentage;
// only what the dock shows differently is sent, and an idle window shows no bar.
TEST_P(LauncherEntrySignal, SentOnlyWhenWhatTheDockShowsChanges) {
    const SignalCase& c = GetParam();
    TaskbarProgress progress(address_);
    progress.init();
    for (const Call& call : c.calls) {
        if (call.state != nullptr) {
            progress.setState(call.state);
        } else {
            progress.setProgress(call.percent);
        }
    }
    // Signals from one sender arrive in order: once the last expected one is in, a wait for
    // stragglers shows whether any further one was sent.
    ASSERT_TRUE(receive(c.sent.size())) << log_.updates.size();
    receive(c.sent.size() + 1, std::chrono::milliseconds(300));

    ASSERT_EQ(log_.updates.size(), c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& u = log_.updates[i];
        EXPECT_EQ(u.path, TaskbarProgress::kObjectPath);
        EXPECT_EQ(u.app_uri, TaskbarProgress::kAppUri);
        EXPECT_DOUBLE_EQ(u.properties.value("progress").toDouble(), c.sent[i].progress);
        EXPECT_EQ(u.properties.value("progress-visible").toBool(), c.sent[i].visible);
        EXPECT_EQ(u.properties.value("urgent").toBool(), c.sent[i].urgent);
        EXPECT_EQ(u.properties.value("progress").metaType().id(), QMetaType::Double);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherEntrySignal,
                         ::testing::Values(
                             // The window is built: the state "normal" with nothing downloading.
                             SignalCase{"IdleWindowShowsNoBar", {{"normal", 0}}, {{0.0, false, false}}},
                             // A download: started at 0, reports that repeat, a pause (the dock has no picture for
                             // it), a failure, then a completed one.
                             SignalCase{"ADownloadFromStartToEnd",
                                        {{"normal", 0},
                                         {nullptr, 0},
                                         {"normal", 0},
                                         {nullptr, 0},
                                         {nullptr, 42},
                                         {nullptr, 42},
                                         {"warning", 0},
                                         {"normal", 0},
                                         {nullptr, 42},
                                         {"error", 0},
                                         {"error", 0},
                                         {nullptr, 0},
                                         {"normal", 0},
                                         {nullptr, 100},
                                         {"done", 0},
                                         {"done", 0}},
                                        {{0.0, false, false},
                                         {0.0, true, false},
                                         {0.42, true, false},
                                         {0.42, true, true},
                                         {0.0, true, true},
                                         {0.0, true, false},
                                         {1.0, true, false},
                                         {1.0, false, false}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the progress object is told where the bus is.
enum class Told { named_to_it, by_the_environment, by_the_runtime_folder };

struct BusNaming {
    const char* name;
    std::string listen; // dbus-daemon's --address; "<dir>" stands for the test's folder
    Told told;
    std::string before; // entries that the address list names before the bus's
};
void PrintTo(const BusNaming& c, std::ostream* os) {
    *os << c.name;
}

class FoundBus : public PrivateBus, public ::testing::WithParamInterface<BusNaming> {
protected:
    std::string listen_address() const override {
        std::string address = GetParam().listen;
        if (const auto at = address.find("<dir>"); at != std::string::npos) {
            address.replace(at, 5, bus_dir_.path().string());
        }
        return address;
    }
};

// The handshake is checked on the socket the bus's address names, however the address is given.
TEST_P(FoundBus, GetsTheSignals) {
    const BusNaming& c = GetParam();
    const std::string address = c.before + address_;
    vxh::test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", c.told == Told::by_the_environment
                                                                 ? std::optional<std::string>(address)
                                                                 : std::nullopt);
    vxh::test::ScopedEnv runtime("XDG_RUNTIME_DIR", bus_dir_.path().string());
    TaskbarProgress progress(c.told == Told::named_to_it ? address : std::string());
    progress.init();
    progress.setState("normal");
    progress.setProgress(40);
    ASSERT_TRUE(receive(2)) << log_.updates.size();
    EXPECT_DOUBLE_EQ(log_.updates[1].properties.value("progress").toDouble(), 0.40);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FoundBus,
    ::testing::Values(BusNaming{"NamedToTheObject", "unix:dir=<dir>", Told::named_to_it, ""},
                      BusNaming{"SessionBusInTheEnvironment", "unix:dir=<dir>", Told::by_the_environment, ""},
                      BusNaming{"AbstractSocket", "unix:abstract=vxh-taskbar-test-" + std::to_string(::getpid()),
                                Told::by_the_environment, ""},
                      // libdbus goes on to the next entry when nothing listens at one.
                      BusNaming{"AfterAnEntryWhereNobodyListens", "unix:dir=<dir>", Told::by_the_environment,
                                "unix:path=/nonexistent/vxh-test-bus;"},
                      BusNaming{"SessionBusInTheRuntimeFolder", "unix:path=<dir>/bus", Told::by_the_runtime_folder,
                                ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivateBus, NothingIsSentBeforeInit) {
    TaskbarProgress progress(address_);
    progress.setProgress(10);
    progress.setState("normal");
    progress.init(); // the one signal: the current state
    ASSERT_TRUE(receive(1));
    receive(2, std::chrono::milliseconds(300));
    ASSERT_EQ(log_.updates.size(), 1u);
    EXPECT_DOUBLE_EQ(log_.updates[0].properties.value("progress").toDouble(), 0.10);
    EXPECT_TRUE(log_.updates[0].properties.value("progress-visible").toBool());
}

// Connecting to a bus waits for its handshake; a bus that never answers it must not hold the window
// that makes the progress object (nor end the launcher), however the bus is found.
TEST_F(Taskbar, ABusThatNeverAnswersHoldsNoCall) {
    using SilentFrom = vxh::test::SilentBus::SilentFrom;
    const struct {
        const char* name;
        bool named;    // named to the object; else the session bus
        bool from_env; // the session bus named by DBUS_SESSION_BUS_ADDRESS; else the runtime folder's "bus"
        SilentFrom from;
    } cases[] = {
        {"named_to_the_object", true, false, SilentFrom::the_start},
        {"session_bus_from_the_environment", false, true, SilentFrom::the_start},
        {"session_bus_in_the_runtime_folder", false, false, SilentFrom::the_start},
        {"silent_from_the_hello", true, false, SilentFrom::the_hello},
        {"unknown_answer_then_silent", true, false, SilentFrom::an_unknown_answer},
        {"another_way_offered_then_silent", true, false, SilentFrom::another_way_offered},
        {"unix_fd_question_unanswered", true, false, SilentFrom::the_unix_fd_question},
        {"signal_for_the_hello", true, false, SilentFrom::a_signal_for_the_hello},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vxh::test::TempDir dir;
        vxh::test::SilentBus bus((dir.path() / "bus").string(), vxh::test::SilentBus::Kind::file, c.from);
        vxh::test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS",
                                     c.from_env ? std::optional<std::string>(bus.address()) : std::nullopt);
        vxh::test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
        const auto begun = std::chrono::steady_clock::now();
        auto calls = std::async(std::launch::async, [&] {
            TaskbarProgress progress(c.named ? bus.address() : std::string(), std::chrono::milliseconds(300));
            progress.init();
            progress.setState("normal");
            progress.setProgress(40);
            return progress.progress();
        });
        const bool ended = calls.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        bus.stop(); // ends a call still waiting, so that the test can
        EXPECT_TRUE(ended) << "still waiting for the bus after " << waited << " s";
        EXPECT_EQ(calls.get(), 40);
    }
}

} // namespace

#include "taskbar_progress_test.moc"
