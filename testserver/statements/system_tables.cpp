#include "statements/system_tables.h"

#include "instance/checksum.h"

namespace quorvel_testserver {

namespace {

constexpr auto Col = MakeColumn;

std::string SidText(const Login& login) {
  if (FoldCase(login.name) == "sa") return "0x01";
  return "0x" + ToHex(Sha256(FoldCase(login.name)).substr(0, 16));
}

TableData SysxloginsTable(const Instance& instance) {
  TableData table;
  table.columns = {Col("srvid", ColumnType::kIntN, 2, true),
                   Col("sid", ColumnType::kNVarChar, 172, true),
                   Col("xstatus", ColumnType::kSmallInt, 2, false),
                   Col("xdate1", ColumnType::kDateTime, 8, false),
                   Col("xdate2", ColumnType::kDateTime, 8, false),
                   Col("name", ColumnType::kNVarChar, 128, true),
                   Col("password", ColumnType::kNVarChar, 256, true),
                   Col("dbid", ColumnType::kSmallInt, 2, false),
                   Col("language", ColumnType::kNVarChar, 128, true)};
  table.rows.reserve(instance.logins().size());
  for (const auto& [key, login] : instance.logins()) {
    table.rows.push_back(
        {std::monostate{}, SidText(login), static_cast<int64_t>(login.xstatus),
         DateTimeFromUnix(login.created_unix), DateTimeFromUnix(login.updated_unix), login.name,
         login.password_hash.empty() ? Value()
                                     : Value("0x0100" + ToHex(login.salt + login.password_hash)),
         static_cast<int64_t>(login.default_database_id), login.language});
  }
  return table;
}

TableData SysdatabasesTable(const Instance& instance) {
  TableData table;
  table.columns = {
      Col("name", ColumnType::kNVarChar, 128, true), Col("dbid", ColumnType::kSmallInt, 2, false),
      Col("status", ColumnType::kInt, 4, false), Col("crdate", ColumnType::kDateTime, 8, false),
      Col("filename", ColumnType::kNVarChar, 260, true)};
  for (const auto& [key, database] : instance.databases()) {
    table.rows.push_back({database.name, static_cast<int64_t>(database.id),
                          int64_t{database.id <= 4 ? 8 : 16},
                          DateTimeFromUnix(database.created_unix),
                          database.data_file.empty() ? Value() : Value(database.data_file)});
  }
  return table;
}

}  // namespace

std::optional<TableData> SystemTable(const EngineState& state, const SessionContext& session,
                                     const std::vector<std::string>& parts) {
  const std::string table = FoldCase(parts.back());
  std::string database = session.database;
  if (parts.size() >= 3 && !parts[parts.size() - 3].empty()) database = parts[parts.size() - 3];
  if (parts.size() > 4) return std::nullopt;
  if (FoldCase(database) != "master") return std::nullopt;
  if (table == "sysxlogins" && !state.sysxlogins_removed) return SysxloginsTable(state.instance);
  if (table == "sysdatabases") return SysdatabasesTable(state.instance);
  return std::nullopt;
}

}  // namespace quorvel_testserver
