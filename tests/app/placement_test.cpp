// Relative placement: anchors, parent resizes, text changes, fixed sizes; and the window lease
// that keeps a window alive while other threads use it.

#include "app/placement.h"
#include "app/window_life.h"

#include "support/qt_app.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vxh::test {
namespace {

using app::Anchor;

// Posted events go first, so that the deferred layout work from text changes and parent resizes is
// done before the positions are checked.
void process_events() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

class PlacementTest : public ::testing::Test {
protected:
    // Creates the shared application once, before any widget of the suite is built.
    static void SetUpTestSuite() { qt_app(); }
    void SetUp() override {
        // A 400 x 200 parent turns the relative values into round pixels: 0.25 of 400 is 100 and
        // 0.5 of 200 is 100.
        parent_.resize(400, 200);
        parent_.show();
    }
    QWidget parent_;
};

TEST_F(PlacementTest, AnchorsPutTheirPointAtTheRelativePosition) {
    struct Row {
        const char* name;
        Anchor anchor;
        int expected_x; // for a 40 x 20 widget at relx 0.25 of 400
    };
    // For a 40-wide widget, center puts its middle at 100 (left 80), west its left edge at 100,
    // and east its right edge at 100 (left 60); all three share the vertical centre, so y is 100 -
    // 10.
    const Row rows[] = {{"center", Anchor::center, 100 - 20}, {"west", Anchor::w, 100}, {"east", Anchor::e, 100 - 40}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh child each row, destroyed at the end of the iteration, so no placement carries
        // over.
        QWidget child(&parent_);
        child.setFixedSize(40, 20);
        app::place(&child, 0.25, 0.5, row.anchor);
        EXPECT_TRUE(child.isVisible());
        EXPECT_EQ(child.pos(), QPoint(row.expected_x, 100 - 10));
        EXPECT_EQ(child.size(), QSize(40, 20)) << "a fixed size is kept";
    }
}

TEST_F(PlacementTest, FollowsParentResizesAndTextChanges) {
    QLabel west(QStringLiteral("short"), &parent_);
    QLabel centred(QStringLiteral("short"), &parent_);
    // The left edge sits at 0.1 of 400, that is 40, and at 80 after the resize to 800.
    app::place(&west, 0.1, 0.5, Anchor::w);
    app::place(&centred, 0.5, 0.25, "center");
    const int centre_before = centred.x() + centred.width() / 2;

    west.setText(QStringLiteral("a much longer text than before"));
    centred.setText(QStringLiteral("a much longer text than before"));
    process_events();
    EXPECT_EQ(west.x(), 40) << "the west edge stays";
    EXPECT_EQ(west.size(), west.sizeHint()) << "the label takes its new size";
    // One pixel of slack, since halving an odd width rounds down.
    EXPECT_LE(std::abs(centred.x() + centred.width() / 2 - centre_before), 1) << "the centre stays";
    EXPECT_EQ(centred.size(), centred.sizeHint());

    parent_.resize(800, 400);
    process_events();
    EXPECT_EQ(west.x(), 80);
    EXPECT_EQ(west.y() + west.height() / 2, 200);
    EXPECT_LE(std::abs(centred.x() + centred.width() / 2 - 400), 1);
}

TEST_F(PlacementTest, HiddenWidgetsKeepTheirPlaceAndResizedOnesTheirAnchor) {
    QPushButton button(QStringLiteral("Go"), &parent_);
    app::place(&button, 0.5, 0.5, Anchor::e);
    app::place_forget(&button);
    EXPECT_FALSE(button.isVisible());
    button.setText(QStringLiteral("Go somewhere far away"));
    button.show();
    process_events();
    // The east anchor keeps the right edge at 0.5 of 400 even after a hide, a longer text and a
    // show.
    EXPECT_EQ(button.x() + button.width(), 200);

    button.setFixedSize(30, 30);
    process_events();
    EXPECT_EQ(button.x() + button.width(), 200);
    // A 30-high widget centred on 100 has its top at 85.
    EXPECT_EQ(button.y(), 100 - 15);

    app::PlaceInfo info;
    ASSERT_TRUE(app::placement_of(&button, &info));
    EXPECT_EQ(info.anchor, Anchor::e);
    QWidget never_placed(&parent_);
    EXPECT_FALSE(app::placement_of(&never_placed, nullptr));
    EXPECT_THROW(app::anchor_from_name("ne"), std::invalid_argument);
}

struct Dummy {
    int value = 7;
};

TEST(WindowLife, ClosingWaitsForLeasesAndRefusesNewOnes) {
    Dummy window;
    auto life = std::make_shared<app::WindowLife<Dummy>>(&window);
    auto lease = life->acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->value, 7);
    EXPECT_EQ(life->leases_out(), 1);

    std::atomic<bool> released{false};
    std::atomic<int> pumps{0};
    // The thread owns the only lease through the shared pointer; assigning an empty lease releases
    // it.
    std::thread holder([&, held = std::make_shared<decltype(lease)>(std::move(lease))] {
        while (!life->closing()) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(life->acquire()) << "no new lease once closing";
        // Holding the lease a while longer makes close_and_wait wait, and pump, before it can
        // return.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        released = true;
        *held = {};
    });
    // Blocks until no lease is out, calling the lambda again and again meanwhile.
    life->close_and_wait([&] { ++pumps; });
    EXPECT_TRUE(released);
    EXPECT_GT(pumps.load(), 0) << "the event loop keeps running while it waits";
    EXPECT_EQ(life->leases_out(), 0);
    holder.join();
}

} // namespace
} // namespace vxh::test
