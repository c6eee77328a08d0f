#pragma once
// Modal message box: title, message, icon (a built-in name or a picture path),
// icon size and up to two option buttons. UI thread only: called elsewhere they
// throw std::logic_error (other threads go through ui::ask / ui::post).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vxh::gui {

struct MessageBoxSpec {
    std::string title;
    std::string message;
    // "check", "cancel", "info", "question", "warning", or the path of a picture
    // file; a path that names no picture makes the box fail to build (throws).
    std::string icon;
    int icon_size = 80;
    std::vector<std::string> options; // one or two button texts
};

// Shows the box and waits (the event loop keeps running); the pressed option's
// text, or nullopt when the box was closed by its own close control.
std::optional<std::string> ask_message_box(const MessageBoxSpec& spec);

// Shows the box and returns at once; the box stays until the user closes it.
void show_message_box(const MessageBoxSpec& spec);

// Test seam: while set, no box is built or shown (the icon is not loaded either);
// the responder sees each box and gives the answer that ask_message_box returns.
// Pass nullptr to go back to real boxes.
using MessageBoxResponder = std::function<std::optional<std::string>(const MessageBoxSpec&)>;
void set_message_box_responder(MessageBoxResponder responder);

} // namespace vxh::gui
