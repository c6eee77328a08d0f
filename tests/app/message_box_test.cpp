/*
 * Exercises the message box helpers through real Qt dialogs: ask_message_box blocks in a modal box
 * and returns the pressed option, or nothing when the box is closed, while show_message_box opens
 * a box and returns at once. A responder set with set_message_box_responder answers in place of
 * any box. Because ask runs its own modal loop, each test queues its action on the box with
 * single-shot timers before the call, and they poll for the active modal widget. SetUp makes sure
 * the shared QApplication exists, and TearDown clears the responder and closes and frees any box
 * left open, so every test starts with none.
 */
#include "platform/gui/message_box.h"

#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

using vxh::gui::ask_message_box;
using vxh::gui::MessageBoxSpec;
using vxh::gui::set_message_box_responder;
using vxh::gui::show_message_box;

// A Yes/Cancel question at icon size 80; the icon can be replaced by a built-in name or a picture
// path.
MessageBoxSpec question(const std::string& icon = "question") {
    return MessageBoxSpec{"Reset ?", "Do you want to reset all ? ", icon, 80, {"Yes", "Cancel"}};
}

// Returns the first visible top-level widget named vxhMessageBox as a dialog, or null when none is
// open.
QDialog* open_box() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "vxhMessageBox" && w->isVisible()) {
            return qobject_cast<QDialog*>(w);
        }
    }
    return nullptr;
}

// Acts on the modal box as soon as it is up (from inside its own event loop). Each check queues
// the next one with its own copy of act, so nothing keeps itself alive once the box is found.
void act_on_box_or_retry(const std::function<void(QDialog*)>& act) {
    // Called from a timer while ask_message_box blocks, so the action runs inside the box's own
    // event loop.
    if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        act(box);
    } else {
        // The box is not up yet: checks again in 10 ms with a copy of act.
        QTimer::singleShot(10, [act] { act_on_box_or_retry(act); });
    }
}

void when_box_opens(std::function<void(QDialog*)> act) {
    // A zero-delay timer only fires once an event loop runs, so the first check happens inside the
    // modal call that follows.
    QTimer::singleShot(0, [act = std::move(act)] { act_on_box_or_retry(act); });
}

// The first push button with exactly this text, or null; callers dereference the result directly.
QPushButton* button(QDialog* box, const QString& text) {
    for (auto* b : box->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

class MessageBox : public ::testing::Test {
protected:
    void SetUp() override { vxh::test::qt_app(); }
    void TearDown() override {
        // The responder is cleared first so the next test's boxes are real again.
        set_message_box_responder(nullptr);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "vxhMessageBox") {
                w->close();
            }
        }
        // Deletes the boxes closed above now; otherwise they would linger among the top-level
        // widgets of the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(MessageBox, ResponderSeesEachBoxAndGivesTheAnswer) {
    std::vector<MessageBoxSpec> seen;
    set_message_box_responder([&](const MessageBoxSpec& spec) -> std::optional<std::string> {
        seen.push_back(spec);
        // Answers with the last option, or with nothing when there are none.
        return spec.options.empty() ? std::nullopt : std::optional<std::string>(spec.options.back());
    });

    // "Cancel" is the question's last option, so the responder's answer comes back unchanged.
    EXPECT_EQ(ask_message_box(question()), "Cancel");
    // No picture is loaded while a responder stands in for the box.
    show_message_box(MessageBoxSpec{"Error ! ", "gone", "/no/such/warring.png", 80, {"Okay !"}});

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Reset ?");
    EXPECT_EQ(seen[0].options, (std::vector<std::string>{"Yes", "Cancel"}));
    EXPECT_EQ(seen[1].title, "Error ! ");
    EXPECT_EQ(seen[1].icon, "/no/such/warring.png");
    // The responder took both calls, so no real box was opened.
    EXPECT_EQ(open_box(), nullptr);
}

struct Answer {
    const char* name;
    std::function<void(QDialog*)> act;
    std::optional<std::string> expected;
};
void PrintTo(const Answer& c, std::ostream* os) {
    *os << c.name;
}

class MessageBoxAnswer : public MessageBox, public ::testing::WithParamInterface<Answer> {};

TEST_P(MessageBoxAnswer, AskReturnsThePressedOptionOrNothingWhenClosed) {
    const Answer& a = GetParam();
    QStringList buttons;
    // The captures by reference stay valid because the action runs before ask_message_box returns.
    when_box_opens([&](QDialog* box) {
        for (auto* b : box->findChildren<QPushButton*>()) {
            buttons << b->text();
        }
        EXPECT_EQ(box->windowTitle(), "Reset ?");
        EXPECT_EQ(box->findChild<QLabel*>("message")->text(), "Do you want to reset all ? ");
        EXPECT_TRUE(box->isModal());
        a.act(box);
    });

    EXPECT_EQ(ask_message_box(question()), a.expected);
    EXPECT_EQ(buttons, (QStringList{"Yes", "Cancel"})) << "options in the order given";
}

// Clicking a button returns its text; the close control and the Escape key both return nothing.
const Answer kAnswers[] = {
    {"first_option", [](QDialog* box) { button(box, "Yes")->click(); }, "Yes"},
    {"second_option", [](QDialog* box) { button(box, "Cancel")->click(); }, "Cancel"},
    {"close_control", [](QDialog* box) { box->close(); }, std::nullopt},
    {"escape_key", [](QDialog* box) { QTest::keyClick(box, Qt::Key_Escape); }, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, MessageBoxAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageBox, EveryBuiltInIconIsDrawnAtTheIconSize) {
    for (const char* icon : {"check", "cancel", "info", "question", "warning"}) {
        SCOPED_TRACE(icon);
        QSize shown;
        bool painted = false;
        when_box_opens([&](QDialog* box) {
            const QPixmap pixmap = box->findChild<QLabel*>("icon")->pixmap();
            shown = pixmap.size();
            const QImage image = pixmap.toImage();
            // The centre pixel being non-transparent shows an image was drawn, not just a pixmap
            // of the right size.
            painted = image.pixelColor(shown.width() / 2, shown.height() / 2).alpha() > 0;
            box->close();
        });
        // The box is closed by the action, so the call returns nothing.
        EXPECT_EQ(ask_message_box(MessageBoxSpec{"t", "m", icon, 64, {"OK"}}), std::nullopt);
        EXPECT_EQ(shown, QSize(64, 64));
        EXPECT_TRUE(painted);
    }
}

TEST_F(MessageBox, APictureIconIsScaledToTheIconSize) {
    vxh::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str("info_pop.png"));
    // A 200×100 picture, not square, must still be shown at the question's 80×80 size.
    QImage picture(200, 100, QImage::Format_ARGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(path));

    QSize shown;
    when_box_opens([&](QDialog* box) {
        shown = box->findChild<QLabel*>("icon")->pixmap().size();
        button(box, "Yes")->click();
    });
    EXPECT_EQ(ask_message_box(question(path.toStdString())), "Yes");
    EXPECT_EQ(shown, QSize(80, 80));
}

TEST_F(MessageBox, AnIconThatNamesNoPictureFailsBeforeAnythingIsShown) {
    vxh::test::TempDir dir;
    vxh::test::write_file(dir.path() / "not_a_picture.png", "plain text");
    // A missing file, a file that is no image, and "Warning", which differs from the built-in
    // "warning" only in case.
    for (const std::string& icon : {dir.str("missing.png"), dir.str("not_a_picture.png"), std::string("Warning")}) {
        SCOPED_TRACE(icon);
        EXPECT_THROW(ask_message_box(question(icon)), std::runtime_error);
        EXPECT_THROW(show_message_box(question(icon)), std::runtime_error);
        // Both calls throw before any box appears.
        EXPECT_EQ(open_box(), nullptr);
    }
}

TEST_F(MessageBox, ShowReturnsAtOnceAndEachCallOpensItsOwnBox) {
    show_message_box(MessageBoxSpec{"Error ! ", "first", "warning", 80, {"Okay !"}});
    show_message_box(MessageBoxSpec{"Error ! ", "second", "warning", 80, {"Okay !"}});

    std::vector<QDialog*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "vxhMessageBox" && w->isVisible()) {
            boxes.push_back(qobject_cast<QDialog*>(w));
        }
    }
    ASSERT_EQ(boxes.size(), 2u);
    // The later box is the active modal one.
    EXPECT_EQ(QApplication::activeModalWidget()->findChild<QLabel*>("message")->text(), "second");

    // Pressing the option closes the box and frees it.
    QPointer<QDialog> first = boxes[0];
    button(first, "Okay !")->click();
    // The pressed box is freed by deferred deletion; delivering those events now lets the guarded
    // pointer show it is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
}

TEST_F(MessageBox, OtherThreadsMustGoThroughTheUiThread) {
    std::string error;
    // Called from a thread other than the UI thread, ask_message_box throws logic_error; join
    // comes before the check so error is fully written.
    std::thread worker([&] {
        try {
            ask_message_box(question());
        } catch (const std::logic_error& e) {
            error = e.what();
        }
    });
    worker.join();
    EXPECT_NE(error.find("UI thread"), std::string::npos);
}

struct LongMessage {
    const char* name;
    std::string message;
};

void PrintTo(const LongMessage& c, std::ostream* os) {
    *os << c.name;
}

// 200 long stack lines, far taller and wider than most screens, followed by a final line that must
// still be reachable.
std::string debug_report() {
    std::string text = "Stack trace of the throw site (most recent call first):\n";
    for (int i = 0; i < 200; ++i) {
        text += "  #" + std::to_string(i) + " vxh::app::App::process_downloaded_file(std::string const&) at " +
                "/home/player/src/launcher/app/app_install_flow.cpp:" + std::to_string(100 + i) + "\n";
    }
    return text + "std::runtime_error: the last line, the failure itself";
}

class MessageBoxText : public MessageBox, public ::testing::WithParamInterface<LongMessage> {};

// However long the message (the --debug report), all of it can be scrolled to and selected, and the
// box stays within the screen; a short message shows whole without scrolling.
TEST_P(MessageBoxText, ScrollsWithinTheScreen) {
    const LongMessage& c = GetParam();
    show_message_box(MessageBoxSpec{"Error ! ", c.message, "warning", 80, {"Okay !"}});
    QDialog* box = open_box();
    ASSERT_NE(box, nullptr);
    // Lets the layout and geometry settle before they are measured.
    QApplication::processEvents();

    const QRect screen = box->screen()->availableGeometry();
    EXPECT_LE(box->frameGeometry().width(), screen.width());
    EXPECT_LE(box->frameGeometry().height(), screen.height());
    EXPECT_TRUE(screen.contains(box->geometry())) << "the box is placed within the screen";

    auto* label = box->findChild<QLabel*>("message");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), c.message);
    EXPECT_TRUE(label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(label->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    auto* area = box->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr) << "the message cannot scroll";
    ASSERT_EQ(area->widget(), label);

    // Scrolled to the end, the text's last line is in view.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    area->horizontalScrollBar()->setValue(0);
    QApplication::processEvents();
    const QFontMetrics metrics(label->font());
    // A point half a line above the label's bottom edge, mapped into the viewport's coordinates,
    // stands for the last line.
    const QPoint last_line = label->mapTo(area->viewport(), QPoint(0, label->height() - metrics.height() / 2));
    EXPECT_TRUE(area->viewport()->rect().contains(last_line)) << last_line.y() << " in " << area->viewport()->height();
    // Only the short case is under 100 characters; it needs no scrolling in either direction.
    if (c.message.size() < 100) {
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "a short message shows whole";
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "a short message shows whole";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MessageBoxText,
                         ::testing::Values(LongMessage{"short", "Exception: FileMissing\nMessage: gone"},
                                           LongMessage{"debug_report", debug_report()},
                                           LongMessage{"one_long_word", std::string(3000, 'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
