#pragma once

// A list of texts stored end to end (value_store.h): one piece of memory for thousands of names
// instead of one a name, and no copy when it is handed on. Copies share the texts until one of
// them is changed.

#include <QString>
#include <QStringList>
#include <QStringView>
#include <initializer_list>
#include <memory>

#include "shell/value_store.h"

namespace quorvel {

class TextList {
 public:
  TextList() = default;
  TextList(std::initializer_list<QStringView> texts);
  TextList(const QStringList& texts);  // NOLINT(runtime/explicit): a list of texts either way
  // The values, shared (none of them null).
  explicit TextList(std::shared_ptr<PackedValues<char16_t>> values) : values_(std::move(values)) {}

  qsizetype size() const { return values_ ? static_cast<qsizetype>(values_->size()) : 0; }
  bool isEmpty() const { return size() == 0; }
  // Valid while this list lives and is not changed.
  QStringView at(qsizetype i) const {
    const char16_t* units = nullptr;
    size_t length = 0;
    values_->Get(static_cast<size_t>(i), &units, &length);
    return QStringView(units, static_cast<qsizetype>(length));
  }
  QStringView first() const { return at(0); }
  QStringView last() const { return at(size() - 1); }
  bool contains(const QString& text) const;
  QStringList toStringList() const;

  void append(QStringView text) { Own().Append(text.utf16(), static_cast<size_t>(text.size())); }
  // The last text replaced (there must be one).
  void replaceLast(QStringView text);

  friend bool operator==(const TextList& a, const TextList& b);
  friend bool operator==(const TextList& a, const QStringList& b);

 private:
  // Storage of this list's own, the texts copied when another list shares them.
  PackedValues<char16_t>& Own() {
    if (!values_ || values_.use_count() > 1) MakeOwn();
    return *values_;
  }
  void MakeOwn();

  std::shared_ptr<PackedValues<char16_t>> values_;
};

}  // namespace quorvel
