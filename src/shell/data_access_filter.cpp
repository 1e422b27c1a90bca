#include "shell/data_access_filter.h"

#include "shell/data_access_diagnostics.h"

namespace quorvel {

Result<FilterCriterion> ParseFilter(const QString& text) {
  const DataAccessError malformed = MakeError(
      kErrInvalidArgument,
      QStringLiteral("The filter \"%1\" is not of the form column LIKE 'value'.").arg(text));
  qsizetype i = 0;
  const qsizetype n = text.size();
  auto skip_spaces = [&] {
    while (i < n && text[i].isSpace()) ++i;
  };
  skip_spaces();
  FilterCriterion criterion;
  if (i < n && text[i] == u'[') {
    ++i;
    for (;; ++i) {
      if (i >= n) return malformed;
      if (text[i] == u']') {
        if (i + 1 < n && text[i + 1] == u']') {
          criterion.column += u']';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      criterion.column += text[i];
    }
  } else {
    const qsizetype start = i;
    while (i < n && !text[i].isSpace()) ++i;
    criterion.column = text.mid(start, i - start);
  }
  const qsizetype before_keyword = i;
  skip_spaces();
  if (criterion.column.isEmpty() || i == before_keyword ||
      text.mid(i, 4).compare(u"LIKE", Qt::CaseInsensitive) != 0) {
    return malformed;
  }
  i += 4;
  const qsizetype after_keyword = i;
  skip_spaces();
  if (i == after_keyword || i >= n || text[i] != u'\'') return malformed;
  ++i;
  for (;; ++i) {
    if (i >= n) return malformed;
    if (text[i] == u'\'') {
      if (i + 1 < n && text[i + 1] == u'\'') {
        criterion.literal += u'\'';
        ++i;
        continue;
      }
      ++i;
      break;
    }
    criterion.literal += text[i];
  }
  skip_spaces();
  if (i != n) return malformed;
  return criterion;
}

}  // namespace quorvel
