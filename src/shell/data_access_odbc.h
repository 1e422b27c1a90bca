#pragma once

// Small ODBC helpers shared inside the data layer: handle ownership and wide text.

#include <sql.h>
#include <sqlext.h>

#include <QString>

#include "shell/data_access_columns.h"

namespace quorvel {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR must be UTF-16");

inline const SQLWCHAR* Wide(const QString& text) {
  return reinterpret_cast<const SQLWCHAR*>(text.utf16());
}

inline QString FromWide(const SQLWCHAR* text, qsizetype length) {
  return TextOfUnits(reinterpret_cast<const char16_t*>(text), length);
}

// Owns one ODBC handle.
class Handle {
 public:
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
  }
  ~Handle() { Free(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void Free() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
    handle_ = SQL_NULL_HANDLE;
  }
  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

}  // namespace quorvel
