#pragma once
// The one way other threads reach the widgets: every widget change, box or
// question asked for by a worker or download thread runs on the UI thread, in
// the order each thread asks for it.

#include <functional>
#include <optional>
#include <type_traits>

namespace vxh::app::ui {

// Must be called once on the UI thread after the QApplication exists.
void install();

bool on_ui_thread();

// Queues fn for the UI thread and returns at once. Called on the UI thread it is
// queued too: it runs when the UI thread next handles events.
void post(std::function<void()> fn);

// Runs fn on the UI thread and waits for it; exceptions thrown by fn are rethrown
// here. Called on the UI thread it runs directly (no deadlock).
void run_blocking(const std::function<void()>& fn);

template <class F> auto ask(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        run_blocking([&] { fn(); });
    } else {
        std::optional<R> result;
        run_blocking([&] { result.emplace(fn()); });
        return std::move(*result);
    }
}

} // namespace vxh::app::ui
