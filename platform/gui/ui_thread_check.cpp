/*
 * Throws std::logic_error when no application object exists yet, or when the calling thread is not
 * the one that application object belongs to.
 */
#include "platform/gui/ui_thread_check.h"

#include <QCoreApplication>
#include <QThread>

#include <stdexcept>
#include <string>

namespace vxh::gui {

void require_ui_thread(const char* what, const char* done) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        throw std::logic_error(std::string(what) + " can only be " + done +
                               " on the UI thread of a running application.");
    }
}

} // namespace vxh::gui
