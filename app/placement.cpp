/*
 * Keeps a child widget at a point given as fractions of its parent's size, through a hidden
 * Placement object attached to the widget as its QObject child. place creates that object once, or
 * updates it, and then applies it. After that, the object's event filters on the widget and on its
 * parent apply the placement again on show, font, style, resize and layout-request events. apply
 * settles the size first and then calls move_only, which turns the fractions and the anchor into a
 * top-left point.
 */
#include "app/placement.h"

#include <QEvent>
#include <QWidget>

#include <cmath>
#include <stdexcept>

namespace vxh::app {
namespace {

// Lives as a child of the placed widget and watches both it and its parent.
class Placement : public QObject {
public:
    // Parented to the widget, so it is deleted along with it; the parent filter goes on the parent
    // present at construction.
    Placement(QWidget* widget, PlaceInfo info) : QObject(widget), widget_(widget), info_(info) {
        widget_->installEventFilter(this);
        if (QWidget* parent = widget_->parentWidget()) {
            parent->installEventFilter(this);
        }
    }

    void set(PlaceInfo info) { info_ = info; }
    const PlaceInfo& info() const { return info_; }

    // Takes the size hint (unless the size is fixed) and moves to the anchored position.
    void apply() {
        if (!fixed_size()) {
            // The minimum size hint raises the hint; the result is then clamped to the maximum and
            // raised to the minimum, so the minimum wins when the two conflict.
            const QSize hint = widget_->sizeHint().expandedTo(widget_->minimumSizeHint());
            if (hint.isValid() && hint != widget_->size()) {
                widget_->resize(hint.boundedTo(widget_->maximumSize()).expandedTo(widget_->minimumSize()));
            }
        }
        move_only();
    }

    void move_only() {
        QWidget* parent = widget_->parentWidget();
        if (!parent) {
            return;
        }
        // Example: relx 0.5 on a 500-wide parent gives x_at 250, so a 200-wide centred widget gets
        // x 150 and an e-anchored one 50. The anchor only chooses x: the widget's vertical middle
        // always lies on y_at, e.g. rely 0.9, height 300, h 8 gives y 266.
        const int x_at = static_cast<int>(std::lround(info_.relx * parent->width()));
        const int y_at = static_cast<int>(std::lround(info_.rely * parent->height()));
        const int w = widget_->width();
        const int h = widget_->height();
        int x = x_at;
        switch (info_.anchor) {
        case Anchor::center:
            x = x_at - w / 2;
            break;
        case Anchor::w:
            break;
        case Anchor::e:
            x = x_at - w;
            break;
        }
        const QPoint target(x, y_at - h / 2);
        if (widget_->pos() != target) {
            widget_->move(target);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_) {
            switch (event->type()) {
            case QEvent::Show:
            case QEvent::FontChange:
            case QEvent::StyleChange:
                apply();
                break;
            case QEvent::Resize:
                // A size set from outside (a picture swap, a fixed size): keep the anchor point.
                move_only();
                break;
            default:
                break;
            }
        } else if (watched == widget_->parentWidget()) {
            switch (event->type()) {
            case QEvent::Resize:
            case QEvent::Show:
            // Posted to the parent when a child's size hint changes (QWidget::updateGeometry).
            case QEvent::LayoutRequest:
                apply();
                break;
            default:
                break;
            }
        }
        // Returning false lets every event reach its target as usual; the filter only observes.
        return false;
    }

private:
    // Equal minimum and maximum, as setFixedSize produces, marks a size apply must not touch.
    bool fixed_size() const { return widget_->minimumSize() == widget_->maximumSize(); }

    QWidget* widget_;
    PlaceInfo info_;
};

Placement* find_placement(const QWidget* w) {
    if (!w) {
        return nullptr;
    }
    // The first Placement child is used; place reuses an existing one, so it never adds a second.
    for (QObject* child : w->children()) {
        if (auto* p = dynamic_cast<Placement*>(child)) {
            return p;
        }
    }
    return nullptr;
}

} // namespace

Anchor anchor_from_name(const std::string& name) {
    if (name == "center") {
        return Anchor::center;
    }
    if (name == "w") {
        return Anchor::w;
    }
    if (name == "e") {
        return Anchor::e;
    }
    // Matching is exact and case-sensitive, so "Center" is rejected.
    throw std::invalid_argument("bad anchor \"" + name + "\": must be center, w or e");
}

void place(QWidget* w, double relx, double rely, Anchor anchor) {
    const PlaceInfo info{relx, rely, anchor};
    Placement* p = find_placement(w);
    if (p) {
        p->set(info);
    } else {
        p = new Placement(w, info);
    }
    // The info is stored before show, so a Show event caught afterwards applies the new place.
    p->apply();
    w->show();
}

void place(QWidget* w, double relx, double rely, const std::string& anchor) {
    place(w, relx, rely, anchor_from_name(anchor));
}

void place_forget(QWidget* w) {
    // Only hides: the Placement stays, so placement_of still reports the widget as placed and a
    // later show re-applies its place.
    w->hide();
}

void refresh_placement(QWidget* w) {
    if (Placement* p = find_placement(w)) {
        p->apply();
    }
}

bool placement_of(const QWidget* w, PlaceInfo* out) {
    const Placement* p = find_placement(w);
    if (!p) {
        return false;
    }
    // out may be null when only whether the widget is placed matters.
    if (out) {
        *out = p->info();
    }
    return true;
}

} // namespace vxh::app
