#pragma once

// Parsed statements of the subset the server answers.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vocabulary/values.h"

namespace quorvel_testserver {

// A SQL type as written in CONVERT/CAST: the name folded to lower case and its length, if any.
struct TypeName {
  std::string name;
  std::optional<int> length;
};

struct Expr {
  enum class Kind {
    kLiteral,   // value, unicode
    kColumn,    // name (last part of a dotted name)
    kVariable,  // name with its '@'
    kGlobal,    // name without the '@@', folded
    kFunction,  // name folded, args
    kConvert,   // type, args[0] (and a style, ignored)
    kCase,      // args: when, then, when, then, ... [, else]; has_else
    kUnary,     // op, args[0]
    kBinary,    // op, args[0], args[1]
    kIsNull,    // args[0]; negated
    kStar,      // SELECT *
  };
  Kind kind = Kind::kLiteral;
  Value value;
  bool unicode = false;
  std::string name;
  std::string op;  // folded: "and", "or", "not", "=", "<>", "like", "&", "+", ...
  TypeName type;
  bool has_else = false;
  bool negated = false;
  std::vector<Expr> args;
  // Resolved once a statement, before its first row (the query binds a copy of its expressions):
  // a column's position in its table, an operator's or function's code, CONVERT's target type.
  int column_index = -1;
  int code = 0;
  std::optional<Column> target;
};

struct SelectItem {
  std::string alias;  // empty: the column's own name, or none
  bool has_alias = false;
  Expr expr;
};

struct OrderItem {
  Expr expr;
  bool descending = false;
};

struct SelectStmt {
  std::vector<SelectItem> items;
  std::optional<std::vector<std::string>> from;  // the table's name parts as written
  std::string from_text;                         // the name as written, for 208
  std::optional<Expr> where;
  std::vector<OrderItem> order_by;
  std::optional<int64_t> top;
};

// A procedure argument or an option's value: a literal, a bare word (taken as text), DEFAULT or
// a variable bound by sp_executesql.
struct ArgValue {
  enum class Kind { kLiteral, kWord, kDefault, kVariable };
  Kind kind = Kind::kLiteral;
  Value value;  // literal or word
  std::string variable;
  bool unicode = false;
};

struct ProcArg {
  std::string name;  // with '@', or empty for positional
  ArgValue value;
  bool output = false;
};

struct ExecStmt {
  std::vector<std::string> name_parts;  // e.g. {"master", "", "sp_who"}
  std::string procedure;                // the last part
  std::string requested;                // an RPC's name as sent, for 2812; empty in a batch
  std::vector<ProcArg> args;
};

struct UseStmt {
  std::string database;
};

struct SetStmt {
  std::vector<std::string> options;  // folded option words
  std::string value;                 // folded: "on", "off", a number, a word
};

struct WithOption {
  std::string name;  // folded
  std::optional<ArgValue> value;
  std::optional<ArgValue> move_to;  // MOVE 'logical' TO 'path'
};

struct BackupStmt {
  bool restore = false;
  std::string database;
  ArgValue database_variable;  // BACKUP DATABASE @name
  bool database_is_variable = false;
  std::vector<ArgValue> disks;
  std::vector<WithOption> options;
};

// INSERT, UPDATE, DELETE, TRUNCATE: answered by the table's existence only.
struct ModifyStmt {
  std::string keyword;  // folded
  std::vector<std::string> table_parts;
  std::string table_text;
};

struct Statement;

// BEGIN TRAN, COMMIT, ROLLBACK, SAVE TRAN: counted, so @@TRANCOUNT and the refusals of
// statements that may not run inside a transaction behave.
struct TranStmt {
  std::string keyword;  // folded: "begin", "commit", "rollback", "save"
};

struct IfStmt {
  Expr condition;
  std::vector<Statement> then_branch;
  std::vector<Statement> else_branch;
};

struct PrintStmt {
  Expr expr;
};

using StatementBody = std::variant<SelectStmt, ExecStmt, UseStmt, SetStmt, BackupStmt, ModifyStmt,
                                   TranStmt, IfStmt, PrintStmt>;

struct Statement {
  StatementBody body;
  std::string keyword;  // folded first keyword, or the procedure for EXEC; for faults
  int line = 1;
};

struct ParseError {
  int number = 170;
  uint8_t cls = 15;
  std::string text;
  int line = 1;
};

// Parses a whole batch; false with *error at the first error (nothing of the batch runs then).
bool ParseBatch(const std::string& source, std::vector<Statement>* statements, ParseError* error);

// A word that starts a statement (select, exec, set, ...), folded.
bool IsStatementKeyword(const std::string& folded_word);
// The folded names an sp_executesql declaration declares: "@P1 nvarchar(4000), @P2 int OUTPUT".
std::vector<std::string> DeclaredParameterNames(const std::string& declaration);

}  // namespace quorvel_testserver
