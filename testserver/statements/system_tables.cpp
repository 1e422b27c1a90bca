#include "statements/system_tables.h"

#include "instance/checksum.h"

namespace quorvel_testserver {

namespace {

constexpr auto Col = MakeColumn;

// A table over one of the model's maps: a row an entry, read through RowOf.
template <typename Entries, typename RowOf>
class ModelTable : public Table {
 public:
  ModelTable(const std::vector<Column>& columns, const Entries& entries)
      : columns_(columns), entries_(entries) {}

  const std::vector<Column>& columns() const override { return columns_; }

  void Scan(const std::function<bool(const TableRow&)>& visit) const override {
    for (const auto& [key, entry] : entries_) {
      if (!visit(RowOf(entry))) return;
    }
  }

 private:
  const std::vector<Column>& columns_;
  const Entries& entries_;
};

class LoginRow : public TableRow {
 public:
  explicit LoginRow(const Login& login) : login_(login) {}

  static const std::vector<Column>& Columns() {
    static const std::vector<Column> kColumns = {Col("srvid", ColumnType::kIntN, 2, true),
                                                 Col("sid", ColumnType::kNVarChar, 172, true),
                                                 Col("xstatus", ColumnType::kSmallInt, 2, false),
                                                 Col("xdate1", ColumnType::kDateTime, 8, false),
                                                 Col("xdate2", ColumnType::kDateTime, 8, false),
                                                 Col("name", ColumnType::kNVarChar, 128, true),
                                                 Col("password", ColumnType::kNVarChar, 256, true),
                                                 Col("dbid", ColumnType::kSmallInt, 2, false),
                                                 Col("language", ColumnType::kNVarChar, 128, true)};
    return kColumns;
  }

  Value Cell(size_t column) const override {
    switch (column) {
      case 0:  // srvid: local logins only
        return {};
      case 1:
        if (FoldCase(login_.name) == "sa") return std::string("0x01");
        return "0x" + ToHex(std::string_view(reinterpret_cast<const char*>(login_.sid.data()),
                                             login_.sid.size()));
      case 2:
        return static_cast<int64_t>(login_.xstatus);
      case 3:
        return DateTimeFromUnix(login_.created_unix);
      case 4:
        return DateTimeFromUnix(login_.updated_unix);
      case 5:
        return login_.name;
      case 6:
        if (login_.password_hash.empty()) return {};
        return "0x0100" + ToHex(login_.salt + login_.password_hash);
      case 7:
        return static_cast<int64_t>(login_.default_database_id);
      default:
        return login_.language;
    }
  }

 private:
  const Login& login_;
};

class DatabaseRow : public TableRow {
 public:
  explicit DatabaseRow(const Database& database) : database_(database) {}

  static const std::vector<Column>& Columns() {
    static const std::vector<Column> kColumns = {
        Col("name", ColumnType::kNVarChar, 128, true), Col("dbid", ColumnType::kSmallInt, 2, false),
        Col("status", ColumnType::kInt, 4, false), Col("crdate", ColumnType::kDateTime, 8, false),
        Col("filename", ColumnType::kNVarChar, 260, true)};
    return kColumns;
  }

  Value Cell(size_t column) const override {
    switch (column) {
      case 0:
        return database_.name;
      case 1:
        return static_cast<int64_t>(database_.id);
      case 2:
        return int64_t{database_.id <= 4 ? 8 : 16};
      case 3:
        return DateTimeFromUnix(database_.created_unix);
      default:
        if (database_.data_file.empty()) return {};
        return database_.data_file;
    }
  }

 private:
  const Database& database_;
};

template <typename RowOf, typename Entries>
std::unique_ptr<Table> TableOf(const Entries& entries) {
  return std::make_unique<ModelTable<Entries, RowOf>>(RowOf::Columns(), entries);
}

}  // namespace

std::unique_ptr<Table> SystemTable(const EngineState& state, const SessionContext& session,
                                   const std::vector<std::string>& parts) {
  const std::string table = FoldCase(parts.back());
  std::string database = session.database;
  if (parts.size() >= 3 && !parts[parts.size() - 3].empty()) database = parts[parts.size() - 3];
  if (parts.size() > 4) return nullptr;
  if (FoldCase(database) != "master") return nullptr;
  if (table == "sysxlogins" && !state.sysxlogins_removed) {
    return TableOf<LoginRow>(state.instance.logins());
  }
  if (table == "sysdatabases") return TableOf<DatabaseRow>(state.instance.databases());
  return nullptr;
}

}  // namespace quorvel_testserver
