// The main window's construction, its button states, its threads and its close handling.

#include "app/app.h"

#include "Class/console.h"
#include "Class/system.h"
#include "app/exception_hooks.h"
#include "app/look.h"
#include "app/placement.h"
#include "app/settings.h"
#include "app/ui_thread.h"
#include "platform/api_settings.h"
#include "platform/gui/taskbar_progress.h"
#include "platform/gui/ui_thread_check.h"
#include "platform/shell_open.h"
#include "platform/threads.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>
#include <filesystem>

namespace vxh::app {
namespace {

// Changes only the WindowText role of a copy of the widget's current palette, so the colours the
// dark look set for the other roles stay.
void set_text_colour(QWidget* w, const char* colour) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, QColor(QString::fromLatin1(colour)));
    w->setPalette(palette);
}

// Only the icon on the window's background; hover_highlight keeps a light shade under the pointer.
void make_transparent(QPushButton* button, bool hover_highlight) {
    // The hover rule is added to the same sheet; without it, a flat button would still show the
    // style's own hover and pressed shading.
    button->setFlat(true);
    QString sheet = QStringLiteral("QPushButton { background: transparent; border: none; }");
    if (hover_highlight) {
        sheet += QStringLiteral(" QPushButton:hover { background: rgba(255, 255, 255, 40); border-radius: 6px; }");
    } else {
        sheet += QStringLiteral(" QPushButton:hover, QPushButton:pressed { background: transparent; }");
    }
    button->setStyleSheet(sheet);
}

// Joins with std::filesystem, so a folder that already ends in a separator does not get a second
// one.
std::string join(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

} // namespace

// The shared Life object is what post_to_ui, the workers and the progress callback check to learn
// whether the window is closing; they keep their own reference to it.
App::App(Timing timing)
    : file_manager(timing.delete_wait), timing_(std::move(timing)), life_(std::make_shared<Life>(this)) {
    // 1. Dark look for the whole process.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        apply_dark_palette(*application);
    }
    // 2. Failures raised in the window's callbacks reach show_error: every command is connected
    //    through connect_command / run_callback.
    picture_dpr_ = qApp ? qApp->devicePixelRatio() : 1.0;

    // 3. The window: 950x520 asked for, but the fixed 950x500 wins.
    setObjectName(QStringLiteral("App"));
    // Once a close is accepted, Qt deletes the window, which runs ~App.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(950, 520);
    setWindowTitle(QStringLiteral("VXH Launcher"));
    const std::string icon_path = join(IMG_PATH(), "logo.ico");
    // The icon is checked before use because a QIcon built from an unreadable file stays empty
    // without any error; a missing or broken logo.ico stops construction with PictureError.
    if (!QImageReader(QString::fromStdString(icon_path)).canRead()) {
        throw PictureError("cannot open the window icon '" + icon_path + "'");
    }
    setWindowIcon(QIcon(QString::fromStdString(icon_path)));
    setMinimumSize(950, 500);
    setMaximumSize(950, 500);

    // 4. Start values.
    SystemManager system;
    // The stored game_status may be any JSON value; apply_state_table turns it into the button
    // states and handles values it does not know.
    main_drive_path = system.get_installation_path();
    path_appdata = data_file_path();
    game_status = data.get_luncher_config_element(path_appdata, "game_status");
    current_path = data.get_luncher_config_element(path_appdata, "path");
    print_line(data.get_luncher_config(path_appdata).dump());

    // 5. The logo (kept in no field).
    Display_Image(IMG_PATH(), "logo-wbg-wl.png", QSize(200, 200), 0.5, 0.19).Setimage->setObjectName("logo");

    // 6. Taskbar progress, shown by whichever window the platform picks.
    taskbar_progress = std::make_unique<gui::TaskbarProgress>();
    // init comes before the first setState; the state is set to normal even while nothing
    // downloads.
    taskbar_progress->init();
    taskbar_progress->setState(gui::TaskbarState::normal);

    // 7. No download yet.
    download_manager.store(nullptr);

    // 8-10. Icons, buttons, labels.
    build_buttons();
    build_labels();

    // 11. The two lobby pictures, last so that they lie above everything else.
    ShownImage lobby = Display_Image(IMG_PATH(), "ImageVXH2.png", QSize(300, 180), 0.173, 0.73);
    // The label, the full-resolution picture and the asked-for size are kept, so the hover effect
    // can rescale from the original each time.
    image_lobby = lobby.Setimage;
    image_obj_lobby = lobby.image;
    image_size_lobby = lobby.original_size;
    image_lobby->setObjectName("image_lobby");
    // Each label gets its own HoverEffect, owned by the label, so it is destroyed together with
    // it.
    Hover_Image(image_lobby, image_obj_lobby, image_size_lobby);

    ShownImage zw = Display_Image(IMG_PATH(), "ImageVXH3.png", QSize(300, 180), 0.5, 0.73);
    image_zw = zw.Setimage;
    image_obj_zw = zw.image;
    original_size_zw = zw.original_size;
    image_zw->setObjectName("image_zw");
    Hover_Image(image_zw, image_obj_zw, original_size_zw);

    // 12. Buttons of the stored state.
    apply_state_table();
}

App::~App() {
    // A job still being made (waiting for the server's first answer) is given up, so that its
    // worker does not keep the window for the length of a time-out.
    stop_download_flow();
    // Workers still inside the window's methods finish first; their questions and widget
    // changes are dropped meanwhile, which the event loop must keep carrying out.
    life_->close_and_wait([] {
        // The destructor may run after the application object is gone; each call handles pending
        // events for at most 10 ms before the wait checks again.
        if (QCoreApplication::instance()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    });
}

void App::build_buttons() {
    require_ui_thread();
    const std::string& icons = IMG_ICON_PATH();
    // Every icon is read before any button is made, so a missing file throws PictureError before
    // the window holds half of its buttons.
    const QImage info_icon = ImageTK(icons, "info_icon.png", QSize(35, 35));
    const QImage web_icon = ImageTK(icons, "web_icon.png", QSize(35, 35));
    const QImage chat_icon = ImageTK(icons, "discord-logo-4-1.png", QSize(35, 35));
    const QImage play_icon = ImageTK(icons, "play_icon.png", QSize(45, 45));
    const QImage download_icon = ImageTK(icons, "download_icon.png", QSize(15, 15));
    const QImage update_icon = ImageTK(icons, "update_icon.png", QSize(15, 15));
    const QImage folder_icon = ImageTK(icons, "folder_icon.png", QSize(15, 15));
    const QImage delete_icon = ImageTK(icons, "delete_icon.png", QSize(15, 15));

    // Icon buttons are fixed at 40 x 40 whatever the picture size; hover_highlight decides whether
    // the pointer adds a light shade.
    auto icon_button = [this](const char* name, const QImage& icon, bool hover_highlight) {
        auto* button = new QPushButton(this);
        button->setObjectName(QString::fromLatin1(name));
        button->setFixedSize(40, 40);
        set_button_picture(button, icon);
        make_transparent(button, hover_highlight);
        return button;
    };
    auto text_button = [this](const char* name, const char* text, const QImage& icon) {
        auto* button = new QPushButton(QString::fromUtf8(text), this);
        button->setObjectName(QString::fromLatin1(name));
        set_button_picture(button, icon);
        return button;
    };

    Info_btn = icon_button("Info_btn", info_icon, true);
    place(Info_btn, 0.075, 0.065, Anchor::e);
    connect_command(Info_btn, &App::Information);

    QPushButton* chat = icon_button("discord_btn", chat_icon, false);
    place(chat, 0.155, 0.065, Anchor::center);
    connect_command(chat, &App::join_discord_server);

    PatchNote = icon_button("PatchNote", web_icon, true);
    place(PatchNote, 0.1, 0.065, Anchor::center);
    connect_command(PatchNote, &App::open_the_website);

    Play_btn = text_button("Play_btn", " PLAY", play_icon);
    Play_btn->setFixedSize(140, 58);
    Play_btn->setFont(rubik(15));
    place(Play_btn, 0.91, 0.73, Anchor::center);
    connect_command(Play_btn, &App::Laungame);
    // Play stays disabled until apply_state_table enables it for an installed game.
    Play_btn->setEnabled(false);

    Download_btn = text_button("Download_btn", "Download", download_icon);
    place(Download_btn, 0.745, 0.621, Anchor::center);
    // Download, Update and Reset run on worker threads through start_worker, because they block on
    // the network or the disk; the other commands run directly on the UI thread.
    connect_command(Download_btn, [this] { start_worker(&App::download_in_background); });

    Update = text_button("Update", "Update", update_icon);
    Update->setFont(rubik(12));
    place(Update, 0.745, 0.721, Anchor::center);
    connect_command(Update, [this] { start_worker(&App::update_in_background); });
    Update->setEnabled(false);

    Select_path = text_button("Select_path", "Select path", folder_icon);
    Select_path->setFont(rubik(12));
    place(Select_path, 0.745, 0.82, Anchor::center);
    connect_command(Select_path, &App::Folder_select);

    ResetButton = text_button("ResetButton", "Reset", delete_icon);
    ResetButton->setFont(rubik(12));
    place(ResetButton, 0.9, 0.95, Anchor::center);
    connect_command(ResetButton, [this] { start_worker(&App::Reset); });

    // The Pause and Cancel buttons exist from the start but stay hidden; their pictures are 10 and
    // 15 pixels.
    new_Pause_btn(10);
    new_Cancel_btn(15);
}

void App::build_labels() {
    require_ui_thread();
    auto label = [this](const char* name, const std::string& text, const char* colour, int pixel_size) {
        auto* l = new QLabel(QString::fromStdString(text), this);
        l->setObjectName(QString::fromLatin1(name));
        l->setFont(rubik(pixel_size));
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        set_text_colour(l, colour);
        return l;
    };

    txt_path = label("txt_path", path_label_text(), "#fff", 15);
    place(txt_path, 0.5, 0.95, Anchor::center);

    txt_credit = label("txt_credit", "Launcher by the Vexhollow team", "#8a8a8a", 10);
    place(txt_credit, 0.9, 0.03, Anchor::center);

    download_count = label("download_count", download_count_label_text(), "#8a8a8a", 10);
    place(download_count, 0.91, 0.83, Anchor::center);

    progressbarD = new QProgressBar(this);
    progressbarD->setObjectName(QStringLiteral("progressbarD"));
    progressbarD->setOrientation(Qt::Horizontal);
    // The range 0..kProgressSteps is what progress_set, progress_value and progress_indeterminate
    // assume.
    progressbarD->setRange(0, kProgressSteps);
    progressbarD->setValue(0);
    progressbarD->setTextVisible(false);
    // The dark look's usual bar: 200 x 8 (Qt's own hint is half as wide).
    progressbarD->setFixedSize(200, 8);
    progressbarD->hide();

    version_launcher = label("version_launcher", std::string("Launcher Version: ") + CURRENT_VERSION, "#fff", 13);
    place(version_launcher, 0.01, 0.932, Anchor::w);

    version_game = label("version_game", version_game_label_text(), "#fff", 13);
    place(version_game, 0.01, 0.971, Anchor::w);

    // InstallingText and download_status are not placed here; they stay hidden until a download
    // shows the progress area.
    InstallingText = label("InstallingText", "Installing...", "#fff", 13);
    InstallingText->hide();

    download_status = label("download_status", "", "#fff", 11);
    download_status->hide();
}

void App::apply_state_table() {
    require_ui_thread();
    struct Row {
        bool play, download, select_path, reset, update;
    };
    const std::optional<GameStatus> status = as_game_status(game_status);
    // A status that as_game_status does not recognise leaves every button disabled; for example
    // UPDATE_AVAILABLE enables only Reset and Update, and GAME_INSTALLED enables Play and Reset.
    Row row{false, false, false, false, false};
    if (status) {
        switch (*status) {
        case GAME_NOT_INSTALLED:
            row = {false, true, true, false, false};
            break;
        case UPDATE_AVAILABLE:
            row = {false, false, false, true, true};
            break;
        case GAME_INSTALLED:
            row = {true, false, false, true, false};
            break;
        case RESET_REQUIRED:
            row = {false, false, false, true, false};
            break;
        }
    }
    Play_btn->setEnabled(row.play);
    Download_btn->setEnabled(row.download);
    Select_path->setEnabled(row.select_path);
    ResetButton->setEnabled(row.reset);
    Update->setEnabled(row.update);
    // The texts are updated only for a known status; otherwise the window shows an error box.
    if (status) {
        UpdateText();
    } else {
        Error("Please delete the launcher, he's borken for you hahaha.");
    }
}

QPushButton* App::new_Pause_btn(int picture_px) {
    require_ui_thread();
    // The new button replaces the one in Pause_btn; the previous pointer is not deleted by this
    // method.
    auto* button = new QPushButton(QString(), this);
    button->setObjectName(QStringLiteral("Pause_btn"));
    button->setFixedSize(20, 20);
    set_button_picture(button, ImageTK(IMG_ICON_PATH(), "pause-icon.png", QSize(picture_px, picture_px)));
    connect_command(button, &App::pause_download);
    button->hide();
    Pause_btn = button;
    return button;
}

QPushButton* App::new_Cancel_btn(int picture_px) {
    require_ui_thread();
    auto* button = new QPushButton(QString(), this);
    button->setObjectName(QStringLiteral("Cancel_btn"));
    button->setFixedSize(15, 15);
    set_button_picture(button, ImageTK(IMG_ICON_PATH(), "close-icon.png", QSize(picture_px, picture_px)));
    connect_command(button, &App::cancel_download_OnClick);
    button->hide();
    Cancel_btn = button;
    return button;
}

void App::set_button_picture(QAbstractButton* button, const QImage& picture) {
    require_ui_thread();
    button->setIcon(QIcon(QPixmap::fromImage(picture)));
    // The icon size is taken in display pixels: a 30 x 30 pixel picture made for a ratio of 2 gets
    // an icon size of 15 x 15.
    button->setIconSize(picture.deviceIndependentSize().toSize());
}

void App::progress_set(double fraction) {
    require_ui_thread();
    // The fraction is scaled to the bar's steps and rounded to the nearest one; the value is
    // clamped by QProgressBar when it falls outside the range.
    progressbarD->setValue(static_cast<int>(std::lround(fraction * kProgressSteps)));
}

double App::progress_value() const {
    require_ui_thread();
    // A maximum of 0 means the bar is in its busy mode, where the value means nothing, so 0 is
    // reported.
    if (progressbarD->maximum() == 0) {
        return 0.0;
    }
    return static_cast<double>(progressbarD->value()) / kProgressSteps;
}

void App::progress_indeterminate(bool on) {
    require_ui_thread();
    // The value is read before the range changes, since a range of 0..0 makes Qt reset the bar;
    // when busy mode ends, a reset value below 0 starts again from 0.
    const int value = progressbarD->value();
    progressbarD->setRange(0, on ? 0 : kProgressSteps);
    if (!on) {
        progressbarD->setValue(value < 0 ? 0 : value);
    }
}

void App::join_discord_server() {
    open_url(COMMUNITY_CHAT_URL);
}

void App::open_the_website() {
    open_url(WEBSITE_URL);
}

// ---- Threads and crossing to the UI thread ----

void App::require_ui_thread() {
    gui::require_ui_thread("The main window's widgets", "used");
}

// The check runs when the posted function is carried out, not when it is posted, so work queued
// before a close began is still dropped.
void App::post_to_ui(std::function<void()> fn) {
    ui::post([life = life_, fn = std::move(fn)] {
        if (!life->closing()) {
            fn();
        }
    });
}

void App::run_on_ui(std::function<void()> fn) {
    // On the UI thread the function runs at once, before this call returns; from a worker it is
    // only queued and the worker goes on without waiting.
    if (ui::on_ui_thread()) {
        if (!life_->closing()) {
            fn();
        }
        return;
    }
    post_to_ui(std::move(fn));
}

bool App::run_on_ui_and_wait(const std::function<void()>& fn) {
    // fn is taken by reference because ui::ask waits for the answer; false means the window was
    // closing either before the request or when the UI thread reached it.
    if (life_->closing()) {
        return false;
    }
    return ui::ask([&fn, life = life_] {
        if (life->closing()) {
            return false;
        }
        fn();
        return true;
    });
}

void App::start_worker(void (App::*flow)()) {
    // Without a lease the window is closing and the click is ignored; with one, close_and_wait in
    // the destructor waits until the worker is done.
    Life::Lease lease = life_->acquire();
    if (!lease) {
        return;
    }
    // std::function needs a copyable callable; the lease itself moves into the thread's body.
    auto holder = std::make_shared<Life::Lease>(std::move(lease));
    start_thread(
        [holder, flow] {
            // Moving the lease out of the holder releases it when the worker's body ends, not when
            // the thread's callable is destroyed.
            const Life::Lease window = std::move(*holder);
            (window.get()->*flow)();
        },
        "worker");
}

void App::start_download_thread(std::shared_ptr<DownloadManager> job) {
    // The thread owns its own reference to the job and holds no lease, so it does not keep the
    // window open.
    start_daemon_thread([job = std::move(job)] { job->start_download(); }, "download");
}

DownloadManager::ProgressCallback App::progress_callback() {
    // A weak reference, so the callback does not keep the Life object alive; each report first
    // checks that it still exists and that the window is not closing.
    return [weak = std::weak_ptr<Life>(life_)](double progress, const std::string& status, ProgressFlags flags) {
        const std::shared_ptr<Life> life = weak.lock();
        if (!life) {
            return;
        }
        const Life::Lease window = life->acquire();
        if (!window) {
            return;
        }
        window->update_download_ui(progress, status, flags.completed, flags.failed, flags.connecting, flags.outcome);
    };
}

void App::connect_command(QAbstractButton* button, void (App::*command)()) {
    // Member-function commands are wrapped so that all commands go through run_callback.
    connect_command(button, [this, command] { (this->*command)(); });
}

void App::connect_command(QAbstractButton* button, std::function<void()> command) {
    require_ui_thread();
    // The window is the connection's context, so the connection goes away with the window.
    QObject::connect(button, &QAbstractButton::clicked, this,
                     [this, command = std::move(command)] { run_callback(command); });
}

void App::run_callback(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        show_error(std::current_exception());
    }
}

// ---- Closing ----

void App::closeEvent(QCloseEvent* event) {
    // A close that destroy_window started is accepted without asking again.
    if (close_confirmed_) {
        event->accept();
        return;
    }
    // While this flag is set, destroy_window does not call close() itself; this handler accepts
    // the event instead. If the player clicks the close box during a download and answers Cancel,
    // on_closing returns and the event is ignored.
    in_close_event_ = true;
    run_callback([this] { on_closing(); });
    in_close_event_ = false;
    if (close_confirmed_) {
        event->accept();
    } else {
        event->ignore();
    }
}

void App::destroy_window() {
    require_ui_thread();
    close_confirmed_ = true;
    // Closing starts before the flow is stopped, so callbacks and workers that arrive during the
    // stop already find the window closing.
    life_->begin_closing();
    stop_download_flow();
    if (!in_close_event_) {
        close();
    }
}

} // namespace vxh::app
