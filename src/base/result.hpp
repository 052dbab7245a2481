// How a fallible step reports: a value, or the failure that took its place. A step that yields
// nothing is a Result<void, E>.
//
//   base::Result<int> port = server.Listen();
//   if (!port) Log(port.Error());  // "listen tcp :3001: bind: address already in use"
//
//   return base::Failure{"epoll_create1: " + base::ErrnoText(errno)};
//   if (!events) return base::FailureOf(events);  // pass a step's failure on
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// A failure on its way into a Result.
template <typename E>
struct Failure {
  explicit Failure(E failure) : error(std::move(failure)) {}
  E error;
};
Failure(const char*)->Failure<std::string>;

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  // Implicit both ways, so that a step returns its value or its Failure as it stands.
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  explicit operator bool() const { return state_.index() == 0; }
  T& operator*() { return std::get<0>(state_); }
  const T& operator*() const { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  // Only for a failed result.
  const E& Error() const { return std::get<1>(state_); }
  E& Error() { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// A step that yields nothing but may fail.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> failure) : error_(std::move(failure.error)) {}

  explicit operator bool() const { return !error_.has_value(); }
  const E& Error() const { return *error_; }
  E& Error() { return *error_; }

 private:
  std::optional<E> error_;
};

// The failure of a failed `result`, to pass on from a step that fails the same way; the error is
// moved out of `result`.
template <typename T, typename E>
Failure<E> FailureOf(Result<T, E>& result) {
  return Failure<E>(std::move(result.Error()));
}

}  // namespace base
