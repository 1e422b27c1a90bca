// The connection string from the login window to the driver manager: built from a fuzzed login,
// password and server name (or parsed from any text), mapped onto the ODBC string, and then read
// by unixODBC's own code, as SQLDriverConnectW reads it: the wide string narrowed by the driver
// manager's conversion, then split into keyword=value pairs by its parser. Whatever the values
// hold, the driver manager must see exactly the keywords the program writes, once each, and
// the program's own values for the fixed ones.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "shell/app_settings.h"
#include "shell/connection_string.h"

// unixODBC's driver manager, linked from its static library (the names are its own).
extern "C" {
struct con_pair {
  char* keyword;
  char* attribute;
  char* identifier;
  struct con_pair* next;
};
// The next keyword=value pair of the string, as SQLDriverConnect splits it; NULL at the end.
struct con_pair* __get_pair(char** cp);
// The narrowing SQLDriverConnectW applies before it parses.
char* unicode_to_ansi_alloc(const char16_t* str, int len, void* connection, int* clen);
}

namespace {

using quorvel::Result;

std::vector<std::pair<std::string, std::string>> DriverManagerPairs(const QString& odbc) {
  int narrow_length = 0;
  char* narrow = unicode_to_ansi_alloc(reinterpret_cast<const char16_t*>(odbc.utf16()),
                                       static_cast<int>(odbc.size()), nullptr, &narrow_length);
  std::vector<std::pair<std::string, std::string>> pairs;
  char* cursor = narrow;
  while (con_pair* pair = __get_pair(&cursor)) {
    pairs.emplace_back(pair->keyword ? pair->keyword : "", pair->attribute ? pair->attribute : "");
    std::free(pair->keyword);
    std::free(pair->attribute);
    std::free(pair);
  }
  std::free(narrow);
  return pairs;
}

std::string Describe(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [keyword, value] : pairs) out += "\n  [" + keyword + "] = [" + value + "]";
  return out;
}

// The ODBC string must reach the driver manager as the keywords the program writes, in order,
// once each, with the fixed values as written; only the values of SERVER, UID, PWD and
// DATABASE come from outside.
void CheckDriverManagerView(const QString& ole_db, quorvel::TdsVersion version) {
  Result<QString> odbc = quorvel::MapToOdbcConnectionString(ole_db, version);
  if (!odbc.ok()) return;  // refused up front
  Result<quorvel::ConnectionStringEntries> entries = quorvel::ParseConnectionString(ole_db);
  FUZZ_CHECK(entries.ok(), "a string that maps does not parse");
  Result<quorvel::ServerAddress> address =
      quorvel::ParseDataSource(entries->Value(QStringLiteral("Data Source")));
  FUZZ_CHECK(address.ok(), "a data source that maps does not parse");
  const bool by_instance = !address->instance.isEmpty() && !address->port_given;

  std::vector<std::pair<std::string, std::string>> expected = {{"DRIVER", "FreeTDS"},
                                                               {"SERVER", ""}};
  if (!by_instance) expected.push_back({"PORT", std::to_string(address->port)});
  expected.push_back({"UID", ""});
  expected.push_back({"PWD", ""});
  if (!entries->Value(QStringLiteral("Initial Catalog")).isEmpty()) {
    expected.push_back({"DATABASE", ""});
  }
  expected.push_back({"TDS_Version", version == quorvel::TdsVersion::k70 ? "7.0" : "7.1"});
  expected.push_back({"ClientCharset", "UTF-8"});
  expected.push_back({"Encryption", "request"});

  const auto seen = DriverManagerPairs(*odbc);
  bool same = seen.size() == expected.size();
  for (size_t i = 0; same && i < seen.size(); ++i) {
    same = seen[i].first == expected[i].first &&
           (expected[i].second.empty() || seen[i].second == expected[i].second);
  }
  FUZZ_CHECK(same, "the driver manager reads\n  %s\nas:%s\nexpected:%s", qPrintable(*odbc),
             Describe(seen).c_str(), Describe(expected).c_str());
}

// The three values of the login window: the input's text split at its first two NUL bytes.
QStringList Fields(std::string_view data) {
  QStringList fields;
  for (int i = 0; i < 2; ++i) {
    const size_t nul = data.find('\0');
    const std::string_view field = data.substr(0, nul);
    fields << QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size()));
    data = nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1);
  }
  fields << QString::fromUtf8(data.data(), static_cast<qsizetype>(data.size()));
  return fields;
}

// Login, password and server name as the login window passes them on.
void FromLoginWindow(std::string_view data, quorvel::TdsVersion version) {
  const QStringList fields = Fields(data);
  quorvel::AppSettingsRecord settings;
  settings.AdminLogin = fields[0];
  settings.AdminPassword = fields[1];
  settings.ServerName = fields[2];
  const QString ole_db = quorvel::BuildConnectionString(settings);

  // Our own parser gives back every value exactly.
  Result<quorvel::ConnectionStringEntries> parsed = quorvel::ParseConnectionString(ole_db);
  FUZZ_CHECK(parsed.ok(), "the built string does not parse: %s", qPrintable(ole_db));
  FUZZ_CHECK(parsed->entries.size() == 6, "%lld entries in %s",
             static_cast<long long>(parsed->entries.size()), qPrintable(ole_db));
  FUZZ_CHECK(parsed->Value(QStringLiteral("User ID")) == settings.AdminLogin &&
                 parsed->Value(QStringLiteral("Password")) == settings.AdminPassword &&
                 parsed->Value(QStringLiteral("Data Source")) == settings.ServerName,
             "a value changed on its way through %s", qPrintable(ole_db));

  // The password is gone from what the connection shows, and nothing else is.
  Result<quorvel::ConnectionStringEntries> shown =
      quorvel::ParseConnectionString(quorvel::WithoutPassword(ole_db));
  FUZZ_CHECK(shown.ok() && shown->entries.size() == 5 &&
                 shown->Value(QStringLiteral("Password")).isNull() &&
                 shown->Value(QStringLiteral("User ID")) == settings.AdminLogin,
             "the shown string of %s is wrong", qPrintable(ole_db));

  CheckDriverManagerView(ole_db, version);
}

// Any text as a connection string: parsed, shown without its password, mapped.
void FromAnyText(std::string_view data, quorvel::TdsVersion version) {
  const QString text = QString::fromUtf8(data.data(), static_cast<qsizetype>(data.size()));
  Result<quorvel::ConnectionStringEntries> parsed = quorvel::ParseConnectionString(text);
  if (!parsed.ok()) {
    FUZZ_CHECK(quorvel::WithoutPassword(text).isEmpty(), "an unreadable string is shown");
    return;
  }
  QList<QPair<QString, QString>> kept;
  for (const auto& entry : parsed->entries) {
    const QString key = entry.first.toLower();
    if (key != QLatin1String("password") && key != QLatin1String("pwd")) kept.append(entry);
  }
  const QString shown_text = quorvel::WithoutPassword(text);
  Result<quorvel::ConnectionStringEntries> shown = quorvel::ParseConnectionString(shown_text);
  FUZZ_CHECK(shown.ok() && shown->entries == kept,
             "\"%s\" is shown as \"%s\", which does not read back as its entries without the "
             "password",
             qPrintable(text), qPrintable(shown_text));

  CheckDriverManagerView(text, version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses: bit 0 clear, the login window's three values, set, any text; bit 1
  // set, the string for a server of the 7.0 generation (TDS 7.0).
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const quorvel::TdsVersion version =
      (data[0] & 2) != 0 ? quorvel::TdsVersion::k70 : quorvel::TdsVersion::k71;
  if ((data[0] & 1) == 0) {
    FromLoginWindow(rest, version);
  } else {
    FromAnyText(rest, version);
  }
  return 0;
}
