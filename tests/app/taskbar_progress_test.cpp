#include "platform/gui/taskbar_progress.h"

#include "support/child_process.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <filesystem>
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
            "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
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

    void TearDown() override {
        listener_.reset();
        QDBusConnection::disconnectFromBus("taskbar-test-listener");
        Taskbar::TearDown();
    }

    bool receive(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log_.updates.size() < count && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return log_.updates.size() >= count;
    }

    std::unique_ptr<vxh::test::ChildProcess> daemon_;
    std::string address_;
    std::unique_ptr<QDBusConnection> listener_;
    SignalLog log_;
};

TEST_F(PrivateBus, EachChangeSendsTheLauncherEntrySignal) {
    TaskbarProgress progress(address_);
    progress.setProgress(10); // before init: nothing is sent
    progress.init();          // 1: the current state
    progress.setState("normal");
    progress.setProgress(42);
    progress.setState("warning");
    progress.setState("error");
    progress.setState("done"); // 6
    ASSERT_TRUE(receive(6)) << log_.updates.size();

    struct Expected {
        double progress;
        bool visible;
        bool urgent;
    };
    const Expected expected[] = {
        {0.10, false, false}, {0.10, true, false}, {0.42, true, false},
        {0.42, true, false},  {0.42, true, true},  {0.42, false, false},
    };
    ASSERT_EQ(log_.updates.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto& u = log_.updates[i];
        EXPECT_EQ(u.path, TaskbarProgress::kObjectPath);
        EXPECT_EQ(u.app_uri, TaskbarProgress::kAppUri);
        EXPECT_DOUBLE_EQ(u.properties.value("progress").toDouble(), expected[i].progress);
        EXPECT_EQ(u.properties.value("progress-visible").toBool(), expected[i].visible);
        EXPECT_EQ(u.properties.value("urgent").toBool(), expected[i].urgent);
        EXPECT_EQ(u.properties.value("progress").metaType().id(), QMetaType::Double);
    }
}

} // namespace

#include "taskbar_progress_test.moc"
