#pragma once

// The only place where outside text is put into SQL.

#include <QString>

namespace quorvel {

// N'...' with every ' doubled.
QString UnicodeLiteral(const QString& text);
// '...' with every ' doubled.
QString StringLiteral(const QString& text);
// [...] with every ] doubled.
QString DelimitIdentifier(const QString& name);

}  // namespace quorvel
