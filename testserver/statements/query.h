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

struct TableData {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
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

struct QueryResult {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
};

// Throws SqlError for an unknown column, function or variable and for failed conversions.
QueryResult RunSelect(const SelectStmt& select, const TableData* table, const QueryEnv& env);

// Evaluates a condition without a table (IF): true when it holds.
bool EvaluateCondition(const Expr& expr, const QueryEnv& env);
Value EvaluateScalar(const Expr& expr, const QueryEnv& env);

// A result column.
Column MakeColumn(std::string name, ColumnType type, int size, bool nullable);

// Value helpers shared with the procedures.
std::optional<std::string> ValueAsText(const Value& value);
DateTimeValue DateTimeFromUnix(int64_t unix_seconds);

}  // namespace quorvel_testserver
