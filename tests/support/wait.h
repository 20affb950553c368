#pragma once
// QCoro 0.8's waitFor never returns when the awaited task throws (its event loop is only quit on
// success). waitOrThrow runs the task to its end and rethrows its exception on the caller's side.
#include <QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>

template <typename T>
T waitOrThrow(QCoro::Task<T>&& task) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr& e) -> QCoro::Task<void> {
            try {
                co_await std::move(t);
            } catch (...) {
                e = std::current_exception();
            }
        }(std::move(task), error));
        if (error) std::rethrow_exception(error);
    } else {
        auto result = QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr& e) -> QCoro::Task<std::optional<T>> {
            try {
                co_return co_await std::move(t);
            } catch (...) {
                e = std::current_exception();
                co_return std::nullopt;
            }
        }(std::move(task), error));
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}
