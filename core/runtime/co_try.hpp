#pragma once

// Early return of a failure from a coroutine that answers with
// std::expected, the way errors are handed on everywhere in the agent:
//
//   CO_TRY(const Pairing added, co_await add_connection(app, ...));
//
// evaluates the expression (a std::expected); when it holds an error, the
// coroutine co_returns that error (converted to its own error type),
// otherwise the declaration is initialised with the value.
// CO_TRY_VOID(co_await save(...)) does the same for std::expected<void, E>.
//
// The declaration may not contain a comma; name a type alias first. The
// expression is evaluated in a statement of its own, which also keeps it out
// of the co_await expressions that GCC 12 mishandles (core/runtime/runtime.hpp).

#include <expected>
#include <utility>

#define CB_CO_TRY_JOIN2(a, b) a##b
#define CB_CO_TRY_JOIN(a, b) CB_CO_TRY_JOIN2(a, b)
#define CB_CO_TRY_RESULT CB_CO_TRY_JOIN(co_try_result_, __LINE__)

#define CO_TRY(declaration, ...)                                                         \
  auto CB_CO_TRY_RESULT = (__VA_ARGS__);                                                 \
  if (!CB_CO_TRY_RESULT) co_return std::unexpected(std::move(CB_CO_TRY_RESULT).error()); \
  declaration = std::move(*CB_CO_TRY_RESULT)

#define CO_TRY_VOID(...)                                        \
  if (auto CB_CO_TRY_RESULT = (__VA_ARGS__); !CB_CO_TRY_RESULT) \
  co_return std::unexpected(std::move(CB_CO_TRY_RESULT).error())
