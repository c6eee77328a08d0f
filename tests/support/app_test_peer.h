#pragma once
// The main window as the tests drive it: App with its private flow helpers opened up. A test makes
// an AppTestPeer where the program makes an App; the window itself is the same.

#include "app/app.h"

namespace vxh::test {

class AppTestPeer : public app::App {
public:
    using App::App;

    using App::connect_command;
    using App::destroy_Cancel_btn;
    using App::destroy_Pause_btn;
    using App::destroy_window;
    using App::kProgressSteps;
    using App::let_answered_box_vanish;
    using App::life;
    using App::new_Cancel_btn;
    using App::new_Pause_btn;
    using App::post_to_ui;
    using App::progress_callback;
    using App::progress_indeterminate;
    using App::progress_set;
    using App::progress_value;
    using App::run_on_ui;
    using App::run_on_ui_and_wait;
    using App::show_Cancel_btn;
    using App::show_Pause_btn;
    using App::show_progress_area;
    using App::start_game_download;
    using App::start_worker;
    using App::timing;
};

} // namespace vxh::test
