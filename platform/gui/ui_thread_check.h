#pragma once
// The UI-thread rule, checked: widgets and boxes belong to the thread that runs the application's
// event loop. A widget touched from another thread is a race that fails now and then; the check
// makes it fail every time.

namespace vxh::gui {

// Throws std::logic_error "<what> can only be <done> on the UI thread of a running application."
// unless the caller runs on the application's thread.
void require_ui_thread(const char* what, const char* done);

} // namespace vxh::gui
