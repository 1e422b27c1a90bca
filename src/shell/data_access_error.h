#pragma once

// The one error type of data access and the value-or-error result that carries it.

#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel {

struct DataAccessError {
  int32_t number = 0;
  QString description;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::move(value)) {}                // NOLINT(runtime/explicit)
  Result(DataAccessError error) : data_(std::move(error)) {}  // NOLINT(runtime/explicit)

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(data_); }
  const T& value() const { return std::get<0>(data_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const DataAccessError& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, DataAccessError> data_;
};

// Success or an error, for operations that return nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(DataAccessError error) : error_(std::move(error)) {}  // NOLINT(runtime/explicit)
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const DataAccessError& error() const { return *error_; }

 private:
  std::optional<DataAccessError> error_;
};

}  // namespace quorvel
