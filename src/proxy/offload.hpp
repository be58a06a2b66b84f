#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "proxy/asio.hpp"
#include "common/workers.hpp"

namespace postwick::proxy {

// What Offload hands back for a call that returns R: R itself, or
// std::monostate for a call that returns nothing.
template <class F>
using OffloadValue =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

// Runs the blocking call fn on a worker thread and resumes the awaiting
// coroutine on its own executor with the result:
//
//   auto found = co_await Offload(pool, [&] { return engine.Resolve(ip); });
//   if (!found) ...  // the pool's queue was full (or the call threw)
//
// The coroutine stays suspended while fn runs, so fn may refer to its locals.
template <class F>
auto Offload(WorkerPool& pool, F fn) {
  using R = OffloadValue<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
      [&pool](auto handler, F call) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto task = [h, call = std::move(call), work]() mutable {
          std::optional<R> r;
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              call();
              r.emplace();
            } else {
              r.emplace(call());
            }
          } catch (const std::exception&) {
            r.reset();
          }
          asio::post(work, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        };
        if (!pool.TryPost(std::move(task))) asio::post(ex, [h]() mutable { (*h)(std::optional<R>{}); });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace postwick::proxy
