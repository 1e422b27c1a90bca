// With no driver registered by the name FreeTDS (an empty odbcinst.ini), the open loads the
// driver's library from where its package puts it. A program of its own: the driver manager
// reads where its configuration is only once.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>

#include "shell/app_settings.h"
#include "shell/server_connection.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

TEST(OpenDriverTest, AnUnregisteredDriverIsLoadedFromItsLibrary) {
  QTemporaryDir config;
  for (const char* name : {"odbcinst.ini", "odbc.ini"}) {
    QFile file(config.filePath(QLatin1String(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  setenv("ODBCSYSINI", config.path().toLocal8Bit().constData(), 1);
  setenv("ODBCINSTINI", "odbcinst.ini", 1);
  setenv("ODBCINI", config.filePath("odbc.ini").toLocal8Bit().constData(), 1);

  testing::ResetProgramState();
  testing::RecorderUiServices& ui = testing::InstallRecorder();
  testing::InProcessServer server;

  // The driver manager indeed knows no FreeTDS now.
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  const std::string by_name =
      "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=" + std::to_string(server.port()) + ";UID=sa;PWD={}";
  EXPECT_FALSE(SQL_SUCCEEDED(SQLDriverConnectA(
      dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(by_name.c_str())), SQL_NTS,
      nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
  SQLCHAR state[6] = {};
  SQLCHAR message[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  SQLGetDiagRecA(SQL_HANDLE_DBC, dbc, 1, state, &native, message, sizeof message, &length);
  EXPECT_NE(std::string(reinterpret_cast<char*>(message)).find("Can't open lib 'FreeTDS'"),
            std::string::npos)
      << message;
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);

  EXPECT_TRUE(testing::ConnectTo(server));
  EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.value(0).text.toStdString();
  QString query = "SELECT @@servername";
  EXPECT_TRUE(QueryScalar(query));
  EXPECT_EQ(ResultText(), QVariant(QString("QUORVELTEST")));
  testing::ResetProgramState();
}

}  // namespace
}  // namespace quorvel
