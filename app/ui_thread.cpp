#include "app/ui_thread.h"

#include "app/exception_hooks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vxh::app::ui {

namespace {

class Carrier;

// Guards carrier_ and alive_: a call is queued only while the carrier exists, and
// the carrier's destruction waits for a queuing that has already started.
std::mutex carrier_mutex;
Carrier* carrier = nullptr;
bool alive = false;
std::thread::id ui_thread_id;

// Lives on the UI thread as a child of the application object, so it dies with
// it. Qt deletes the calls still queued for it then, which wakes their askers.
class Carrier : public QObject {
public:
    using QObject::QObject;
    ~Carrier() override {
        std::lock_guard lock(carrier_mutex);
        if (carrier == this) {
            carrier = nullptr;
            alive = false;
        }
    }
};

// One call of run_blocking. Whoever drops the last copy without having run the
// function (a call still queued when the application goes away) reports that to
// the waiting thread instead of leaving it hanging.
struct BlockingCall {
    explicit BlockingCall(const std::function<void()>& f) : fn(f) {}
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    ~BlockingCall() {
        if (!done) {
            result.set_exception(std::make_exception_ptr(
                std::runtime_error("The UI thread has shut down; the call was not carried out.")));
        }
    }
    void run() {
        done = true;
        try {
            fn();
            result.set_value();
        } catch (...) {
            result.set_exception(std::current_exception());
        }
    }

    const std::function<void()>& fn; // the asker waits, so its function outlives the call
    std::promise<void> result;
    bool done = false;
};

// Queues fn on the carrier; false when the application is gone.
template <class F> bool queue(F&& fn) {
    std::lock_guard lock(carrier_mutex);
    if (!alive || carrier == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(carrier, std::forward<F>(fn), Qt::QueuedConnection);
}

} // namespace

void install() {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        throw std::logic_error("ui::install needs the application object first.");
    }
    std::lock_guard lock(carrier_mutex);
    if (carrier != nullptr && carrier->parent() == app) {
        return;
    }
    carrier = new Carrier(app);
    alive = true;
    ui_thread_id = std::this_thread::get_id();
}

bool on_ui_thread() {
    std::lock_guard lock(carrier_mutex);
    return ui_thread_id != std::thread::id() && std::this_thread::get_id() == ui_thread_id;
}

void post(std::function<void()> fn) {
    // Nobody waits for a posted change, so a failure in it is reported like any
    // other unhandled exception instead of unwinding through the event loop.
    queue([fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            handle_unhandled_exception(std::current_exception());
        }
    });
}

void run_blocking(const std::function<void()>& fn) {
    if (on_ui_thread()) {
        fn();
        return;
    }
    auto call = std::make_shared<BlockingCall>(fn);
    auto finished = call->result.get_future();
    if (!queue([call] { call->run(); })) {
        call->done = true; // never queued: nothing else will report it
        throw std::runtime_error("The UI thread has shut down; the call was not carried out.");
    }
    call.reset();
    finished.get();
}

} // namespace vxh::app::ui
