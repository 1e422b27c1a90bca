#include "logins/user_logins.h"

#include "logins/user_statements.h"
#include "shell/server_connection.h"
#include "shell/trim.h"

namespace quorvel {

TextList ReadLoginNames() {
  TextList names;
  Result<std::unique_ptr<Recordset>> answer = ExecuteOnServer(LoginQuery());
  if (!answer.ok() || !*answer) return names;
  Recordset& rows = **answer;
  // Looked up once: the column is read for every one of possibly very many rows.
  const int column = rows.ColumnIndex(QStringLiteral("loginname"));
  if (std::optional<TextList> all = rows.ColumnTexts(column)) {
    // Every row has a name: the list is the column itself, shared rather than copied.
    names = std::move(*all);
  } else if (column >= 0) {
    for (; !rows.Eof(); rows.MoveNext()) {
      Result<std::optional<QStringView>> value = rows.FieldText(column);
      if (!value.ok() || !*value) continue;
      names.append(**value);
    }
  }
  rows.Close();
  return names;
}

int16_t AddLoginWithRole(const NewLogin& login) {
  const int16_t added =
      ExecuteCommand(AddLoginStatement(login.login, login.password, login.database));
  if (added == 0) return 0;
  return ExecuteCommand(AddServerRoleMemberStatement(login.login, login.role));
}

}  // namespace quorvel
