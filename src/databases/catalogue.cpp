#include "databases/catalogue.h"

#include "shell/app_settings.h"
#include "shell/server_connection.h"
#include "shell/sql_text.h"

namespace quorvel {
namespace {

constexpr char kDatabasesStatement[] = "sp_databases";
constexpr char kNameColumn[] = "DATABASE_NAME";

// What the connection component answers for an operation on a connection that is not there.
DataAccessError NoConnectionError() {
  return {3704, QStringLiteral("Operation is not allowed when the object is closed.")};
}

// A name that is null cannot be read as text: the row is not readable.
DataAccessError NullNameError() { return {94, QStringLiteral("Invalid use of Null")}; }

bool Fail(const DataAccessError& error, bool answer) {
  ShowErrorBox(QString(), error);
  return answer;
}

}  // namespace

std::optional<TextList>& DatabaseNames() {
  static std::optional<TextList> names;
  return names;
}

void ResetDatabaseNamesForTest() { DatabaseNames().reset(); }

bool LoadDatabaseList(const QString& name) {
  bool answer = false;
  if (!ServerConnection()) return Fail(NoConnectionError(), answer);
  Result<std::unique_ptr<Recordset>> executed =
      ServerConnection()->Execute(QString::fromLatin1(kDatabasesStatement));
  if (!executed) return Fail(executed.error(), answer);
  Recordset& rows = **executed;

  // Rebuilt in place: a row that cannot be read leaves the names before it and one empty text.
  const QString name_column = QString::fromLatin1(kNameColumn);
  const int column = rows.ColumnIndex(name_column);
  int row_count = 0;
  if (std::optional<TextList> all = rows.ColumnTexts(column); all && !all->isEmpty()) {
    // Every row's name is text: the list is the column itself, shared rather than copied.
    row_count = static_cast<int>(all->size());
    DatabaseNames() = std::move(*all);
  } else {
    TextList& names = DatabaseNames().emplace(TextList{QStringView()});
    for (; !rows.Eof(); rows.MoveNext()) {
      // Row k goes into element k; the one empty element takes the first row. A row that
      // cannot be read leaves its element empty.
      Result<std::optional<QStringView>> value = rows.FieldText(column);
      if (!value || !*value) {
        if (row_count > 0) names.append(QStringView());
        return Fail(value ? NullNameError() : value.error(), answer);
      }
      if (row_count == 0) {
        names.replaceLast(**value);
      } else {
        names.append(**value);
      }
      ++row_count;
    }
  }

  if (!name.isEmpty()) {
    const Status filtered =
        rows.SetFilter(name_column + QStringLiteral(" LIKE ") + StringLiteral(name));
    if (!filtered) return Fail(filtered.error(), answer);
    answer = !rows.Eof();
  } else {
    answer = row_count > 0;
  }
  rows.Close();
  return answer;
}

ComboFill PlanComboFill(const std::optional<TextList>& names, const QString& reselect_name) {
  ComboFill fill;
  if (!names) return fill;
  fill.entries = *names;
  if (fill.entries.isEmpty()) return fill;
  fill.selected = 0;
  for (qsizetype i = 0; i < fill.entries.size(); ++i) {
    const QStringView entry = fill.entries.at(i);
    if (entry == reselect_name) {
      fill.selected = static_cast<int>(i);
    }
  }
  return fill;
}

QString ReselectName(ReselectRule rule, const QString& current_text) {
  if (rule == ReselectRule::kBasePage && current_text.isEmpty()) return AppSettings().BaseName;
  return current_text;
}

}  // namespace quorvel
