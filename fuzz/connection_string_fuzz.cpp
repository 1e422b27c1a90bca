// The connection string from the login window to the driver and its manager: built from a
// fuzzed login, password and server name (or parsed from any text), mapped onto the ODBC string,
// and then read as each reader of that string reads it:
// - unixODBC's driver manager, by its own code from its static library, exactly as
//   SQLDriverConnectW does it: each UTF-16 unit narrowed to its low byte (unicode_to_ansi_copy
//   without a connection, so whatever the locale), the narrowed text split by __get_pair (it
//   ends at the first NUL), and kept by __parse_connection_string_w;
// - the same parser over the string converted to UTF-8, as a driver manager that converted
//   properly would read it;
// - FreeTDS, whose parser its driver does not export: the loop of its odbc_parse_connect_string
//   over the UTF-8 string, restated below.
// Whatever the values hold, FreeTDS must read exactly the attributes the program writes, each
// once, with the program's values; each driver manager reading must see the same keywords in
// the same order (the narrowed one may stop early, but only where a NUL ends its text) and
// DRIVER as written.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
struct con_struct {
  int count;
  struct con_pair* list;
};
// The next keyword=value pair of the string, as SQLDriverConnect splits it; NULL at the end.
struct con_pair* __get_pair(char** cp);
// The narrowing SQLDriverConnectW applies before it parses (it passes no connection).
char* unicode_to_ansi_copy(char* dest, int dest_len, const char16_t* src, int src_len,
                           void* connection, int* clen);
// What SQLDriverConnectW keeps of the wide string: narrowed, split, DSN after DRIVER dropped.
int __parse_connection_string_w(struct con_struct* con_str, const char16_t* str, int str_len);
char* __get_attribute_value(struct con_struct* con_str, char* keyword);
void __release_conn(struct con_struct* con_str);
}

namespace {

using quorvel::Result;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs __get_pair reads from a C string.
Pairs DriverManagerPairs(char* text) {
  Pairs pairs;
  char* cursor = text;
  while (con_pair* pair = __get_pair(&cursor)) {
    pairs.emplace_back(pair->keyword ? pair->keyword : "", pair->attribute ? pair->attribute : "");
    std::free(pair->keyword);
    std::free(pair->attribute);
    std::free(pair);
  }
  return pairs;
}

// FreeTDS's reading (odbc_parse_connect_string in src/odbc/connectparams.c), step by step: ";"
// skipped, the keyword up to "=" with leading blanks dropped, a value opening with "{" up to
// the first "}" that a ";" follows (else to the end, keeping any last "}"), any other up to
// ";"; then past a closing "}" and the ";".
Pairs FreeTdsPairs(const QByteArray& utf8) {
  Pairs pairs;
  const char* p = utf8.constData();
  const char* const string_end = p + utf8.size();
  while (p < string_end && *p) {
    while (p < string_end && *p == ';') ++p;
    const char* end = static_cast<const char*>(std::memchr(p, '=', string_end - p));
    if (!end) break;
    while (p < end && *p == ' ') ++p;
    std::string option(p, end);
    p = end + 1;
    if (p < string_end && *p == '{') {
      ++p;
      end = p;
      while ((end = static_cast<const char*>(std::memchr(end, '}', string_end - end))) != nullptr) {
        if (end + 1 != string_end && end[1] == ';') break;
        ++end;
      }
    } else {
      end = static_cast<const char*>(std::memchr(p, ';', string_end - p));
    }
    if (!end) end = string_end;
    pairs.emplace_back(std::move(option), std::string(p, end));
    p = end;
    if (p >= string_end) break;
    if (*p == '}') ++p;
    ++p;
  }
  return pairs;
}

std::string Describe(const Pairs& pairs) {
  std::string out;
  for (const auto& [keyword, value] : pairs) out += "\n  [" + keyword + "] = [" + value + "]";
  return out;
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Every reader of the ODBC string the program writes for `ole_db`.
void CheckReaders(const QString& ole_db, quorvel::TdsVersion version) {
  Result<QString> odbc = quorvel::MapToOdbcConnectionString(ole_db, version);
  if (!odbc.ok()) return;  // refused up front
  Result<quorvel::ConnectionStringEntries> entries = quorvel::ParseConnectionString(ole_db);
  FUZZ_CHECK(entries.ok(), "a string that maps does not parse");
  Result<quorvel::ServerAddress> address =
      quorvel::ParseDataSource(entries->Value(QStringLiteral("Data Source")));
  FUZZ_CHECK(address.ok(), "a data source that maps does not parse");
  const bool by_instance = !address->instance.isEmpty() && !address->port_given;
  const QString catalog = entries->Value(QStringLiteral("Initial Catalog"));

  // What FreeTDS must read, in any order after DRIVER.
  Pairs expected = {
      {"DRIVER", "FreeTDS"},
      {"SERVER", Utf8(by_instance ? address->host + '\\' + address->instance : address->host)}};
  if (!by_instance) expected.push_back({"PORT", std::to_string(address->port)});
  expected.push_back({"UID", Utf8(entries->Value(QStringLiteral("User ID")))});
  expected.push_back({"PWD", Utf8(entries->Value(QStringLiteral("Password")))});
  if (!catalog.isEmpty()) expected.push_back({"DATABASE", Utf8(catalog)});
  expected.push_back({"TDS_Version", version == quorvel::TdsVersion::k70 ? "7.0" : "7.1"});
  expected.push_back({"ClientCharset", "UTF-8"});
  expected.push_back({"Encryption", "request"});

  const QByteArray utf8 = odbc->toUtf8();
  const Pairs driver = FreeTdsPairs(utf8);
  bool same = driver.size() == expected.size() && driver.front() == expected.front();
  for (const auto& pair : expected) {
    same = same && std::count(driver.begin(), driver.end(), pair) == 1;
  }
  FUZZ_CHECK(same, "FreeTDS reads\n  %s\nas:%s\nexpected, DRIVER first:%s", utf8.constData(),
             Describe(driver).c_str(), Describe(expected).c_str());
  // The values that are fixed, which each driver manager reading must see as they are.
  const auto fixed = [&](const std::pair<std::string, std::string>& pair) {
    return pair.first != "SERVER" && pair.first != "UID" && pair.first != "PWD" &&
           pair.first != "DATABASE";
  };

  // The narrowed reading, narrowed as SQLDriverConnectW narrows.
  const auto* wide = reinterpret_cast<const char16_t*>(odbc->utf16());
  const int units = static_cast<int>(odbc->size());
  std::vector<char> narrowed(static_cast<size_t>(units) + 1);
  unicode_to_ansi_copy(narrowed.data(), units + 1, wide, units, nullptr, nullptr);
  const bool cut_short = std::strlen(narrowed.data()) < static_cast<size_t>(units);
  // The converted reading.
  QByteArray converted = utf8;
  for (const auto& [name, seen] : {std::pair{"narrowed", DriverManagerPairs(narrowed.data())},
                                   std::pair{"converted", DriverManagerPairs(converted.data())}}) {
    bool alike =
        !seen.empty() && seen.size() <= driver.size() &&
        (seen.size() == driver.size() || (std::string_view(name) == "narrowed" && cut_short));
    // The manager does nothing with the values that come from outside (and reads "}}" in a
    // braced one as "}"); the fixed ones it must read as written.
    for (size_t i = 0; alike && i < seen.size(); ++i) {
      alike = seen[i].first == driver[i].first &&
              (!fixed(driver[i]) || seen[i].second == driver[i].second);
    }
    FUZZ_CHECK(alike, "the driver manager's %s reading of\n  %s\nis:%s\nFreeTDS reads:%s", name,
               utf8.constData(), Describe(seen).c_str(), Describe(driver).c_str());
  }

  // What SQLDriverConnectW keeps and acts on: DRIVER, as written.
  con_struct kept{};
  __parse_connection_string_w(&kept, wide, units);
  char driver_keyword[] = "DRIVER";
  const char* driver_value = __get_attribute_value(&kept, driver_keyword);
  FUZZ_CHECK(driver_value != nullptr && std::string_view(driver_value) == "FreeTDS",
             "SQLDriverConnectW would load \"%s\" for\n  %s",
             driver_value ? driver_value : "(none)", utf8.constData());
  __release_conn(&kept);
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

  CheckReaders(ole_db, version);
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

  CheckReaders(text, version);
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
