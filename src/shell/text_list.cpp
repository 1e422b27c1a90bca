#include "shell/text_list.h"

namespace quorvel {
TextList::TextList(std::initializer_list<QStringView> texts) {
  for (QStringView text : texts) append(text);
}

TextList::TextList(const QStringList& texts) {
  for (const QString& text : texts) append(text);
}

bool TextList::contains(const QString& text) const {
  for (qsizetype i = 0; i < size(); ++i) {
    if (at(i) == text) return true;
  }
  return false;
}

QStringList TextList::toStringList() const {
  QStringList texts;
  texts.reserve(size());
  for (qsizetype i = 0; i < size(); ++i) texts.append(at(i).toString());
  return texts;
}

void TextList::replaceLast(QStringView text) {
  Own().ReplaceLast(text.utf16(), static_cast<size_t>(text.size()));
}

void TextList::MakeOwn() {
  auto own = std::make_shared<PackedValues<char16_t>>();
  if (values_) {
    for (size_t i = 0; i < values_->size(); ++i) own->Append(values_->Data(i), values_->Length(i));
  }
  values_ = std::move(own);
}

bool operator==(const TextList& a, const TextList& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (a.at(i) != b.at(i)) return false;
  }
  return true;
}

bool operator==(const TextList& a, const QStringList& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (a.at(i) != b[i]) return false;
  }
  return true;
}

}  // namespace quorvel
