#include "shell/server_connection.h"

#include <algorithm>
#include <limits>

#include "shell/app_settings.h"
#include "shell/connection_string.h"
#include "shell/trim.h"
#include "shell/ui_services.h"

namespace quorvel {
namespace {

constexpr int kConnectionTimeoutSeconds = 45;
// What the program reports when a command finds no connection object at all.
constexpr int32_t kErrNoConnection = 91;

QVariant EmptyText() { return QVariant(QStringLiteral("")); }

DataAccessError NoConnectionError() {
  return DataAccessError{kErrNoConnection, QStringLiteral("There is no connection to the server.")};
}

}  // namespace

std::unique_ptr<Connection>& ServerConnection() {
  static std::unique_ptr<Connection> connection;
  return connection;
}

QVariant& ResultText() {
  static QVariant value = EmptyText();
  return value;
}

QString ResultTextForDisplay() {
  const QVariant& value = ResultText();
  if (value.isNull() || !value.isValid()) return QString();
  return value.toString();
}

int32_t& RecordsAffected() {
  static int32_t value = 0;
  return value;
}

void ResetServerConnectionForTest() {
  if (ServerConnection()) ServerConnection()->Close();
  ServerConnection().reset();
  ResultText() = EmptyText();
  RecordsAffected() = 0;
}

bool OpenConnection() {
  // The object of an earlier, failed attempt goes now.
  ServerConnection() = std::make_unique<Connection>();
  Connection& connection = *ServerConnection();
  const AppSettingsRecord& settings = AppSettings();
  connection.SetCommandTimeout(settings.CommandTimeout);
  connection.SetConnectionTimeout(kConnectionTimeoutSeconds);
  connection.SetConnectionString(BuildConnectionString(settings));
  connection.SetCursorLocation(CursorLocation::kClient);
  // The server works on the connection's thread while the windows wait alive.
  connection.SetWaiter([](Completion& done, const Deadline& deadline) {
    return Ui().WaitUntilFinished(done, deadline);
  });
  const Status status = connection.Open();
  if (status.ok()) return true;
  Ui().ShowMessage(
      QStringLiteral("Error: %1\r\n%2").arg(status.error().number).arg(status.error().description),
      QString::fromLatin1(kProgramTitle), MessageIcon::kStop);
  return false;
}

void CloseAndExit() {
  if (ServerConnection()) ServerConnection()->Close();
  ServerConnection().reset();
  Ui().EndProcess();
}

Result<std::unique_ptr<Recordset>> ExecuteOnServer(const QString& text, int32_t* records_affected) {
  if (!ServerConnection()) return NoConnectionError();
  return ServerConnection()->Execute(text, records_affected);
}

int16_t ExecuteCommand(const QString& statement) {
  int32_t count = 0;
  Result<std::unique_ptr<Recordset>> result = ExecuteOnServer(statement, &count);
  if (!result) {
    ShowErrorBox(QString(), result.error());
    return 0;
  }
  // Beyond the 16-bit range the count keeps its sign and stays non-zero, so a large count
  // never reads as "no count" (-1) or as failure (0).
  constexpr int32_t kMin = std::numeric_limits<int16_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int16_t>::max();
  return static_cast<int16_t>(std::clamp(count, kMin, kMax));
}

bool QueryScalar(QString& query) {
  query = TrimSpaces(query);
  if (query.isEmpty()) {
    ResultText() = EmptyText();
    return false;
  }
  Result<std::unique_ptr<Recordset>> result = ExecuteOnServer(query);
  if (!result) {
    ResultText() = EmptyText();
    ShowErrorBox(QString(), result.error());
    return false;
  }
  Recordset& recordset = **result;
  bool found = false;
  if (recordset.Eof()) {
    ResultText() = EmptyText();
  } else {
    Result<QVariant> value = recordset.Field(0);
    if (!value) {
      ResultText() = EmptyText();
      ShowErrorBox(QString(), value.error());
      return false;
    }
    ResultText() = *value;
    found = true;
  }
  recordset.Close();
  return found;
}

QString ErrorBoxText(const QString& prefix, const DataAccessError& error) {
  QString text;
  if (!prefix.isEmpty()) text = prefix + QStringLiteral("\r\n");
  return text + QStringLiteral("Error N %1\r\n%2").arg(error.number).arg(error.description);
}

void ShowErrorBox(const QString& prefix, const DataAccessError& error) {
  Ui().ShowMessage(ErrorBoxText(prefix, error), QString::fromLatin1(kProgramTitle),
                   MessageIcon::kExclamation);
}

void SelectAllText() { Ui().PostKeys({PostedKey::kHome, PostedKey::kShiftEnd}); }

}  // namespace quorvel
