#pragma once

// The record set's client-side filter: one criterion "column LIKE 'literal'".

#include <QString>

#include "shell/data_access_error.h"

namespace quorvel {

// The literal with its doubled quotes undone; the column as written or [delimited].
struct FilterCriterion {
  QString column;
  QString literal;
};

// Refused with 3001 when the text is not of that form.
Result<FilterCriterion> ParseFilter(const QString& text);

}  // namespace quorvel
