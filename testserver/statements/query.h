#pragma once

// SELECT over the few tables the server has (or none): typing and evaluating expressions.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "statements/ast.h"
#include "statements/engine.h"
#include "vocabulary/product.h"
#include "vocabulary/utf8.h"

namespace quorvel_testserver {

// One row of a table, read cell by cell where it is kept.
class TableRow {
 public:
  virtual Value Cell(size_t column) const = 0;

 protected:
  ~TableRow() = default;
};

// A table a query reads: a query copies only the cells it uses, so a table of a million rows
// costs no copy of itself.
class Table {
 public:
  virtual ~Table() = default;
  virtual const std::vector<Column>& columns() const = 0;
  // Visits the rows in order until `visit` answers false.
  virtual void Scan(const std::function<bool(const TableRow&)>& visit) const = 0;
};

// What expressions can see of the session and the server.
struct QueryEnv {
  const Product* product = &kSqlServer2000;
  std::optional<std::string> server_name;
  int spid = 0;
  std::string database;
  std::string login;
  std::string host;
  std::string program;
  int trancount = 0;
  std::map<std::string, Value> variables;  // by folded name, with '@'
  std::function<std::optional<std::string>(int64_t id)> database_name;
  std::function<std::optional<int64_t>(const std::string& name)> database_id;
};

// Sends the result's columns and then its rows, each as soon as it is known unless the query
// orders them; answers the number of rows. Throws SqlError for an unknown column, function or
// variable (before any output) and for failed conversions (possibly after some rows).
int64_t RunSelect(const SelectStmt& select, const Table* table, const QueryEnv& env,
                  OutputSink& out);

// Evaluates a condition without a table (IF): true when it holds.
bool EvaluateCondition(const Expr& expr, const QueryEnv& env);
Value EvaluateScalar(const Expr& expr, const QueryEnv& env);

// A result column.
Column MakeColumn(std::string name, ColumnType type, int size, bool nullable);

// Value helpers shared with the procedures.
std::optional<std::string> ValueAsText(const Value& value);
DateTimeValue DateTimeFromUnix(int64_t unix_seconds);

}  // namespace quorvel_testserver
