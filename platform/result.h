/*
 * Result<T> holds either a value of T or an Error with its text, in one variant; ok() tells which
 * side is held, and value() or error() reads that side. Result<void> keeps only an optional error
 * text, and an empty one means success.
 */
#pragma once
// Errors travel as values with a text.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantrel {

struct Error {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  // Index 0 is the value and index 1 the error. Calling value() on an error, or error() on a
  // value, throws std::bad_variant_access from std::get.
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call this only when ok() is false, because the optional holds a text only then.
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

inline Result<void> ok_result() { return {}; }

}  // namespace vantrel
