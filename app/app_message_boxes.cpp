// Every message of the main window: the error box, the question, the server's alert and the
// handler for failures raised in the window's callbacks.

#include "app/app.h"

#include "Class/system.h"
#include "app/exception_hooks.h"
#include "app/settings.h"
#include "app/ui_thread.h"
#include "platform/gui/message_box.h"

#include <QString>

namespace vxh::app {
namespace {

std::string icon_file(const char* name) {
    return IMG_ICON_PATH() + "/" + name;
}

// An alert answer that does not have the rows Information reads.
class AlertFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The last row of "status", with at least `needed` elements.
const json& last_alert_row(const json& alert, std::size_t needed) {
    if (!alert.is_object() || !alert.contains("status")) {
        throw AlertFormatError("the alert answer has no \"status\"");
    }
    const json& rows = alert["status"];
    if (!rows.is_array() || rows.empty()) {
        throw AlertFormatError("the alert answer's \"status\" holds no rows");
    }
    const json& row = rows.back();
    if (!row.is_array() || row.size() < needed) {
        throw AlertFormatError("the last alert row is too short");
    }
    return row;
}

} // namespace

void App::Error(const std::string& text) {
    gui::MessageBoxSpec spec{"Error ! ", text, icon_file("warring.png"), 80, {"Okay !"}};
    if (ui::on_ui_thread()) {
        gui::show_message_box(spec);
        return;
    }
    post_to_ui([spec = std::move(spec)] { gui::show_message_box(spec); });
}

std::optional<std::string> App::ask_question(const std::string& title, const std::string& text) {
    const gui::MessageBoxSpec spec{title, text, icon_file("info_pop.png"), 80, {"Yes", "Cancel"}};
    if (ui::on_ui_thread()) {
        return gui::ask_message_box(spec);
    }
    if (life()->closing()) {
        return std::nullopt;
    }
    // Asked on the UI thread while this worker waits; a window going away meanwhile answers nothing.
    return ui::ask([&spec, life = life()]() -> std::optional<std::string> {
        if (life->closing()) {
            return std::nullopt;
        }
        return gui::ask_message_box(spec);
    });
}

void App::Information() {
    require_ui_thread();
    SystemManager system;
    // Three separate queries, as many answers; each read takes the last row of its own answer.
    const json kind_value = last_alert_row(system.get_alert(), 2)[1];
    if (!kind_value.is_string()) {
        throw AlertFormatError("the alert's kind is not a text");
    }
    const std::string kind = QString::fromStdString(kind_value.get<std::string>()).toLower().toStdString();
    const std::string title = value_text(last_alert_row(system.get_alert(), 3)[2]);
    const std::string message = value_text(last_alert_row(system.get_alert(), 1).back());

    std::string icon = kind;
    if (kind == "info") {
        icon = icon_file("info_pop.png");
    } else if (kind == "warning") {
        icon = icon_file("warring.png");
    }
    gui::show_message_box({title, message, icon, 80, {"Okay !"}});
}

void App::show_error(std::exception_ptr error) {
    const ExceptionReport report = describe_exception(error);
    const std::string message =
        debug_mode() ? format_report(report) : "Exception: " + report.short_name + "\nMessage: " + report.message;
    try {
        Error(message);
    } catch (...) {
        // The box itself failed (its icon is gone): the log line below still tells the story.
        handle_unhandled_exception(std::current_exception());
    }
    handle_unhandled_exception(report);
}

} // namespace vxh::app
