/*
 * Builds and shows a message dialog from a MessageBoxSpec, either waiting for the pressed option
 * or leaving the dialog open. When a responder has been set through set_message_box_responder, it
 * answers in place of any dialog, and the UI-thread check and icon loading are skipped. Otherwise
 * the icon is drawn for the five built-in names or loaded from a picture file. A BoxDialog then
 * lays out the icon, a scrolling message and one button per option, sized to at most two thirds of
 * the screen.
 */
#include "platform/gui/message_box.h"

#include "platform/gui/ui_thread_check.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace vxh::gui {

namespace {

std::mutex responder_mutex; // guards responder
MessageBoxResponder responder;

// The responder is copied under the lock and called outside it, so a responder may itself replace
// the responder without deadlocking.
MessageBoxResponder current_responder() {
    std::lock_guard lock(responder_mutex);
    return responder;
}

// The five built-in icons, drawn at the requested size.
QPixmap builtin_icon(const std::string& name, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // All shapes scale with the side, and the disc leaves a 4% margin: at 80 pixels it spans 3.2
    // to 76.8.
    const QRectF disc(s * 0.04, s * 0.04, s * 0.92, s * 0.92);
    auto pen = [&](const QColor& colour, qreal width) {
        QPen line(colour, width);
        line.setCapStyle(Qt::RoundCap);
        line.setJoinStyle(Qt::RoundJoin);
        return line;
    };

    if (name == "check") {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2f, 0xa5, 0x5a));
        p.drawEllipse(disc);
        p.setPen(pen(Qt::white, s * 0.1));
        p.drawPolyline(QPolygonF{{s * 0.28, s * 0.52}, {s * 0.44, s * 0.68}, {s * 0.73, s * 0.36}});
    } else if (name == "cancel") {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xd6, 0x3b, 0x3b));
        p.drawEllipse(disc);
        p.setPen(pen(Qt::white, s * 0.1));
        p.drawLine(QPointF(s * 0.33, s * 0.33), QPointF(s * 0.67, s * 0.67));
        p.drawLine(QPointF(s * 0.67, s * 0.33), QPointF(s * 0.33, s * 0.67));
    } else if (name == "info") {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2d, 0x7f, 0xd3));
        p.drawEllipse(disc);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s * 0.5, s * 0.29), s * 0.065, s * 0.065);
        p.setPen(pen(Qt::white, s * 0.12));
        p.drawLine(QPointF(s * 0.5, s * 0.46), QPointF(s * 0.5, s * 0.74));
    } else if (name == "question") {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2d, 0x7f, 0xd3));
        p.drawEllipse(disc);
        QPainterPath hook;
        hook.moveTo(s * 0.36, s * 0.38);
        hook.cubicTo(s * 0.36, s * 0.2, s * 0.66, s * 0.2, s * 0.65, s * 0.38);
        hook.cubicTo(s * 0.64, s * 0.5, s * 0.5, s * 0.48, s * 0.5, s * 0.62);
        p.setBrush(Qt::NoBrush);
        p.setPen(pen(Qt::white, s * 0.1));
        p.drawPath(hook);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s * 0.5, s * 0.76), s * 0.065, s * 0.065);
    } else { // warning
        // Any other name draws the warning triangle, but load_icon only reaches this function for
        // the five names is_builtin accepts.
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.07);
        triangle.lineTo(s * 0.95, s * 0.9);
        triangle.lineTo(s * 0.05, s * 0.9);
        triangle.closeSubpath();
        p.setPen(pen(QColor(0xf2, 0xb1, 0x1b), s * 0.06));
        p.setBrush(QColor(0xf2, 0xb1, 0x1b));
        p.drawPath(triangle);
        p.setPen(pen(QColor(0x24, 0x24, 0x24), s * 0.1));
        p.drawLine(QPointF(s * 0.5, s * 0.35), QPointF(s * 0.5, s * 0.6));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x24, 0x24, 0x24));
        p.drawEllipse(QPointF(s * 0.5, s * 0.75), s * 0.055, s * 0.055);
    }
    return pixmap;
}

bool is_builtin(const std::string& icon) {
    return icon == "check" || icon == "cancel" || icon == "info" || icon == "question" || icon == "warning";
}

// Building the box fails here, before anything is shown, when the picture is missing.
QPixmap load_icon(const MessageBoxSpec& spec) {
    // A zero or negative icon_size becomes 1, so the pixmap and the scaled picture always have a
    // positive side.
    const int size = spec.icon_size > 0 ? spec.icon_size : 1;
    if (is_builtin(spec.icon)) {
        return builtin_icon(spec.icon, size);
    }
    QImage picture(QString::fromStdString(spec.icon));
    // QImage is null when the file is missing or is not a readable picture format.
    if (picture.isNull()) {
        throw std::runtime_error("Cannot open the picture \"" + spec.icon + "\" for the message box.");
    }
    // The aspect ratio is ignored, so a non-square picture is stretched into a size-by-size
    // square.
    return QPixmap::fromImage(picture.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

class BoxDialog : public QDialog {
public:
    BoxDialog(const MessageBoxSpec& spec, const QPixmap& icon) {
        setObjectName("vxhMessageBox");
        setWindowTitle(QString::fromStdString(spec.title));
        setWindowModality(Qt::ApplicationModal);
        setMinimumSize(400, 200);

        auto* iconLabel = new QLabel(this);
        iconLabel->setObjectName("icon");
        iconLabel->setPixmap(icon);
        iconLabel->setAlignment(Qt::AlignCenter);

        // Created without a parent; the scroll area takes it over through setWidget.
        auto* messageLabel = new QLabel(QString::fromStdString(spec.message));
        messageLabel->setObjectName("message");
        messageLabel->setWordWrap(true);
        // Plain text, so any markup characters in a message show exactly as typed.
        messageLabel->setTextFormat(Qt::PlainText);
        messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

        // A message of any length (a whole failure report) reads to its end: it scrolls, and the
        // box stays within the screen.
        auto* messageArea = new QScrollArea(this);
        messageArea->setObjectName("messageArea");
        messageArea->setFrameShape(QFrame::NoFrame);
        messageArea->setWidgetResizable(true);
        messageArea->setWidget(messageLabel);

        auto* body = new QHBoxLayout;
        body->addWidget(iconLabel, 0, Qt::AlignTop);
        body->addSpacing(12);
        body->addWidget(messageArea, 1);

        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        for (const auto& option : spec.options) {
            auto* button = new QPushButton(QString::fromStdString(option), this);
            button->setMinimumWidth(100);
            // Each button's text is captured by value, so answer holds the pressed option after
            // the dialog closes.
            connect(button, &QPushButton::clicked, this, [this, option] {
                answer = option;
                accept();
            });
            buttons->addWidget(button);
        }
        buttons->addStretch(1);

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 20, 20, 16);
        layout->addLayout(body, 1);
        layout->addSpacing(12);
        layout->addLayout(buttons);
        // Runs last because it measures the finished layout's minimum size.
        fit_to_screen(messageArea, messageLabel);
    }

    // Stays empty unless an option was pressed: Escape and the close button reject.
    std::optional<std::string> answer;

private:
    // The area asks for the room its text needs, but the box no more than the screen allows (the
    // two thirds Qt gives a new window); beyond that the text scrolls.
    void fit_to_screen(QScrollArea* area, QLabel* text) {
        const QScreen* screen = this->screen();
        // Two thirds of the available screen, or of 1024x768 when there is no screen: a 1920x1080
        // screen gives 1280x720.
        const QSize room = (screen != nullptr ? screen->availableGeometry().size() : QSize(1024, 768)) * 2 / 3;
        const int scroll_bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        const int width = std::min(text->sizeHint().width(), room.width());
        const int height = text->heightForWidth(width);
        // Example: text wanting 2000 pixels is wrapped at 1280. If that needs 900 pixels of
        // height, the area asks for 1280 plus a scroll bar in width and 720 in height.
        area->setMinimumSize(width + (height > room.height() ? scroll_bar : 0), std::min(height, room.height()));

        // The icon, margins and buttons add to what the area needs, and any excess over the room
        // is taken back from the area. For example, a layout minimum of 1340x760 shrinks the area
        // by 60 wide and 40 high.
        const QSize over = layout()->totalMinimumSize() - room;
        area->setMinimumSize(area->minimumWidth() - std::max(0, over.width()),
                             area->minimumHeight() - std::max(0, over.height()));
        // The box may not grow past the room, except where its minimum size already does.
        setMaximumSize(room.expandedTo(minimumSize()));
    }
};

} // namespace

std::optional<std::string> ask_message_box(const MessageBoxSpec& spec) {
    if (auto respond = current_responder()) {
        return respond(spec);
    }
    require_ui_thread("A message box", "shown");
    // The icon loads before the dialog is built, so a missing picture throws before anything
    // appears.
    BoxDialog box(spec, load_icon(spec));
    // exec runs a nested event loop until a button accepts or Escape or the close control rejects.
    box.exec();
    return box.answer;
}

void show_message_box(const MessageBoxSpec& spec) {
    if (auto respond = current_responder()) {
        // The responder's answer is discarded, since no caller waits for one.
        respond(spec);
        return;
    }
    require_ui_thread("A message box", "shown");
    // With no parent and WA_DeleteOnClose, the dialog frees itself when closed, because nothing
    // else holds it after this returns.
    auto* box = new BoxDialog(spec, load_icon(spec));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    box->raise();
    box->activateWindow();
}

void set_message_box_responder(MessageBoxResponder new_responder) {
    std::lock_guard lock(responder_mutex);
    responder = std::move(new_responder);
}

} // namespace vxh::gui
