// Times the failure report: an exception thrown inside a callback of the Qt event loop (as a
// failed start-up decision is) is described with its throw site's stack, named through libdw.
//
//   failure_report_bench [reports=20]
//
// Each report opens the loaded modules anew, so every one pays what the first one in a launcher
// pays; the goal is a fraction of a second each.

#include "app/exception_hooks.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[gnu::noinline]] void decide() {
    throw std::runtime_error("the start-up decision failed");
}

} // namespace

int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    int qt_argc = 1;
    QCoreApplication application(qt_argc, argv);
    std::vector<double> ms;
    std::size_t lines = 0;
    QTimer::singleShot(0, &application, [&] {
        for (int i = 0; i < reports; ++i) {
            try {
                decide();
            } catch (...) {
                const auto begun = Clock::now();
                const std::string text =
                    vxh::app::format_report(vxh::app::describe_exception(std::current_exception()));
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
                lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            }
        }
        QCoreApplication::quit();
    });
    QCoreApplication::exec();

    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    std::printf("failure report (%zu lines): first %.1f ms, median %.1f ms, slowest %.1f ms over %d reports\n", lines,
                first, ms[ms.size() / 2], ms.back(), reports);
    return 0;
}
