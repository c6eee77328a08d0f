/*
 * Keeps a taskbar state and percentage. Once init() has connected to a bus that answered its
 * handshake, it sends them as a launcher-entry signal on a connection named for this object. Every
 * setState or setProgress records the value, then changed() publishes it and notifies the
 * process-wide observer. publish() sends only when the visible bar, percentage or urgency differs
 * from what was last sent. It does nothing before init or without a bus.
 */
#include "platform/gui/taskbar_progress.h"

#include "platform/named_values.h"
#include "platform/session_bus.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantMap>

namespace vxh::gui {

namespace {

std::mutex observer_mutex; // guards observer
TaskbarProgress::Observer observer;

// One table serves both directions, from state to text and from text to state.
constexpr Named<TaskbarState> kStateTexts[] = {
    {TaskbarState::normal, "normal"}, {TaskbarState::warning, "warning"},       {TaskbarState::error, "error"},
    {TaskbarState::done, "done"},     {TaskbarState::noprogress, "noprogress"},
};

// Only these states show a bar; done and noprogress hide it.
bool progress_visible(TaskbarState state) {
    return state == TaskbarState::normal || state == TaskbarState::warning || state == TaskbarState::error;
}

} // namespace

const char* taskbar_state_text(TaskbarState state) {
    return text_of(kStateTexts, state);
}

std::optional<TaskbarState> taskbar_state_of(std::string_view text) {
    return value_named(kStateTexts, text);
}

TaskbarProgress::TaskbarProgress(std::string dbus_address, std::chrono::milliseconds answer_limit)
    : dbus_address_(std::move(dbus_address)), answer_limit_(answer_limit) {}

TaskbarProgress::~TaskbarProgress() {
    if (!connection_name_.empty()) {
        QDBusConnection::disconnectFromBus(QString::fromStdString(connection_name_));
    }
}

void TaskbarProgress::init() {
    // init runs only once; a later call does nothing, even when the bus check failed.
    if (initialised_) {
        return;
    }
    initialised_ = true;
    // Qt is handed only a bus that answered the handshake: its own wait for it has no end.
    const BusCheck bus = check_bus(dbus_address_.empty() ? session_bus_address() : dbus_address_, answer_limit_);
    if (bus.answer == BusAnswer::answered) {
        // The shared counter gives each object its own connection name, so the destructor
        // disconnects only this object's connection.
        static std::atomic<int> next{0};
        connection_name_ = "vxh-taskbar-" + std::to_string(next++);
        QDBusConnection::connectToBus(QString::fromStdString(bus.entry), QString::fromStdString(connection_name_));
    } else if (bus.answer != BusAnswer::none) {
        spdlog::warn("The bus at {} {}: the taskbar shows no progress", bus.entry,
                     bus.answer == BusAnswer::silent ? "did not answer in time"
                                                     : "cannot be checked before connecting");
    }
    // Sends whatever state and progress were set before init.
    publish();
}

void TaskbarProgress::setState(const std::string& state) {
    const std::optional<TaskbarState> known = taskbar_state_of(state);
    if (!known) {
        throw std::invalid_argument("Unknown taskbar progress state: " + state);
    }
    setState(*known);
}

void TaskbarProgress::setState(TaskbarState state) {
    state_ = state;
    changed();
}

void TaskbarProgress::setProgress(int percent) {
    // Example: 150 is stored as 100, and -5 as 0.
    progress_ = std::clamp(percent, 0, 100);
    progress_given_ = true;
    changed();
}

bool TaskbarProgress::bar_visible() const {
    return progress_given_ && progress_visible(state_);
}

void TaskbarProgress::set_observer(Observer new_observer) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(new_observer);
}

void TaskbarProgress::changed() {
    publish();
    Observer watch;
    {
        std::lock_guard lock(observer_mutex);
        // Copied under the lock and called outside it, so the observer may replace itself.
        watch = observer;
    }
    if (watch) {
        watch(taskbar_state_text(state_), progress_);
    }
}

void TaskbarProgress::publish() {
    if (!initialised_ || connection_name_.empty()) {
        return;
    }
    const QDBusConnection bus(QString::fromStdString(connection_name_));
    if (!bus.isConnected()) {
        return; // no desktop session: nobody to show it
    }
    // The launcher entry has no picture for a pause: "warning" looks like "normal" there.
    const bool visible = bar_visible();
    const bool urgent = visible && state_ == TaskbarState::error;
    // The key for what the taskbar shows: 42% in error gives "42 urgent", and a hidden bar gives
    // "none".
    const std::string shown = visible ? std::to_string(progress_) + (urgent ? " urgent" : "") : "none";
    if (last_sent_ == shown) {
        return;
    }
    last_sent_ = shown;
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kInterface, kSignal);
    QVariantMap properties;
    // The signal carries a fraction, so 42 becomes 0.42.
    properties.insert("progress", progress_ / 100.0);
    properties.insert("progress-visible", visible);
    properties.insert("urgent", urgent);
    signal << QString(kAppUri) << properties;
    bus.send(signal);
}

} // namespace vxh::gui
