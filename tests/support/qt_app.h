#pragma once
// The QApplication a widget test program needs, made once on first use and kept for the whole
// run (tests that need to destroy one make their own).

#include <QApplication>

namespace vxh::test {

inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "vxh_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

} // namespace vxh::test
