// Pictures of the main window: icons, picture labels, the hover effect and the pulsing animation.

#include "app/app.h"

#include "app/placement.h"

#include <QEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <filesystem>

namespace vxh::app {
namespace {

// The file at its own resolution; PictureError when it is missing or not a picture.
QImage open_picture(const std::string& folder, const std::string& name) {
    const std::string path = (std::filesystem::path(folder) / name).string();
    const QString qpath = QString::fromStdString(path);
    if (!QFileInfo(qpath).isFile()) {
        throw PictureError("No such file or directory: '" + path + "'");
    }
    QImageReader reader(qpath);
    QImage image = reader.read();
    if (image.isNull()) {
        throw PictureError("cannot identify image file '" + path + "'");
    }
    return image;
}

// The picture resized (smoothly) to show at `size` display pixels on a screen of ratio dpr.
QImage at_display_size(const QImage& image, QSize size, qreal dpr) {
    const QSize pixels(qMax(1, qRound(size.width() * dpr)), qMax(1, qRound(size.height() * dpr)));
    QImage out = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    out.setDevicePixelRatio(dpr);
    return out;
}

// Grows a picture label by 5 x 5 while the pointer is over it. Each change starts again from
// the full-resolution picture and the size it was given, so nothing accumulates.
class HoverEffect : public QObject {
public:
    HoverEffect(App* app, QLabel* label, QImage image, QSize size, qreal dpr)
        : QObject(label), app_(app), label_(label), image_(std::move(image)), size_(size), dpr_(dpr) {
        label_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == label_) {
            if (event->type() == QEvent::Enter) {
                app_->run_callback([this] { show_at(QSize(size_.width() + 5, size_.height() + 5)); });
            } else if (event->type() == QEvent::Leave) {
                app_->run_callback([this] { show_at(size_); });
            }
        }
        return false;
    }

private:
    void show_at(QSize size) {
        label_->setPixmap(QPixmap::fromImage(at_display_size(image_, size, dpr_)));
        // Keeps its centre where it was placed.
        refresh_placement(label_);
    }

    App* app_;
    QLabel* label_;
    QImage image_;
    QSize size_;
    qreal dpr_;
};

} // namespace

QImage App::ImageTK(const std::string& firstJoinPath, const std::string& imagePath, QSize size) const {
    return at_display_size(open_picture(firstJoinPath, imagePath), size, picture_dpr_);
}

App::ShownImage App::Display_Image(const std::string& firstJoinPath, const std::string& imagePath, QSize size, double x,
                                   double y) {
    require_ui_thread();
    QImage image = open_picture(firstJoinPath, imagePath);
    auto* label = new QLabel(this);
    label->setPixmap(QPixmap::fromImage(at_display_size(image, size, picture_dpr_)));
    place(label, x, y, Anchor::center);
    return {label, std::move(image), size};
}

void App::Hover_Image(QLabel* widget, const QImage& image_obj, QSize original_size) {
    require_ui_thread();
    new HoverEffect(this, widget, image_obj, original_size, picture_dpr_);
}

void App::Animate_Image(const std::string& firstJoinPath, const std::string& imagePath, QSize size, double x,
                        double y) {
    require_ui_thread();
    // One label and one timer for the window, whatever the number of steps: a new call takes
    // them over instead of adding more.
    const QImage image = open_picture(firstJoinPath, imagePath);
    if (!animation_label_) {
        animation_label_ = new QLabel(this);
        animation_label_->setObjectName(QStringLiteral("animated_image"));
    }
    if (!animation_timer_) {
        animation_timer_ = new QTimer(this);
        animation_timer_->setInterval(70);
    }
    animation_timer_->stop();
    animation_timer_->disconnect();

    struct State {
        double scale = 1.0;
        int direction = 1;
    };
    auto state = std::make_shared<State>();
    constexpr double step = 0.005;
    auto one_step = [this, image, size, x, y, state] {
        const QSize shown(static_cast<int>(size.width() * state->scale),
                          static_cast<int>(size.height() * state->scale));
        animation_label_->setPixmap(QPixmap::fromImage(at_display_size(image, shown, picture_dpr_)));
        place(animation_label_, x, y, Anchor::center);
        state->scale += state->direction * step;
        if (state->scale >= 1.01) {
            state->direction = -1;
        } else if (state->scale <= 0.97) {
            state->direction = 1;
        }
    };
    one_step();
    QObject::connect(animation_timer_, &QTimer::timeout, this, [this, one_step] { run_callback(one_step); });
    animation_timer_->start();
}

} // namespace vxh::app
