#pragma once
// Placing a widget by a position relative to its parent and an anchor, the way every window of
// the launcher lays itself out. The widget stays there: when the parent is resized, when the
// widget is resized, and when its preferred size changes (a label given a new text).

#include <string>

class QWidget;

namespace vxh::app {

// The point of the widget that lies at the relative position: its centre, or the middle of its
// west or east edge.
enum class Anchor { center, w, e };

// "center", "w" or "e"; throws std::invalid_argument for anything else.
Anchor anchor_from_name(const std::string& name);

// Puts w (a child widget) with its anchor point at (relx * parent width, rely * parent height)
// and shows it. A widget with a fixed size (minimum == maximum) keeps it; any other widget takes
// its size hint. Placing an already placed widget again moves it to the new place.
void place(QWidget* w, double relx, double rely, Anchor anchor = Anchor::center);
void place(QWidget* w, double relx, double rely, const std::string& anchor);

// Hides w; it keeps its place for the next show or place.
void place_forget(QWidget* w);

// Applies w's placement at once (size hint and position), e.g. right after its picture changed.
// Does nothing for a widget that was never placed.
void refresh_placement(QWidget* w);

// Whether w has been placed, and where (for tests and flows that move widgets).
struct PlaceInfo {
    double relx = 0;
    double rely = 0;
    Anchor anchor = Anchor::center;
};
bool placement_of(const QWidget* w, PlaceInfo* out);

} // namespace vxh::app
