// The main window against a local web API and a throwaway per-user data folder: construction,
// button states, labels, hidden widgets, places, pictures, message boxes, folder choice and the
// window's safety against threads that outlive it.

#include "app/app.h"

#include "Class/game_install.h"
#include "Class/system.h"
#include "app/exception_hooks.h"
#include "app/look.h"
#include "app/placement.h"
#include "app/settings.h"
#include "app/ui_thread.h"
#include "platform/api_settings.h"
#include "platform/gui/message_box.h"
#include "support/app_test_peer.h"
#include "support/log_capture.h"
#include "support/program_pictures.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

namespace vxh::test {
namespace {

// The window with its flow helpers open to the tests.
using App = vxh::test::AppTestPeer;
using json = nlohmann::ordered_json;

// A failure type of the program's own kind, for the error box's text.
namespace errors {
// The error box is expected to show this class name ("FileMissing") as the exception's type.
class FileMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
} // namespace errors

// What the local API answers; changed by the tests between requests.
struct ApiState {
    // The counters let tests check how many requests each window action made.
    std::mutex mutex; // guards every member
    int stats_status = 200;
    std::string stats_body = "[42, 7]";
    int alert_status = 200;
    std::string alert_body = R"({"status": [[1, "info", "Hello", "All servers up."]]})";
    int stats_calls = 0;
    int alert_calls = 0;
};

struct Box {
    gui::MessageBoxSpec spec;
};

// Three rounds, so events posted while earlier ones were being handled are delivered as well.
void process_events() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Runs fn on a thread of its own while the UI thread keeps handling events; fn's result.
template <class F> auto on_other_thread(F fn) {
    // fn may wait on work it queued to the UI thread (a question box, a UI call); pumping events
    // here lets that work run instead of deadlocking, and get() rethrows whatever fn threw.
    auto result = std::async(std::launch::async, std::move(fn));
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        QCoreApplication::processEvents();
    }
    return result.get();
}

class AppWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qt_app();
        app::ui::install();
        try {
            // The source tree this file lies in, when the runner did not name one.
            if (std::getenv("VXH_SOURCE_DIR") == nullptr) {
                // __FILE__ lies in tests/app, so three parent steps lead to the source tree's
                // root.
                const auto source_dir = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
                // An overwrite flag of 0 keeps a value the runner set in the meantime.
                setenv("VXH_SOURCE_DIR", source_dir.c_str(), 0);
            }
            // Any throw is stored in setup_error_, so SetUp can fail each test with its text.
            install_pictures_beside_program();
        } catch (const std::exception& e) {
            setup_error_ = e.what();
        }
    }

    void SetUp() override {
        // A failure here must fail every test (a throwing SetUpTestSuite only skips them).
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        // HOME points at the throwaway folder, which is where data_file() expects the window's
        // per-user data to be.
        home_env_.emplace("HOME", home_.str());
        server_.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        server_.server().Get("/info", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"game_version": "1.0.0", "launcher_version": "0.3.4"})", "application/json");
        });
        server_.server().Get("/alert", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(api_.mutex);
            ++api_.alert_calls;
            res.status = api_.alert_status;
            res.set_content(api_.alert_body, "application/json");
        });
        server_.server().Get("/get_global_game_stats", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(api_.mutex);
            ++api_.stats_calls;
            res.status = api_.stats_status;
            res.set_content(api_.stats_body, "application/json");
        });
        server_.start();
        // The window's API requests go to the local server started just before.
        api_env_.emplace("VXH_API_URL", server_.url("/"));

        // Each box is recorded instead of being shown, and its answer is answer_, which stays
        // nullopt (a closed box) unless a test sets it.
        gui::set_message_box_responder([this](const gui::MessageBoxSpec& spec) -> std::optional<std::string> {
            boxes_.push_back({spec});
            return answer_;
        });
        app::set_debug_mode(false);
        // Every test starts from a data file with game_status 0 and no installed game version.
        write_data(default_data());
    }

    void TearDown() override {
        // QPointer turns null for windows already deleted (closed ones), and deleting null does
        // nothing.
        for (const QPointer<App>& w : windows_) {
            delete w.data();
        }
        process_events();
        // The picker and responder lambdas capture this fixture, so they are cleared before the
        // next test builds a new one.
        App::set_folder_picker(nullptr);
        gui::set_message_box_responder(nullptr);
        app::set_debug_mode(false);
    }

    json default_data() const {
        return json{
            {"path", (home_.path() / "Games").string()}, {"game_version_now", "1.0.0"}, {"your_game_version", nullptr},
            {"launcher_version_now", "0.3.4"},           {"launcher_version", "0.3.4"}, {"game_status", 0}};
    }

    std::filesystem::path data_file() const { return home_.path() / ".LauncherVexhollow" / "Local" / "data.json"; }

    // The launch data is nested under "launch-data", the key that read_data reads back.
    void write_data(const json& launch_data) { write_file(data_file(), json{{"launch-data", launch_data}}.dump(2)); }
    void write_raw_data(const std::string& text) { write_file(data_file(), text); }
    json read_data() const { return json::parse(read_file(data_file()))["launch-data"]; }

    // Registered in windows_ so that TearDown deletes it even when the test fails halfway.
    App* make_window() {
        auto* w = new App();
        windows_.emplace_back(w);
        return w;
    }

    // Finds a child by object name; null when none carries it.
    template <class T> T* widget(App* w, const char* name) { return w->findChild<T*>(QString::fromLatin1(name)); }

    int stats_calls() {
        std::lock_guard lock(api_.mutex);
        return api_.stats_calls;
    }

    // Static, since SetUpTestSuite cannot reach a test instance; empty means the suite setup
    // worked.
    static inline std::string setup_error_;
    TempDir home_;
    std::optional<ScopedEnv> home_env_;
    std::optional<ScopedEnv> api_env_;
    TestServer server_;
    ApiState api_;
    std::vector<Box> boxes_;
    std::optional<std::string> answer_;
    std::vector<QPointer<App>> windows_;
};

TEST_F(AppWindowTest, WindowIsFixedAt950x500WithItsTitleAndIcon) {
    App* w = make_window();
    w->show();
    process_events();
    EXPECT_EQ(w->size(), QSize(950, 500));
    EXPECT_EQ(w->minimumSize(), QSize(950, 500));
    EXPECT_EQ(w->maximumSize(), QSize(950, 500));
    EXPECT_EQ(w->windowTitle(), "VXH Launcher");
    EXPECT_FALSE(w->windowIcon().isNull());
    // Minimum and maximum size are equal, so the resize request leaves the size at 950x500.
    w->resize(1200, 700);
    EXPECT_EQ(w->size(), QSize(950, 500));
}

struct StateRow {
    // Row name, the stored game_status, then the expected enabled state of Play, Download, Select
    // path, Reset and Update.
    const char* name;
    json stored;
    bool play, download, select_path, reset, update;
    bool broken; // the error box instead of the label refresh
};
// gtest then prints the row's name in failure messages instead of the struct's bytes.
void PrintTo(const StateRow& c, std::ostream* os) {
    *os << c.name;
}

class ButtonStateTest : public AppWindowTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(ButtonStateTest, StoredStatusEnablesExactlyItsButtons) {
    const StateRow& row = GetParam();
    json data = default_data();
    data["game_status"] = row.stored;
    write_data(data);

    App* w = make_window();
    process_events();

    EXPECT_EQ(w->Play_btn->isEnabled(), row.play);
    EXPECT_EQ(w->Download_btn->isEnabled(), row.download);
    EXPECT_EQ(w->Select_path->isEnabled(), row.select_path);
    EXPECT_EQ(w->ResetButton->isEnabled(), row.reset);
    EXPECT_EQ(w->Update->isEnabled(), row.update);
    // The top row still works in every state.
    EXPECT_TRUE(w->Info_btn->isEnabled());
    EXPECT_TRUE(w->PatchNote->isEnabled());

    if (row.broken) {
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].spec.title, "Error ! ");
        EXPECT_EQ(boxes_[0].spec.message, "Please delete the launcher, he's borken for you hahaha.");
        EXPECT_EQ(boxes_[0].spec.options, std::vector<std::string>{"Okay !"});
        // Only the count label filled in during construction asked for the statistics.
        EXPECT_EQ(stats_calls(), 1) << "no label refresh after the error box";
    } else {
        EXPECT_TRUE(boxes_.empty());
        EXPECT_EQ(stats_calls(), 2) << "construction's count label, then the label refresh";
    }
}

// Statuses 0, 1, 3 and 4 each enable their own buttons; 3.0 counts as 3, while 2, null, the text
// "3" and 3.5 all disable the five buttons and give the error box.
INSTANTIATE_TEST_SUITE_P(States, ButtonStateTest,
                         ::testing::Values(StateRow{"not_installed", 0, false, true, true, false, false, false},
                                           StateRow{"update_available", 1, false, false, false, true, true, false},
                                           StateRow{"installed", 3, true, false, false, true, false, false},
                                           StateRow{"reset_required", 4, false, false, false, true, false, false},
                                           StateRow{"installed_as_float", 3.0, true, false, false, true, false, false},
                                           StateRow{"two_is_no_member", 2, false, false, false, false, false, true},
                                           StateRow{"null", nullptr, false, false, false, false, false, true},
                                           StateRow{"number_as_text", "3", false, false, false, false, false, true},
                                           StateRow{"fraction", 3.5, false, false, false, false, false, true}),
                         [](const ::testing::TestParamInfo<StateRow>& info) { return std::string(info.param.name); });

TEST_F(AppWindowTest, LabelsShowPathVersionsAndCount) {
    struct Row {
        const char* name;
        // nullopt leaves the key out of the data file, unlike a JSON null.
        std::optional<json> your_game_version; // nullopt: key absent
        bool stats_fail;
        const char* version_text;
        const char* count_text;
    };
    const Row rows[] = {
        {"null_version", json(nullptr), false, "Your Game Version: Game not installed", "Download count: 42"},
        {"absent_version", std::nullopt, false, "Your Game Version: Game not installed", "Download count: 42"},
        {"empty_version", json(""), false, "Your Game Version: ", "Download count: 42"},
        {"stored_version", json("1.0.0"), false, "Your Game Version: 1.0.0", "Download count: 42"},
        {"stats_request_fails", json(nullptr), true, "Your Game Version: Game not installed", "Download count: N/A"},
    };
    // A new window is made for each row, after the row's data and API answer are in place;
    // TearDown deletes them all.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json data = default_data();
        // The key is removed first, so the absent_version row really has no such key.
        data.erase("your_game_version");
        if (row.your_game_version) {
            data["your_game_version"] = *row.your_game_version;
        }
        write_data(data);
        {
            std::lock_guard lock(api_.mutex);
            // A 500 answer from the statistics endpoint should turn the count into "N/A".
            api_.stats_status = row.stats_fail ? 500 : 200;
        }
        App* w = make_window();
        EXPECT_EQ(w->version_game->text().toStdString(), row.version_text);
        EXPECT_EQ(w->download_count->text().toStdString(), row.count_text);
        EXPECT_EQ(w->version_launcher->text().toStdString(), "Launcher Version: 0.3.4");
        EXPECT_EQ(w->txt_path->text().toStdString(), "Path: " + App::short_path((home_.path() / "Games").string()));
        EXPECT_EQ(w->InstallingText->text().toStdString(), "Installing...");
        EXPECT_EQ(w->download_status->text().toStdString(), "");
        // current_path and game_status hold the stored JSON values, the path as text and the
        // status as the number 0.
        EXPECT_EQ(w->current_path, json((home_.path() / "Games").string()));
        EXPECT_EQ(w->game_status, json(0));
        EXPECT_EQ(w->path_appdata, data_file().string());
        EXPECT_EQ(w->download_manager.load(), nullptr);
    }
}

TEST_F(AppWindowTest, FlowWidgetsAreHiddenAndTheRestShown) {
    App* w = make_window();
    w->show();
    process_events();
    // The download flow's pause and cancel buttons, progress bar and texts stay hidden until a
    // download starts.
    for (QWidget* hidden : std::initializer_list<QWidget*>{w->Pause_btn, w->Cancel_btn, w->progressbarD,
                                                           w->InstallingText, w->download_status}) {
        EXPECT_FALSE(hidden->isVisible()) << hidden->objectName().toStdString();
    }
    for (QWidget* shown : std::initializer_list<QWidget*>{
             w->Info_btn, w->PatchNote, widget<QPushButton>(w, "discord_btn"), w->Play_btn, w->Download_btn, w->Update,
             w->Select_path, w->ResetButton, w->txt_path, w->txt_credit, w->download_count, w->version_launcher,
             w->version_game, w->image_lobby, w->image_zw, widget<QLabel>(w, "logo")}) {
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(shown->isVisible()) << shown->objectName().toStdString();
    }
    // The pictures lie above every other widget.
    const QObjectList& children = w->children();
    // A later index in the parent's children list means the widget is drawn above its earlier
    // siblings.
    const auto last_widget_index = [&](QWidget* x) { return children.indexOf(x); };
    EXPECT_GT(last_widget_index(w->image_lobby), last_widget_index(w->download_status));
    EXPECT_GT(last_widget_index(w->image_zw), last_widget_index(w->image_lobby));
}

TEST_F(AppWindowTest, WidgetsSitAtTheirRelativePlaces) {
    App* w = make_window();
    w->show();
    process_events();
    // Right edge of the info button at 7.5 % of the width (anchor east).
    EXPECT_EQ(w->Info_btn->geometry().x() + w->Info_btn->width(), 71); // 0.075 * 950 = 71.25
    // The button's centre sits at 32.5; with a height of 40 its top is expected at 13.
    EXPECT_EQ(w->Info_btn->y(), 13);                                   // 0.065 * 500 = 32.5, 40 high
    // Web and chat buttons centred at 10 % and 15.5 %.
    EXPECT_EQ(w->PatchNote->x() + w->PatchNote->width() / 2, 95);
    QPushButton* chat = widget<QPushButton>(w, "discord_btn");
    EXPECT_EQ(chat->x() + chat->width() / 2, 147); // 147.25
    // Labels anchored west start at 1 % of the width.
    EXPECT_EQ(w->version_launcher->x(), 10);
    EXPECT_EQ(w->version_game->x(), 10);
    // The check is on the label's vertical centre rather than its top.
    EXPECT_EQ(w->version_launcher->y() + w->version_launcher->height() / 2, 466);
    // Play centred at (0.91, 0.73) with its fixed size.
    EXPECT_EQ(w->Play_btn->size(), QSize(140, 58));
    // The centre is 0.91 * 950 = 864.5, expected as 865, and 0.73 * 500 = 365; half the button's
    // size, 70 by 29, is taken off.
    EXPECT_EQ(w->Play_btn->pos(), QPoint(865 - 70, 365 - 29));
    // Lobby pictures centred at (0.173, 0.73) and (0.5, 0.73).
    EXPECT_EQ(w->image_lobby->size(), QSize(300, 180));
    EXPECT_EQ(w->image_lobby->x() + 150, 164); // 0.173 * 950 = 164.35
    // 0.5 * 950 = 475.
    EXPECT_EQ(w->image_zw->x() + 150, 475);
    // 0.73 * 500 = 365 again, less half the picture's 180 height.
    EXPECT_EQ(w->image_zw->y() + 90, 365);
}

TEST_F(AppWindowTest, ButtonsCarryTheirTextsIconsAndFonts) {
    App* w = make_window();
    EXPECT_EQ(w->Play_btn->text(), " PLAY");
    EXPECT_EQ(w->Play_btn->font().pixelSize(), 15);
    EXPECT_EQ(w->Play_btn->iconSize(), QSize(45, 45));
    EXPECT_EQ(w->Download_btn->text(), "Download");
    EXPECT_EQ(w->Update->text(), "Update");
    EXPECT_EQ(w->Select_path->text(), "Select path");
    EXPECT_EQ(w->ResetButton->text(), "Reset");
    EXPECT_EQ(w->ResetButton->font().pixelSize(), 12);
    EXPECT_EQ(w->Download_btn->iconSize(), QSize(15, 15));
    EXPECT_EQ(w->Info_btn->size(), QSize(40, 40));
    EXPECT_EQ(w->Info_btn->iconSize(), QSize(35, 35));
    EXPECT_EQ(w->Pause_btn->size(), QSize(20, 20));
    EXPECT_EQ(w->Pause_btn->iconSize(), QSize(10, 10));
    EXPECT_EQ(w->Cancel_btn->size(), QSize(15, 15));
    EXPECT_TRUE(w->Pause_btn->text().isEmpty());
    EXPECT_EQ(w->version_game->font().pixelSize(), 13);
    EXPECT_EQ(w->txt_credit->palette().color(QPalette::WindowText), QColor("#8a8a8a"));
    EXPECT_EQ(w->txt_path->palette().color(QPalette::WindowText), QColor("#ffffff"));
}

// The font ships beside the pictures, so the widgets that ask for Rubik get it and not the
// toolkit's fallback, on a machine that has no Rubik installed.
TEST_F(AppWindowTest, LabelsAndButtonsGetTheShippedRubikFont) {
    // load_fonts must list Rubik among the loaded families, or the checks below would test a
    // fallback.
    EXPECT_TRUE(app::load_fonts().contains("Rubik"));
    App* w = make_window();
    const std::vector<std::pair<const char*, QWidget*>> rubik_widgets = {{"Play_btn", w->Play_btn},
                                                                         {"Update", w->Update},
                                                                         {"Select_path", w->Select_path},
                                                                         {"ResetButton", w->ResetButton},
                                                                         {"txt_path", w->txt_path},
                                                                         {"txt_credit", w->txt_credit},
                                                                         {"download_count", w->download_count},
                                                                         {"version_launcher", w->version_launcher},
                                                                         {"version_game", w->version_game},
                                                                         {"InstallingText", w->InstallingText},
                                                                         {"download_status", w->download_status}};
    for (const auto& [name, widget] : rubik_widgets) {
        ASSERT_NE(widget, nullptr) << name;
        EXPECT_EQ(widget->font().family().toStdString(), "Rubik") << name << " asks for Rubik";
        // QFontInfo names the font the toolkit actually resolved, which differs from the requested
        // family when it falls back.
        EXPECT_EQ(QFontInfo(widget->font()).family().toStdString(), "Rubik") << name << " is drawn with Rubik";
    }
}

// A message box sets no font of its own: once the program has loaded its fonts, the box's title
// text and buttons are Rubik like the windows, not the toolkit's default font.
TEST_F(AppWindowTest, MessageBoxesShareTheWindowsFont) {
    ASSERT_TRUE(app::load_fonts().contains("Rubik"));
    App* w = make_window(); // sets the look again, as each window does
    // Without a responder a real box appears, and its widgets can be inspected.
    gui::set_message_box_responder(nullptr);
    w->Error("The archive is damaged.");
    QWidget* box = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // The box is a top-level widget named vxhMessageBox; the last visible one found is taken.
        if (top->objectName() == "vxhMessageBox" && top->isVisible()) {
            box = top;
        }
    }
    ASSERT_NE(box, nullptr);
    std::vector<std::pair<std::string, QWidget*>> parts = {{"message", box->findChild<QLabel*>("message")}};
    for (auto* button : box->findChildren<QPushButton*>()) {
        parts.emplace_back("button " + button->text().toStdString(), button);
    }
    for (const auto& [name, part] : parts) {
        ASSERT_NE(part, nullptr) << name;
        EXPECT_EQ(QFontInfo(part->font()).family().toStdString(), "Rubik") << name << " is drawn with Rubik";
    }
    // Closed here so the open box does not reach later tests.
    box->close();
    process_events();
}

TEST_F(AppWindowTest, ConstructionFailuresReachTheCaller) {
    struct Row {
        const char* name;
        std::optional<std::string> file; // nullopt: no data file
    };
    const Row rows[] = {
        {"not_json", std::string("{ this is not json")},
        {"no_path", std::string(R"({"launch-data": {"game_status": 0}})")},
        {"path_not_text", std::string(R"({"launch-data": {"path": 12, "game_status": 0}})")},
        {"no_data_file", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removed first, so the no_data_file row really has none and every other row writes its
        // own text.
        std::filesystem::remove(data_file());
        if (row.file) {
            write_raw_data(*row.file);
        }
        // Built on the stack: each row expects the constructor itself to throw.
        EXPECT_ANY_THROW(App w);
    }
}

TEST_F(AppWindowTest, HoverGrowsThePictureBy5AboutItsCentreAndNeverAccumulates) {
    App* w = make_window();
    w->show();
    process_events();
    // Four rounds of enter and leave on each picture show that the 5 pixel growth does not add up
    // from one hover to the next.
    for (QLabel* picture : {w->image_lobby, w->image_zw}) {
        const QPoint centre = picture->geometry().center();
        for (int round = 0; round < 4; ++round) {
            // The positions carry no meaning here; only the event type matters.
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QCoreApplication::sendEvent(picture, &enter);
            EXPECT_EQ(picture->size(), QSize(305, 185));
            EXPECT_EQ(picture->pixmap().deviceIndependentSize().toSize(), QSize(305, 185));
            // Growing by an odd 5 pixels cannot stay exactly centred, so the centre may move by up
            // to 2 pixels in all.
            EXPECT_LE((picture->geometry().center() - centre).manhattanLength(), 2);

            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(picture, &leave);
            EXPECT_EQ(picture->size(), QSize(300, 180));
            EXPECT_EQ(picture->geometry().center(), centre);
        }
    }
}

TEST_F(AppWindowTest, PicturesAreMadeAtTheirDisplaySizeAndFailForBadFiles) {
    App* w = make_window();
    // The image is returned at the requested display size, whatever size the file has.
    const QImage icon = w->ImageTK(app::IMG_ICON_PATH(), "play_icon.png", QSize(15, 15));
    EXPECT_EQ(icon.deviceIndependentSize().toSize(), QSize(15, 15));
    // Also on a worker thread.
    const QImage from_worker =
        on_other_thread([w] { return w->ImageTK(app::IMG_PATH(), "ImageVXH2.png", QSize(30, 18)); });
    EXPECT_EQ(from_worker.deviceIndependentSize().toSize(), QSize(30, 18));

    TempDir pictures;
    write_file(pictures.path() / "not_a_picture.png", "plain text");
    // A missing file and a file that is not an image both throw PictureError.
    EXPECT_THROW(w->ImageTK(pictures.str(), "missing.png", QSize(15, 15)), app::PictureError);
    EXPECT_THROW(w->ImageTK(pictures.str(), "not_a_picture.png", QSize(15, 15)), app::PictureError);
    EXPECT_THROW(w->Display_Image(pictures.str(), "missing.png", QSize(15, 15), 0.5, 0.5), app::PictureError);

    const App::ShownImage shown = w->Display_Image(app::IMG_PATH(), "logo-wbg-wl.png", QSize(50, 40), 0.2, 0.4);
    EXPECT_EQ(shown.original_size, QSize(50, 40));
    EXPECT_EQ(shown.image.size(), QSize(400, 400)) << "the file's own resolution";
    EXPECT_EQ(shown.Setimage->size(), QSize(50, 40));
    // The centre is 0.2 * 950 = 190 and 0.4 * 500 = 200, less half of 50x40.
    EXPECT_EQ(shown.Setimage->pos(), QPoint(190 - 25, 200 - 20));
}

TEST_F(AppWindowTest, AnimationReusesOneLabel) {
    App* w = make_window();
    const int labels_before = static_cast<int>(w->findChildren<QLabel*>().size());
    w->Animate_Image(app::IMG_PATH(), "logo-wbg-wl.png", QSize(100, 100), 0.5, 0.5);
    QLabel* animated = widget<QLabel>(w, "animated_image");
    ASSERT_NE(animated, nullptr);
    EXPECT_EQ(animated->size(), QSize(100, 100));
    // Lets the animation run for 400 ms while events are handled, then checks it used one label
    // and stayed near 100 pixels wide.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Only the one animated label was added during the whole run, not one per frame.
    EXPECT_EQ(static_cast<int>(w->findChildren<QLabel*>().size()), labels_before + 1);
    EXPECT_LE(animated->width(), 101);
    EXPECT_GE(animated->width(), 97);
}

struct ShortPathRow {
    const char* name;
    std::string path;
    std::string expected;
};

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

// The rows trace the rule. Up to 44 code points the path is unchanged. From 45 to 89 it breaks
// after the 45th. From 90 on, the first 45 are followed by a line ".../" and the last folder, cut
// to 34 code points plus "..." when longer. A path without "/" is a single folder: "C:\" and 100
// c's give "C:\" plus 42 c's, then ".../" with the first 34 code points of the whole path.
TEST(ShortPath, CutsAtCodePoints) {
    const std::string folder34 = repeat("f", 34);
    const std::string folder35 = repeat("g", 35);
    const std::string head45 = "C:/" + repeat("a", 42);
    const ShortPathRow rows[] = {
        {"length_44_unchanged", "C:/" + repeat("a", 41), "C:/" + repeat("a", 41)},
        {"length_45_empty_second_line", head45, head45 + "\n"},
        {"length_89_two_lines", head45 + repeat("b", 44), head45 + "\n" + repeat("b", 44)},
        {"length_90_last_folder", head45 + repeat("b", 10) + "/" + folder34, head45 + "\n.../" + folder34},
        {"last_folder_35_cut", head45 + repeat("b", 9) + "/" + folder35,
         head45 + "\n.../" + folder35.substr(0, 34) + "..."},
        {"backslashes_are_one_folder", "C:\\" + repeat("c", 100),
         "C:\\" + repeat("c", 42) + "\n.../" + "C:\\" + repeat("c", 31) + "..."},
        {"trailing_slash_empty_folder", head45 + repeat("b", 44) + "/", head45 + "\n.../"},
        // 44 code points, 88 bytes: still one line.
        {"non_ascii_44_unchanged", repeat("é", 44), repeat("é", 44)},
        // 46 code points: the cut falls after the 45th, not inside a character.
        {"non_ascii_46_split", repeat("ü", 46), repeat("ü", 45) + "\n" + "ü"},
        {"non_ascii_last_folder", "/" + repeat("d", 60) + "/" + repeat("名", 40),
         "/" + repeat("d", 44) + "\n.../" + repeat("名", 34) + "..."},
    };
    for (const ShortPathRow& row : rows) {
        EXPECT_EQ(App::short_path(row.path), row.expected) << row.name;
    }
}

struct FolderSelectCase {
    const char* name;
    // true: the picker returns the empty string, as it does when the user cancels.
    bool cancelled; // the picker answers the empty text
};
void PrintTo(const FolderSelectCase& c, std::ostream* os) {
    *os << c.name;
}

class FolderSelectTest : public AppWindowTest, public ::testing::WithParamInterface<FolderSelectCase> {};

// A chosen folder is stored as it is (also one that does not exist yet); a cancelled picker keeps
// the folder the game may already be installed in, with the data file untouched.
TEST_P(FolderSelectTest, StoresTheChoiceOrChangesNothing) {
    const FolderSelectCase& c = GetParam();
    json data = default_data();
    const std::string earlier = (home_.path() / "Chosen earlier").string();
    data["path"] = earlier;
    write_data(data);
    App* w = make_window();
    const std::string label_before = w->txt_path->text().toStdString();
    const std::string file_before = read_file(data_file());
    const auto written_before = std::filesystem::last_write_time(data_file());
    // A rewrite within the file system's time resolution could keep the same write time; the pause
    // makes a rewrite show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a rewrite would change the time

    // A folder that does not exist yet and whose name is not ASCII, stored as given.
    const std::string chosen = (home_.path() / "nowhere yet" / "Spiele über alles").string();
    App::set_folder_picker([&] { return c.cancelled ? std::string() : chosen; });
    w->Folder_select();

    if (c.cancelled) {
        EXPECT_EQ(read_file(data_file()), file_before);
        EXPECT_EQ(std::filesystem::last_write_time(data_file()), written_before);
        EXPECT_EQ(w->current_path, json(earlier));
        EXPECT_EQ(w->txt_path->text().toStdString(), label_before);
    } else {
        EXPECT_EQ(read_data()["path"], json(chosen));
        EXPECT_EQ(w->current_path, json(chosen));
        EXPECT_EQ(w->txt_path->text().toStdString(), "Path: " + App::short_path(chosen));
        // Choosing the folder must not create it.
        EXPECT_FALSE(std::filesystem::exists(chosen));
    }
    EXPECT_TRUE(boxes_.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderSelectTest,
                         ::testing::Values(FolderSelectCase{"FolderChosen", false},
                                           FolderSelectCase{"PickerCancelled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another launcher sharing the data file works in the install folder named now (its lock is held,
// its game folder there): the choice waits until it is done, since that launcher's install goes on
// in that folder and is recorded under the folder the data file names.
TEST_F(AppWindowTest, FolderSelectWaitsForAnotherLauncherInTheCurrentFolder) {
    json data = default_data();
    const std::string earlier = (home_.path() / "Games").string();
    data["path"] = earlier;
    write_data(data);
    // Creates the game folder and holds its lock, as another launcher working there would.
    std::filesystem::create_directories(std::filesystem::path(earlier) / "Vexhollow");
    std::optional<vxh::FileLock> other = vxh::GameInstall::lock_game_folder(earlier);
    ASSERT_TRUE(other.has_value());
    App* w = make_window();
    const std::string file_before = read_file(data_file());

    App::set_folder_picker([&] { return (home_.path() / "Elsewhere").string(); });
    w->Folder_select();

    // The data file stays as it was and the box names the locked game folder under the current
    // path.
    EXPECT_EQ(read_file(data_file()), file_before);
    EXPECT_EQ(w->current_path, json(earlier));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].spec.message, "Another installation of the game is running in '" + earlier +
                                          "/Vexhollow'.\n Wait until it has finished, then try again.");
}

TEST_F(AppWindowTest, FolderSelectWithABrokenDataFileReachesTheErrorBox) {
    App* w = make_window();
    write_raw_data("{ broken");
    App::set_folder_picker([] { return std::string("/somewhere"); });
    // run_callback routes the exception to the error box, the same way a button command would.
    w->run_callback([w] { w->Folder_select(); });
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].spec.title, "Error ! ");
    EXPECT_EQ(boxes_[0].spec.message.rfind("Exception: ", 0), 0u);
    // current_path already holds the choice even though writing the broken file failed.
    EXPECT_EQ(w->current_path, json("/somewhere"));
}

TEST_F(AppWindowTest, AdminWritesTheEntriesNumberedInFileOrder) {
    App* w = make_window();
    // Written after construction, so only Admin reads this content.
    write_raw_data(R"({"launch-data": {"path": "/g", "your_game_version": null, "game_status": 3}})");
    CoutCapture out;
    w->Admin();
    // Entries are numbered from 1 in file order, null is printed as None, each entry ends with a
    // blank line and one more newline closes the list.
    EXPECT_EQ(out.str(), "1) path : /g \n\n2) your_game_version : None \n\n3) game_status : 3 \n\n\n");
}

TEST_F(AppWindowTest, UpdateTextFromAWorkerReachesTheLabels) {
    App* w = make_window();
    json data = default_data();
    data["your_game_version"] = "2.5.0";
    data["path"] = "/games/elsewhere";
    write_data(data);
    {
        std::lock_guard lock(api_.mutex);
        api_.stats_body = "[99]";
    }
    on_other_thread([w] {
        // The lease keeps the window alive while UpdateText runs on the worker.
        const App::Life::Lease lease = w->life()->acquire();
        w->UpdateText();
        return 0;
    });
    // Label changes made for a worker reach the labels only once the UI thread handles its events.
    process_events();
    EXPECT_EQ(w->txt_path->text(), "Path: /games/elsewhere");
    EXPECT_EQ(w->version_game->text(), "Your Game Version: 2.5.0");
    // The count is the first element of the statistics array.
    EXPECT_EQ(w->download_count->text(), "Download count: 99");
}

TEST_F(AppWindowTest, UpdateTextWithoutPathFailsAtItsFirstLabel) {
    App* w = make_window();
    write_raw_data(R"({"launch-data": {"your_game_version": "9.9"}})");
    // A missing path makes UpdateText throw at the path label.
    EXPECT_ANY_THROW(w->UpdateText());
    // Labels after the path label keep their construction-time text, which shows UpdateText stops
    // at its first failure.
    EXPECT_EQ(w->version_game->text(), "Your Game Version: Game not installed") << "later labels unchanged";
}

struct AlertRow {
    const char* name;
    int status;
    std::string body;
    std::string title;
    std::string message;
    // icon_is_file decides whether the expected icon is the icon folder plus this name or the name
    // alone.
    std::string icon; // a file name in the icon folder, or a built-in icon name
    bool icon_is_file;
};

// One window answers every row, so alert_calls and boxes_ are reset before each Information call.
TEST_F(AppWindowTest, InformationShowsTheLastAlertRow) {
    // Only the last row of the status list is shown. "Warning" in any case maps to warring.png,
    // "CHECK" to the built-in "check" icon, and a failed request to a fixed "could not fetch" box
    // with the built-in "cancel" icon.
    const AlertRow rows[] = {
        {"last_row_of_several", 200, R"({"status": [[1, "warning", "First", "one"], [2, "info", "Second", "two"]]})",
         "Second", "two", "info_pop.png", true},
        {"capitalised_warning", 200, R"({"status": [[1, "Warning", "Careful", "Hot servers"]]})", "Careful",
         "Hot servers", "warring.png", true},
        {"built_in_kind", 200, R"({"status": [[1, "CHECK", "Done", "All good"]]})", "Done", "All good", "check", false},
        {"request_fails", 500, "oops", "Could not fetch alerts!", "Please check your connection.", "cancel", false},
    };
    App* w = make_window();
    for (const AlertRow& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(api_.mutex);
            api_.alert_status = row.status;
            api_.alert_body = row.body;
            api_.alert_calls = 0;
        }
        boxes_.clear();
        w->Information();
        ASSERT_EQ(boxes_.size(), 1u);
        const gui::MessageBoxSpec& box = boxes_[0].spec;
        EXPECT_EQ(box.title, row.title);
        EXPECT_EQ(box.message, row.message);
        EXPECT_EQ(box.icon, row.icon_is_file ? app::IMG_ICON_PATH() + "/" + row.icon : row.icon);
        EXPECT_EQ(box.icon_size, 80);
        EXPECT_EQ(box.options, std::vector<std::string>{"Okay !"});
        std::lock_guard lock(api_.mutex);
        // Each Information call asks the alert endpoint three times.
        EXPECT_EQ(api_.alert_calls, 3) << "three separate queries";
    }
}

TEST_F(AppWindowTest, MalformedAlertsReachTheErrorBox) {
    // The status key is missing, empty, too short, has a non-text kind, or the body is not an
    // object; each must end in an AlertFormatError box.
    const char* bodies[] = {
        R"({"other": 1})",
        R"({"status": []})",
        R"({"status": [[1, "info"]]})",
        R"({"status": [[1, 7, "Title", "Text"]]})",
        R"([1, 2, 3])",
    };
    App* w = make_window();
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        {
            std::lock_guard lock(api_.mutex);
            api_.alert_body = body;
        }
        boxes_.clear();
        w->run_callback([w] { w->Information(); });
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].spec.title, "Error ! ");
        EXPECT_EQ(boxes_[0].spec.message.rfind("Exception: AlertFormatError\nMessage: ", 0), 0u)
            << boxes_[0].spec.message;
    }
}

TEST_F(AppWindowTest, ShowErrorGivesTypeAndTextOrTheWholeReport) {
    App* w = make_window();
    {
        LogCapture log;
        // Besides the box, the failure must leave a critical "Unhandled exception" line in the
        // log.
        w->run_callback([] { throw errors::FileMissing("gone"); });
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].spec.title, "Error ! ");
        EXPECT_EQ(boxes_[0].spec.message, "Exception: FileMissing\nMessage: gone");
        EXPECT_EQ(boxes_[0].spec.icon, app::IMG_ICON_PATH() + "/warring.png");
        EXPECT_EQ(boxes_[0].spec.icon_size, 80);
        const auto records = log.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().level, spdlog::level::critical);
        EXPECT_NE(records.back().message.find("Unhandled exception"), std::string::npos);
    }
    boxes_.clear();
    // A thrown value of no class type is named by its type, here int, with an empty message.
    w->run_callback([] { throw 42; });
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].spec.message, "Exception: int\nMessage: ");

    boxes_.clear();
    // In debug mode the box holds the whole report: a stack trace first and the exception last.
    app::set_debug_mode(true);
    w->run_callback([] { throw errors::FileMissing("gone"); });
    ASSERT_EQ(boxes_.size(), 1u);
    const std::string& report = boxes_[0].spec.message;
    EXPECT_NE(report.find('\n'), std::string::npos) << "a multi-line report";
    EXPECT_EQ(report.rfind("Stack trace of the throw site", 0), 0u) << report;
    const std::string tail = "FileMissing: gone";
    ASSERT_GE(report.size(), tail.size());
    // Trailing newlines are skipped, then the report must end with "FileMissing: gone".
    EXPECT_EQ(report.substr(report.find_last_not_of('\n') + 1 - tail.size(), tail.size()), tail) << report;
}

TEST_F(AppWindowTest, ButtonCommandFailuresGoToTheErrorBox) {
    App* w = make_window();
    auto* button = new QPushButton(w);
    // An exception thrown by a click handler reaches the error box rather than escaping the click.
    w->connect_command(button, [] { throw errors::FileMissing("from a click"); });
    button->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].spec.message, "Exception: FileMissing\nMessage: from a click");
}

TEST_F(AppWindowTest, BoxesAskedForByWorkers) {
    App* w = make_window();
    boxes_.clear();
    // Error returns at once on a worker; the boxes follow in order on the UI thread. The UI thread
    // handles no events while it waits, so nothing can have shown them yet.
    std::async(std::launch::async, [w] {
        w->Error("first");
        w->Error("second");
    }).get();
    EXPECT_TRUE(boxes_.empty());
    process_events();
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].spec.message, "first");
    EXPECT_EQ(boxes_[1].spec.message, "second");

    struct Row {
        const char* name;
        std::optional<std::string> answer;
    };
    // The worker's ask_question returns whatever the box answered; nullopt stands for a closed
    // box.
    for (const Row& row : {Row{"yes", "Yes"}, Row{"cancel", "Cancel"}, Row{"box_closed", std::nullopt}}) {
        SCOPED_TRACE(row.name);
        answer_ = row.answer;
        boxes_.clear();
        // on_other_thread keeps handling events, so the question queued to the UI thread is shown
        // and answered while the worker waits.
        const auto answer = on_other_thread([w] { return w->ask_question("Download ?", "Sure ? "); });
        EXPECT_EQ(answer, row.answer);
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].spec.title, "Download ?");
        EXPECT_EQ(boxes_[0].spec.message, "Sure ? ");
        EXPECT_EQ(boxes_[0].spec.icon, app::IMG_ICON_PATH() + "/info_pop.png");
        EXPECT_EQ(boxes_[0].spec.options, (std::vector<std::string>{"Yes", "Cancel"}));
        // On the UI thread the question is asked directly.
        EXPECT_EQ(w->ask_question("Q", "T"), row.answer);
    }
}

// A widget touched from a worker is a race that fails now and then; every widget helper refuses
// another thread at once, before it has changed anything.
TEST_F(AppWindowTest, WidgetHelpersRefuseEveryOtherThread) {
    App* w = make_window();
    w->show_Pause_btn();
    const QPoint pause_at = w->Pause_btn->pos();
    struct Row {
        const char* name;
        std::function<void(App&)> touch;
    };
    const Row rows[] = {
        {"show_Pause_btn", [](App& a) { a.show_Pause_btn(); }},
        {"show_Cancel_btn", [](App& a) { a.show_Cancel_btn(); }},
        {"destroy_Pause_btn", [](App& a) { a.destroy_Pause_btn(); }},
        {"destroy_Cancel_btn", [](App& a) { a.destroy_Cancel_btn(); }},
        {"new_Pause_btn", [](App& a) { a.new_Pause_btn(); }},
        {"show_progress_area", [](App& a) { a.show_progress_area(0.47); }},
        {"progress_set", [](App& a) { a.progress_set(0.5); }},
        {"progress_value", [](App& a) { (void)a.progress_value(); }},
        {"progress_indeterminate", [](App& a) { a.progress_indeterminate(true); }},
        {"Display_Image", [](App& a) { a.Display_Image(app::IMG_PATH(), "logo-wbg-wl.png", QSize(5, 5), 0.5, 0.5); }},
        {"Hover_Image", [](App& a) { a.Hover_Image(a.image_zw, a.image_obj_zw, a.original_size_zw); }},
        {"Folder_select", [](App& a) { a.Folder_select(); }},
        {"pause_download", [](App& a) { a.pause_download(); }},
        {"Laungame", [](App& a) { a.Laungame(); }},
        {"let_answered_box_vanish", [](App& a) { a.let_answered_box_vanish(); }},
        {"destroy_window", [](App& a) { a.destroy_window(); }},
        {"connect_command", [](App& a) { a.connect_command(a.Play_btn, [] {}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each helper must throw std::logic_error on a thread other than the UI thread.
        EXPECT_THROW(on_other_thread([&] {
                         row.touch(*w);
                         return 0;
                     }),
                     std::logic_error);
    }
    process_events();
    // After all the refused calls the pause button is still there and unmoved, the window is not
    // closing and no box appeared.
    ASSERT_TRUE(w->Pause_btn);
    EXPECT_EQ(w->Pause_btn->pos(), pause_at);
    EXPECT_FALSE(w->life()->closing());
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(AppWindowTest, ClosingDeletesTheWindowAndLaterReportsAreDropped) {
    App* w = make_window();
    QPointer<App> guard(w);
    // Copied before the window goes away; calls made on it later must do nothing.
    const auto callback = w->progress_callback();
    w->show();
    process_events();
    EXPECT_TRUE(w->close());
    // Window deletion is deferred; the DeferredDelete events are delivered here, since handling
    // ordinary events does not deliver them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    // A download thread reporting after the window is gone changes nothing and does not crash.
    on_other_thread([&] {
        callback(50.0, "halfway", {});
        callback(100.0, "done", {true, false, false});
        return 0;
    });
}

TEST_F(AppWindowTest, DestructionWaitsForWorkersAndAnswersTheirQuestionsWithNothing) {
    App* w = make_window();
    std::promise<void> inside;
    std::promise<void> go_on;
    std::shared_future<void> go_on_future = go_on.get_future().share();
    std::optional<std::string> late_answer = "unset";
    bool late_ui_call_ran = false;
    // The lease sits behind a shared_ptr so the lambda, which is not mutable, can still drop it at
    // its end; holding it is what makes the window's destruction wait for this worker.
    std::thread worker([&, lease = std::make_shared<App::Life::Lease>(w->life()->acquire())] {
        inside.set_value();
        go_on_future.wait();
        // Asked after the window has started closing: no box may appear (answer_ is "Yes"), and
        // the answer must be nullopt.
        late_answer = (*lease)->ask_question("Reset ?", "Do you want to reset all ? ");
        static_cast<App&>(**lease).run_on_ui_and_wait([&] { late_ui_call_ran = true; });
        *lease = App::Life::Lease();
    });
    inside.get_future().wait();
    answer_ = "Yes";
    // The window goes away while the worker still uses it; the destructor waits for it.
    std::thread release([&, life = w->life()] {
        while (!life->closing()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        go_on.set_value();
    });
    delete w;
    worker.join();
    release.join();
    // No box appeared and the late UI call never ran, so the closing window refused the worker's
    // requests while it waited for the lease.
    EXPECT_EQ(late_answer, std::nullopt);
    EXPECT_FALSE(late_ui_call_ran);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(AppWindowTest, LinksOpenTheConfiguredAddresses) {
    TempDir scripts;
    const auto record = scripts.path() / "opened.txt";
    const auto script = scripts.path() / "open.sh";
    // The script appends its first argument as one line to the record file.
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    // owner_all gives the script the execute bit it needs to be started.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ScopedEnv open_command("VXH_OPEN_COMMAND", script.string());
    App* w = make_window();
    w->open_the_website();
    w->join_discord_server();
    // The opener runs detached and is not waited for, so the record is polled for up to 5 s until
    // both addresses have arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string opened;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(record)) {
            opened = read_file(record);
            if (std::count(opened.begin(), opened.end(), '\n') >= 2) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(opened.find(WEBSITE_URL), std::string::npos) << opened;
    EXPECT_NE(opened.find(COMMUNITY_CHAT_URL), std::string::npos) << opened;
}

} // namespace
} // namespace vxh::test
