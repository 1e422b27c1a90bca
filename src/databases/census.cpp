#include "databases/census.h"

#include <algorithm>
#include <limits>

#include "shell/server_connection.h"
#include "shell/sql_text.h"
#include "shell/trim.h"

namespace quorvel {
namespace {

// The trailing blank is part of the statement as the server receives it.
constexpr char kWhoStatement[] = "EXEC sp_who ";

}  // namespace

Result<int16_t> CountConnections(const QString& name) {
  ResultText() = QStringLiteral("");
  Result<std::unique_ptr<Recordset>> executed = ExecuteOnServer(QString::fromLatin1(kWhoStatement));
  if (!executed) return executed.error();
  Recordset& rows = **executed;
  // Without the filter every session would be counted.
  if (const Status filtered = rows.SetFilter(QStringLiteral("dbname LIKE ") + StringLiteral(name));
      !filtered.ok()) {
    return filtered.error();
  }
  const auto count =
      static_cast<int16_t>(std::min<int>(rows.RecordCount(), std::numeric_limits<int16_t>::max()));
  QString host_list = QStringLiteral("");
  const int host_column = rows.ColumnIndex(QStringLiteral("hostname"));
  for (; !rows.Eof(); rows.MoveNext()) {
    Result<std::optional<QStringView>> host = rows.FieldText(host_column);
    if (!host || !*host) continue;
    host_list += TrimSpaces(**host);
    host_list += u"\r\n";
  }
  rows.Close();
  ResultText() = host_list;
  return count;
}

}  // namespace quorvel
