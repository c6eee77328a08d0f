#pragma once
// Progress shown on the program's taskbar entry: the Unity launcher-entry D-Bus
// signal that KDE, Dash-to-Dock and others read, for the desktop entry
// "vxh-launcher.desktop". Without a taskbar or a session bus (Windows, where a port
// would put ITaskbarList3 here) every call still records the state and does
// nothing else.
//
// A bar shows only once a percentage has been given (a download has begun): a
// window that is merely in the state "normal" has nothing to show. Only what the
// taskbar shows differently is sent, not every call.
//
// init() connects only to a bus that went through the handshake within a bound
// (platform/session_bus): libdbus waits for it without end, here on the window's thread.

#include "platform/session_bus.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vxh::gui {

enum class TaskbarState { normal, warning, error, done, noprogress };

// "normal", "warning", "error", "done" or "noprogress".
const char* taskbar_state_text(TaskbarState state);
// The state a text names; nothing for any other text.
std::optional<TaskbarState> taskbar_state_of(std::string_view text);

class TaskbarProgress {
public:
    // dbus_address: empty for the session bus; tests name a private bus. answer_limit: how long
    // init() waits for the bus's handshake.
    explicit TaskbarProgress(std::string dbus_address = {}, std::chrono::milliseconds answer_limit = kBusAnswerLimit);
    ~TaskbarProgress();
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;

    void init();
    // "normal", "warning" (paused), "error", "done" (finished: progress hidden)
    // and "noprogress" (hidden); any other name throws std::invalid_argument.
    void setState(const std::string& state);
    void setState(TaskbarState state);
    // 0..100; values outside are clamped.
    void setProgress(int percent);

    std::string state() const { return taskbar_state_text(state_); }
    int progress() const { return progress_; }

    // Test seam: sees every call (state, percent) after it is applied.
    using Observer = std::function<void(const std::string& state, int percent)>;
    static void set_observer(Observer observer);

    // What the Linux signal carries.
    static constexpr const char* kObjectPath = "/com/vexhollow/launcher";
    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
    static constexpr const char* kSignal = "Update";
    static constexpr const char* kAppUri = "application://vxh-launcher.desktop";

private:
    void changed();
    void publish();
    bool bar_visible() const;
    TaskbarState state_ = TaskbarState::noprogress;
    int progress_ = 0;
    bool progress_given_ = false;
    bool initialised_ = false;
    // What the taskbar was last sent; nothing is sent again while it stays the same.
    std::optional<std::string> last_sent_;
    std::string dbus_address_;
    std::chrono::milliseconds answer_limit_;
    std::string connection_name_; // of our connection to the bus; empty: no bus to send to
};

} // namespace vxh::gui
