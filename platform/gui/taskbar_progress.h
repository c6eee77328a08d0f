#pragma once
// Progress shown on the program's taskbar entry. Windows: ITaskbarList3.
// Linux: the Unity launcher-entry D-Bus signal that KDE, Dock-to-Dock and others read.

#include <functional>
#include <string>

namespace vxh::gui {

class TaskbarProgress {
public:
    TaskbarProgress();
    ~TaskbarProgress();
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;

    void init();
    // "normal", "warning", "error", "done" (and "noprogress" to hide it).
    void setState(const std::string& state);
    // 0..100
    void setProgress(int percent);

    std::string state() const { return state_; }
    int progress() const { return progress_; }

    // Test seam: sees every change (state, percent) after it is applied.
    using Observer = std::function<void(const std::string& state, int percent)>;
    static void set_observer(Observer observer);

private:
    void publish();
    std::string state_ = "noprogress";
    int progress_ = 0;
    bool initialised_ = false;
};

} // namespace vxh::gui
