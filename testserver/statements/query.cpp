#include "statements/query.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include "instance/model.h"
#include "statements/messages.h"

namespace quorvel_testserver {

namespace {

// The row an expression is evaluated over; none without a FROM.
struct Row {
  const TableRow* cells = nullptr;
};

std::string Lower(const std::string& text) { return FoldCase(text); }

Column Col(ColumnType type, int size, bool nullable) {
  return MakeColumn("", type, size, nullable);
}

// SERVERPROPERTY('ProductVersion'): "8.00.2039".
std::string ProductVersion(const Product& product) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%02u.%u", unsigned{product.major}, unsigned{product.minor},
                unsigned{product.build});
  return text;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Civil date from days since 1900-01-01 (Howard Hinnant's algorithm, days shifted to 1970).
void CivilFromDays(int64_t days_1900, int* year, int* month, int* day) {
  int64_t z = days_1900 - 25567 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

int64_t DaysFromCivil(int year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 25567;
}

std::string DateTimeText(const DateTimeValue& value) {
  int year, month, day;
  CivilFromDays(value.days, &year, &month, &day);
  const uint32_t minutes = value.ticks / 300 / 60;
  int hour = static_cast<int>(minutes / 60);
  const char* half = hour >= 12 ? "PM" : "AM";
  hour %= 12;
  if (hour == 0) hour = 12;
  char text[40];
  std::snprintf(text, sizeof text, "%s %2d %d %2d:%02u%s", kMonths[month - 1], day, year, hour,
                minutes % 60, half);
  return text;
}

std::optional<DateTimeValue> ParseDateTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const std::string trimmed = TrimRight(text);
  int used = 0;
  if (std::sscanf(trimmed.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) == 3 ||
      std::sscanf(trimmed.c_str(), "%4d%2d%2d%n", &year, &month, &day, &used) == 3) {
    std::sscanf(trimmed.c_str() + used, " %2d:%2d:%2d", &hour, &minute, &second);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
      return std::nullopt;
    }
    DateTimeValue value;
    value.days = static_cast<int32_t>(DaysFromCivil(year, month, day));
    value.ticks = static_cast<uint32_t>((hour * 3600 + minute * 60 + second) * 300);
    return value;
  }
  return std::nullopt;
}

int64_t ToInt(const Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* s = std::get_if<std::string>(&value)) {
    std::string text = *s;
    text.erase(0, text.find_first_not_of(' '));
    text = TrimRight(text);
    try {
      size_t used = 0;
      const int64_t number = std::stoll(text, &used);
      if (used == text.size()) return number;
    } catch (...) {
    }
    Raise(msg::ConversionFailed(*s, "int"));
  }
  if (const auto* d = std::get_if<DateTimeValue>(&value)) return d->days;
  return 0;
}

bool IsNull(const Value& value) { return std::holds_alternative<std::monostate>(value); }

// -1, 0, 1; nullopt when either side is NULL. Text compares as the server's collation does:
// letter case ignored, trailing blanks not counted.
std::optional<int> Compare(const Value& a, const Value& b) {
  if (IsNull(a) || IsNull(b)) return std::nullopt;
  const auto* sa = std::get_if<std::string>(&a);
  const auto* sb = std::get_if<std::string>(&b);
  if (sa && sb) {
    const std::string la = Lower(TrimRight(*sa));
    const std::string lb = Lower(TrimRight(*sb));
    return la < lb ? -1 : (la == lb ? 0 : 1);
  }
  const auto* da = std::get_if<DateTimeValue>(&a);
  const auto* db = std::get_if<DateTimeValue>(&b);
  if (da || db) {
    const DateTimeValue x =
        da ? *da : (sa ? ParseDateTime(*sa).value_or(DateTimeValue{}) : DateTimeValue{});
    const DateTimeValue y =
        db ? *db : (sb ? ParseDateTime(*sb).value_or(DateTimeValue{}) : DateTimeValue{});
    if (x.days != y.days) return x.days < y.days ? -1 : 1;
    return x.ticks < y.ticks ? -1 : (x.ticks == y.ticks ? 0 : 1);
  }
  const int64_t x = ToInt(a);
  const int64_t y = ToInt(b);
  return x < y ? -1 : (x == y ? 0 : 1);
}

// One pattern element against one character: '_', a [set] or [^set], or a literal, letter case
// ignored. `next` receives the index after the element.
bool ElementMatches(const std::string& pattern, size_t pi, char c, size_t* next) {
  const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (pattern[pi] == '_') {
    *next = pi + 1;
    return true;
  }
  if (pattern[pi] == '[') {
    const size_t close = pattern.find(']', pi + 1);
    if (close != std::string::npos) {
      const std::string set = pattern.substr(pi + 1, close - pi - 1);
      const bool negate = !set.empty() && set[0] == '^';
      bool found = false;
      for (size_t k = negate ? 1 : 0; k < set.size(); ++k) {
        const char low = static_cast<char>(std::tolower(static_cast<unsigned char>(set[k])));
        if (k + 2 < set.size() && set[k + 1] == '-') {
          const char high = static_cast<char>(std::tolower(static_cast<unsigned char>(set[k + 2])));
          found = found || (lc >= low && lc <= high);
          k += 2;
        } else {
          found = found || lc == low;
        }
      }
      *next = close + 1;
      return found != negate;
    }
  }
  *next = pi + 1;
  return lc == static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[pi])));
}

// LIKE without recursion: on a mismatch, go back to the last '%' and let it take one more
// character, so no pattern takes more than text x pattern steps.
bool LikeMatch(const std::string& raw_text, const std::string& pattern) {
  const std::string text = TrimRight(raw_text);
  size_t ti = 0, pi = 0;
  size_t star_pi = std::string::npos, star_ti = 0;
  while (ti < text.size()) {
    size_t next = 0;
    if (pi < pattern.size() && pattern[pi] == '%') {
      star_pi = ++pi;
      star_ti = ti;
    } else if (pi < pattern.size() && ElementMatches(pattern, pi, text[ti], &next)) {
      pi = next;
      ++ti;
    } else if (star_pi != std::string::npos) {
      pi = star_pi;
      ti = ++star_ti;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '%') ++pi;
  return pi == pattern.size() || TrimRight(pattern.substr(pi)).empty();
}

Value Truth(std::optional<bool> truth) {
  if (!truth) return std::monostate{};
  return int64_t{*truth ? 1 : 0};
}

std::optional<bool> AsTruth(const Value& value) {
  if (IsNull(value)) return std::nullopt;
  return ToInt(value) != 0;
}

enum class Op {
  kUnknown,
  kAnd,
  kOr,
  kNot,
  kLike,
  kEq,
  kNe,
  kLt,
  kGt,
  kLe,
  kGe,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kBitAnd,
  kBitOr,
  kBitXor,
  kNegate,
  kBitNot,
  kPlus,
};

Op OpOf(const std::string& op, bool unary) {
  static const std::map<std::string, Op> kBinary = {
      {"and", Op::kAnd}, {"or", Op::kOr},    {"like", Op::kLike}, {"=", Op::kEq},
      {"<>", Op::kNe},   {"!=", Op::kNe},    {"<", Op::kLt},      {">", Op::kGt},
      {"<=", Op::kLe},   {"!>", Op::kLe},    {">=", Op::kGe},     {"!<", Op::kGe},
      {"+", Op::kAdd},   {"-", Op::kSub},    {"*", Op::kMul},     {"/", Op::kDiv},
      {"%", Op::kMod},   {"&", Op::kBitAnd}, {"|", Op::kBitOr},   {"^", Op::kBitXor}};
  static const std::map<std::string, Op> kUnary = {
      {"not", Op::kNot}, {"-", Op::kNegate}, {"~", Op::kBitNot}, {"+", Op::kPlus}};
  const auto& table = unary ? kUnary : kBinary;
  const auto it = table.find(op);
  return it == table.end() ? Op::kUnknown : it->second;
}

enum class Fn {
  kUnknown,
  kDbName,
  kDbId,
  kLoginName,  // suser_sname, suser_name, original_login
  kUserName,
  kHostName,
  kAppName,
  kServerProperty,
  kGetDate,
  kLen,
  kDataLength,
  kFirstNotNull,  // isnull, coalesce
  kUpper,
  kLower,
  kLtrim,
  kRtrim,
};

Fn FnOf(const std::string& name) {
  static const std::map<std::string, Fn> kFunctions = {{"db_name", Fn::kDbName},
                                                       {"db_id", Fn::kDbId},
                                                       {"suser_sname", Fn::kLoginName},
                                                       {"suser_name", Fn::kLoginName},
                                                       {"original_login", Fn::kLoginName},
                                                       {"user_name", Fn::kUserName},
                                                       {"host_name", Fn::kHostName},
                                                       {"app_name", Fn::kAppName},
                                                       {"serverproperty", Fn::kServerProperty},
                                                       {"getdate", Fn::kGetDate},
                                                       {"len", Fn::kLen},
                                                       {"datalength", Fn::kDataLength},
                                                       {"isnull", Fn::kFirstNotNull},
                                                       {"coalesce", Fn::kFirstNotNull},
                                                       {"upper", Fn::kUpper},
                                                       {"lower", Fn::kLower},
                                                       {"ltrim", Fn::kLtrim},
                                                       {"rtrim", Fn::kRtrim}};
  const auto it = kFunctions.find(name);
  return it == kFunctions.end() ? Fn::kUnknown : it->second;
}

[[noreturn]] void UnknownFunction(const std::string& name) {
  Raise(Error(195, "'" + name + "' is not a recognized function name.", 15, 10));
}

Column ConvertType(const TypeName& type) {
  const std::string& n = type.name;
  if (n == "int" || n == "integer") return Col(ColumnType::kIntN, 4, true);
  if (n == "smallint") return Col(ColumnType::kIntN, 2, true);
  if (n == "tinyint" || n == "bit") return Col(ColumnType::kIntN, 1, true);
  if (n == "bigint") return Col(ColumnType::kIntN, 8, true);
  if (n == "datetime" || n == "smalldatetime") return Col(ColumnType::kDateTimeN, 8, true);
  if (n == "sysname") return Col(ColumnType::kNVarChar, 128, true);
  const int length = type.length.value_or(30);
  if (n == "nvarchar") return Col(ColumnType::kNVarChar, std::min(length, 4000), true);
  if (n == "varchar") return Col(ColumnType::kVarChar, std::min(length, 8000), true);
  if (n == "nchar") return Col(ColumnType::kNChar, std::min(type.length.value_or(1), 4000), true);
  if (n == "char") return Col(ColumnType::kChar, std::min(type.length.value_or(1), 8000), true);
  Raise(Error(243, "Type " + n + " is not a defined system type.", 16));
}

[[noreturn]] void InvalidColumn(const std::string& name) {
  Raise(Error(207, "Invalid column name '" + name + "'.", 16, 3));
}

// Resolves an expression's names once: columns to their positions (207 for one the table does not
// have), operators and functions to their codes (195 for an unknown function), CONVERT's type
// (243 for an unknown one).
void Bind(Expr& e, const Table* table) {
  for (auto& arg : e.args) Bind(arg, table);
  switch (e.kind) {
    case Expr::Kind::kColumn: {
      if (table) {
        const std::string folded = Lower(e.name);
        const auto& columns = table->columns();
        for (size_t i = 0; i < columns.size(); ++i) {
          if (Lower(columns[i].name) == folded) {
            e.column_index = static_cast<int>(i);
            return;
          }
        }
      }
      InvalidColumn(e.name);
    }
    case Expr::Kind::kBinary:
    case Expr::Kind::kUnary:
      e.code = static_cast<int>(OpOf(e.op, e.kind == Expr::Kind::kUnary));
      return;
    case Expr::Kind::kFunction:
      e.code = static_cast<int>(FnOf(e.name));
      if (e.code == static_cast<int>(Fn::kUnknown)) UnknownFunction(e.name);
      return;
    case Expr::Kind::kConvert:
      e.target = ConvertType(e.type);
      return;
    default:
      return;
  }
}

class Evaluator {
 public:
  Evaluator(const QueryEnv& env, const Table* table) : env_(env), table_(table) {}

  // The type of a bound expression.
  Column TypeOf(const Expr& e) const {
    switch (e.kind) {
      case Expr::Kind::kLiteral:
        return LiteralType(e.value, e.unicode);
      case Expr::Kind::kColumn:
        return table_->columns()[static_cast<size_t>(e.column_index)];
      case Expr::Kind::kVariable:
        return LiteralType(Variable(e.name), true);
      case Expr::Kind::kGlobal:
        return GlobalType(e.name);
      case Expr::Kind::kFunction:
        return FunctionType(e);
      case Expr::Kind::kConvert:
        return *e.target;
      case Expr::Kind::kCase: {
        for (size_t i = 1; i < e.args.size(); i += 2) {
          if (e.args[i].kind != Expr::Kind::kLiteral || !IsNull(e.args[i].value)) {
            Column column = TypeOf(e.args[i]);
            if (column.type == ColumnType::kInt || column.type == ColumnType::kSmallInt) {
              column = Col(ColumnType::kIntN, column.type == ColumnType::kInt ? 4 : 2, true);
            }
            if (column.type == ColumnType::kDateTime) column = Col(ColumnType::kDateTimeN, 8, true);
            column.nullable = true;
            return column;
          }
        }
        return Col(ColumnType::kIntN, 4, true);
      }
      case Expr::Kind::kBinary:
        if (static_cast<Op>(e.code) == Op::kAdd) {
          const Column left = TypeOf(e.args[0]);
          const Column right = TypeOf(e.args[1]);
          if (IsTextType(left.type) || IsTextType(right.type)) {
            return Col(ColumnType::kNVarChar, std::min(4000, left.size + right.size), true);
          }
        }
        return Col(ColumnType::kIntN, 4, true);
      case Expr::Kind::kUnary:
      case Expr::Kind::kIsNull:
        return Col(ColumnType::kIntN, 4, true);
      case Expr::Kind::kStar:
        break;
    }
    return Col(ColumnType::kIntN, 4, true);
  }

  Value Eval(const Expr& e, const Row& row) const {
    switch (e.kind) {
      case Expr::Kind::kLiteral:
        return e.value;
      case Expr::Kind::kColumn:
        return row.cells->Cell(static_cast<size_t>(e.column_index));
      case Expr::Kind::kVariable:
        return Variable(e.name);
      case Expr::Kind::kGlobal:
        return Global(e.name);
      case Expr::Kind::kFunction:
        return Function(e, row);
      case Expr::Kind::kConvert:
        return Convert(Eval(e.args[0], row), e);
      case Expr::Kind::kCase: {
        const size_t pairs = (e.args.size() - (e.has_else ? 1 : 0)) / 2;
        for (size_t i = 0; i < pairs; ++i) {
          if (AsTruth(Eval(e.args[2 * i], row)).value_or(false)) {
            return Eval(e.args[2 * i + 1], row);
          }
        }
        return e.has_else ? Eval(e.args.back(), row) : Value();
      }
      case Expr::Kind::kIsNull:
        return int64_t{IsNull(Eval(e.args[0], row)) != e.negated ? 1 : 0};
      case Expr::Kind::kUnary: {
        Value operand = Eval(e.args[0], row);
        switch (static_cast<Op>(e.code)) {
          case Op::kNot: {
            const auto truth = AsTruth(operand);
            return Truth(truth ? std::optional<bool>(!*truth) : std::nullopt);
          }
          case Op::kNegate:
            return IsNull(operand) ? operand : Value(-ToInt(operand));
          case Op::kBitNot:
            return IsNull(operand) ? operand : Value(~ToInt(operand));
          default:
            return operand;
        }
      }
      case Expr::Kind::kBinary:
        return Binary(e, row);
      case Expr::Kind::kStar:
        break;
    }
    return {};
  }

 private:
  // The function's code; SERVERPROPERTY is unknown to 7.0, which answers 195 as for any unknown
  // function.
  Fn FunctionOf(const Expr& e) const {
    const Fn fn = static_cast<Fn>(e.code);
    if (fn == Fn::kServerProperty && !env_.product->has_serverproperty) UnknownFunction(e.name);
    return fn;
  }

  static bool IsTextType(ColumnType type) {
    return type == ColumnType::kNVarChar || type == ColumnType::kNChar ||
           type == ColumnType::kVarChar || type == ColumnType::kChar;
  }

  static Column LiteralType(const Value& value, bool unicode) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      const int size = std::max<int>(1, static_cast<int>(CharacterCount(*s)));
      return unicode ? Col(ColumnType::kNVarChar, std::min(size, 4000), false)
                     : Col(ColumnType::kVarChar,
                           std::min<int>(8000, std::max<size_t>(1, s->size())), false);
    }
    if (const auto* i = std::get_if<int64_t>(&value)) {
      if (*i >= INT32_MIN && *i <= INT32_MAX) return Col(ColumnType::kInt, 4, false);
      return Col(ColumnType::kIntN, 8, false);
    }
    if (std::holds_alternative<DateTimeValue>(value)) return Col(ColumnType::kDateTime, 8, false);
    return Col(ColumnType::kIntN, 4, true);
  }

  Value Variable(const std::string& name) const {
    const auto it = env_.variables.find(Lower(name));
    if (it == env_.variables.end()) Raise(msg::MustDeclare(name));
    return it->second;
  }

  static Column GlobalType(const std::string& name) {
    if (name == "spid") return Col(ColumnType::kSmallInt, 2, false);
    if (name == "version") return Col(ColumnType::kNVarChar, 256, false);
    if (name == "servername") return Col(ColumnType::kNVarChar, 128, true);
    if (name == "language" || name == "servicename") return Col(ColumnType::kNVarChar, 128, false);
    if (name == "trancount" || name == "rowcount" || name == "error" ||
        name == "microsoftversion" || name == "max_connections" || name == "textsize" ||
        name == "options" || name == "langid") {
      return Col(ColumnType::kInt, 4, false);
    }
    Raise(msg::MustDeclare("@@" + name));
  }

  Value Global(const std::string& name) const {
    if (name == "spid") return int64_t{env_.spid};
    if (name == "version") return std::string(env_.product->version_text);
    if (name == "servername") {
      return env_.server_name ? Value(*env_.server_name) : Value();
    }
    if (name == "language") return std::string("us_english");
    if (name == "servicename") return std::string("MSSQLSERVER");
    if (name == "trancount") return int64_t{env_.trancount};
    if (name == "microsoftversion") return int64_t{env_.product->microsoft_version};
    if (name == "max_connections") return int64_t{32767};
    if (name == "textsize") return int64_t{2147483647};
    if (name == "options" || name == "rowcount" || name == "error" || name == "langid") {
      return int64_t{0};
    }
    Raise(msg::MustDeclare("@@" + name));
  }

  Column FunctionType(const Expr& e) const {
    switch (FunctionOf(e)) {
      case Fn::kDbName:
      case Fn::kLoginName:
      case Fn::kUserName:
      case Fn::kHostName:
      case Fn::kAppName:
      case Fn::kServerProperty:
        return Col(ColumnType::kNVarChar, 128, true);
      case Fn::kDbId:
        return Col(ColumnType::kIntN, 2, true);
      case Fn::kGetDate:
        return Col(ColumnType::kDateTime, 8, false);
      case Fn::kLen:
      case Fn::kDataLength:
        return Col(ColumnType::kIntN, 4, true);
      case Fn::kFirstNotNull:
      case Fn::kUpper:
      case Fn::kLower:
      case Fn::kLtrim:
      case Fn::kRtrim: {
        if (e.args.empty()) {
          Raise(Error(174, "The " + e.name + " function requires 1 arguments.", 15));
        }
        Column column = TypeOf(e.args[0]);
        column.nullable = true;
        if (column.type == ColumnType::kInt) column = Col(ColumnType::kIntN, 4, true);
        return column;
      }
      case Fn::kUnknown:
        break;
    }
    UnknownFunction(e.name);
  }

  Value Function(const Expr& e, const Row& row) const {
    auto arg = [&](size_t i) { return i < e.args.size() ? Eval(e.args[i], row) : Value(); };
    auto text = [](Value v) -> Value {
      if (std::holds_alternative<std::string>(v) || IsNull(v)) return v;
      return *ValueAsText(v);
    };
    switch (FunctionOf(e)) {
      case Fn::kDbName: {
        if (e.args.empty()) return env_.database;
        const Value id = arg(0);
        if (IsNull(id)) return {};
        // A list of logins asks for the same few databases on every row.
        const int64_t key = ToInt(id);
        if (!last_database_ || last_database_->first != key) {
          const auto name = env_.database_name ? env_.database_name(key) : std::nullopt;
          last_database_.emplace(key, name ? Value(*name) : Value());
        }
        return last_database_->second;
      }
      case Fn::kDbId: {
        const std::string name = e.args.empty() ? env_.database : ValueAsText(arg(0)).value_or("");
        const auto id = env_.database_id ? env_.database_id(name) : std::nullopt;
        return id ? Value(*id) : Value();
      }
      case Fn::kLoginName:
        return env_.login;
      case Fn::kUserName:
        return std::string(Lower(env_.login) == "sa" ? "dbo" : env_.login);
      case Fn::kHostName:
        return env_.host;
      case Fn::kAppName:
        return env_.program;
      case Fn::kServerProperty: {
        const std::string property = Lower(ValueAsText(arg(0)).value_or(""));
        if (property == "productversion") return ProductVersion(*env_.product);
        if (property == "productlevel") return std::string("SP4");
        if (property == "edition") return std::string("Standard Edition");
        if (property == "servername" || property == "machinename") {
          return env_.server_name ? Value(*env_.server_name) : Value();
        }
        return {};
      }
      case Fn::kGetDate:
        return DateTimeFromUnix(static_cast<int64_t>(std::time(nullptr)));
      case Fn::kLen: {
        const auto t = ValueAsText(arg(0));
        return t ? Value(static_cast<int64_t>(CharacterCount(TrimRight(*t)))) : Value();
      }
      case Fn::kDataLength: {
        const auto t = ValueAsText(arg(0));
        return t ? Value(static_cast<int64_t>(t->size())) : Value();
      }
      case Fn::kFirstNotNull:
        for (size_t i = 0; i < e.args.size(); ++i) {
          Value v = arg(i);
          if (!IsNull(v)) return v;
        }
        return {};
      case Fn::kUpper:
      case Fn::kLower: {
        Value v = text(arg(0));
        if (auto* s = std::get_if<std::string>(&v)) {
          const bool upper = static_cast<Fn>(e.code) == Fn::kUpper;
          for (auto& c : *s) {
            c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                        : std::tolower(static_cast<unsigned char>(c)));
          }
        }
        return v;
      }
      case Fn::kLtrim:
      case Fn::kRtrim: {
        Value v = text(arg(0));
        if (auto* s = std::get_if<std::string>(&v)) {
          if (static_cast<Fn>(e.code) == Fn::kRtrim) {
            *s = TrimRight(*s);
          } else {
            s->erase(0, s->find_first_not_of(' ') == std::string::npos ? s->size()
                                                                       : s->find_first_not_of(' '));
          }
        }
        return v;
      }
      case Fn::kUnknown:
        break;
    }
    UnknownFunction(e.name);
  }

  // The value as CONVERT's target type holds it; the value is taken over, not copied.
  Value Convert(Value value, const Expr& e) const {
    if (IsNull(value)) return value;
    const Column& target = *e.target;
    switch (target.type) {
      case ColumnType::kIntN: {
        int64_t number = 0;
        if (const auto* d = std::get_if<DateTimeValue>(&value)) {
          number = d->days;
        } else {
          number = ToInt(value);
        }
        if (e.type.name == "bit") return int64_t{number != 0 ? 1 : 0};
        const int64_t limit = target.size == 1   ? 255
                              : target.size == 2 ? 32767
                              : target.size == 4 ? INT32_MAX
                                                 : INT64_MAX;
        const int64_t low = target.size == 1 ? 0 : -limit - 1;
        if (number > limit || number < low) {
          Raise(Error(220, "Arithmetic overflow error for data type " + e.type.name +
                               ", value = " + std::to_string(number) + "."));
        }
        return number;
      }
      case ColumnType::kDateTimeN: {
        if (const auto* d = std::get_if<DateTimeValue>(&value)) return *d;
        if (const auto* i = std::get_if<int64_t>(&value)) {
          return DateTimeValue{static_cast<int32_t>(*i), 0};
        }
        const auto parsed = ParseDateTime(std::get<std::string>(value));
        if (!parsed) Raise(Error(241, "Syntax error converting datetime from character string."));
        return *parsed;
      }
      default: {
        std::string text = std::holds_alternative<std::string>(value)
                               ? std::move(std::get<std::string>(value))
                               : ValueAsText(value).value_or("");
        const size_t limit = static_cast<size_t>(target.size);
        const bool bytes = target.type == ColumnType::kVarChar || target.type == ColumnType::kChar;
        // Bytes bound characters from above: most texts need no count at all.
        if (text.size() > limit && (bytes || CharacterCount(text) > limit)) {
          text = Utf8Prefix(text, limit);
        }
        return text;
      }
    }
  }

  Value Binary(const Expr& e, const Row& row) const {
    const Op op = static_cast<Op>(e.code);
    if (op == Op::kAnd || op == Op::kOr) {
      const auto a = AsTruth(Eval(e.args[0], row));
      const auto b = AsTruth(Eval(e.args[1], row));
      if (op == Op::kAnd) {
        if ((a && !*a) || (b && !*b)) return Truth(false);
        if (!a || !b) return Truth(std::nullopt);
        return Truth(true);
      }
      if ((a && *a) || (b && *b)) return Truth(true);
      if (!a || !b) return Truth(std::nullopt);
      return Truth(false);
    }
    const Value a = Eval(e.args[0], row);
    const Value b = Eval(e.args[1], row);
    switch (op) {
      case Op::kLike: {
        const auto ta = ValueAsText(a);
        const auto tb = ValueAsText(b);
        if (!ta || !tb) return Truth(std::nullopt);
        return Truth(LikeMatch(*ta, *tb));
      }
      case Op::kEq:
      case Op::kNe:
      case Op::kLt:
      case Op::kGt:
      case Op::kLe:
      case Op::kGe: {
        const auto c = Compare(a, b);
        if (!c) return Truth(std::nullopt);
        if (op == Op::kEq) return Truth(*c == 0);
        if (op == Op::kNe) return Truth(*c != 0);
        if (op == Op::kLt) return Truth(*c < 0);
        if (op == Op::kGt) return Truth(*c > 0);
        if (op == Op::kLe) return Truth(*c <= 0);
        return Truth(*c >= 0);
      }
      default:
        break;
    }
    if (IsNull(a) || IsNull(b)) return {};
    if (op == Op::kAdd &&
        (std::holds_alternative<std::string>(a) || std::holds_alternative<std::string>(b)) &&
        !(std::holds_alternative<int64_t>(a) || std::holds_alternative<int64_t>(b))) {
      return *ValueAsText(a) + *ValueAsText(b);
    }
    const int64_t x = ToInt(a);
    const int64_t y = ToInt(b);
    switch (op) {
      case Op::kAdd:
        return x + y;
      case Op::kSub:
        return x - y;
      case Op::kMul:
        return x * y;
      case Op::kBitAnd:
        return x & y;
      case Op::kBitOr:
        return x | y;
      case Op::kBitXor:
        return x ^ y;
      default:
        break;
    }
    if (y == 0) Raise(msg::DivideByZero());
    if (op == Op::kDiv) return x / y;
    return x % y;
  }

  const QueryEnv& env_;
  const Table* table_;
  mutable std::optional<std::pair<int64_t, Value>> last_database_;
};

// Orders rows by their keys, NULL first, as the ORDER BY items ask.
bool KeyLess(const std::vector<Value>& x, const std::vector<Value>& y,
             const std::vector<OrderItem>& order) {
  for (size_t k = 0; k < order.size(); ++k) {
    const Value& a = x[k];
    const Value& b = y[k];
    int c = 0;
    if (IsNull(a) || IsNull(b)) {
      c = IsNull(a) == IsNull(b) ? 0 : (IsNull(a) ? -1 : 1);
    } else {
      c = *Compare(a, b);
    }
    if (order[k].descending) c = -c;
    if (c != 0) return c < 0;
  }
  return false;
}

}  // namespace

Column MakeColumn(std::string name, ColumnType type, int size, bool nullable) {
  Column column;
  column.name = std::move(name);
  column.type = type;
  column.size = size;
  column.nullable = nullable;
  return column;
}

DateTimeValue DateTimeFromUnix(int64_t unix_seconds) {
  DateTimeValue value;
  int64_t days = unix_seconds / 86400;
  int64_t seconds = unix_seconds % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  value.days = static_cast<int32_t>(days + 25567);
  value.ticks = static_cast<uint32_t>(seconds * 300);
  return value;
}

std::optional<std::string> ValueAsText(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<DateTimeValue>(&value)) return DateTimeText(*d);
  return std::nullopt;
}

int64_t RunSelect(const SelectStmt& select, const Table* table, const QueryEnv& env,
                  OutputSink& out) {
  Evaluator evaluator(env, table);
  // The select list, with * expanded, bound to the table once.
  std::vector<Expr> exprs;
  std::vector<Column> columns;
  for (const auto& item : select.items) {
    if (item.expr.kind == Expr::Kind::kStar) {
      if (!table) Raise(Error(263, "Must specify table to select from.", 16));
      for (const auto& column : table->columns()) {
        Expr e;
        e.kind = Expr::Kind::kColumn;
        e.name = column.name;
        Bind(e, table);
        columns.push_back(evaluator.TypeOf(e));
        columns.back().name = column.name;
        exprs.push_back(std::move(e));
      }
      continue;
    }
    Expr e = item.expr;
    Bind(e, table);
    Column column = evaluator.TypeOf(e);
    if (item.has_alias) {
      column.name = item.alias;
    } else if (e.kind == Expr::Kind::kColumn) {
      column.name = e.name;
    }
    columns.push_back(std::move(column));
    exprs.push_back(std::move(e));
  }
  std::optional<Expr> where = select.where;
  if (where) Bind(*where, table);
  // ORDER BY keys: an output column by ordinal or alias, else an expression over the row.
  std::vector<std::optional<size_t>> key_outputs;
  std::vector<Expr> key_exprs;
  for (const auto& order : select.order_by) {
    const Expr& e = order.expr;
    std::optional<size_t> output;
    if (e.kind == Expr::Kind::kLiteral && std::holds_alternative<int64_t>(e.value)) {
      const int64_t ordinal = std::get<int64_t>(e.value);
      if (ordinal < 1 || ordinal > static_cast<int64_t>(exprs.size())) {
        Raise(Error(108,
                    "The ORDER BY position number " + std::to_string(ordinal) +
                        " is out of range of the number of items in the select list.",
                    15));
      }
      output = static_cast<size_t>(ordinal - 1);
    } else if (e.kind == Expr::Kind::kColumn) {
      for (size_t i = 0; i < columns.size(); ++i) {
        if (Lower(columns[i].name) == Lower(e.name) && select.items.size() > i &&
            select.items[i].has_alias) {
          output = i;
        }
      }
    }
    key_outputs.push_back(output);
    key_exprs.push_back(e);
    if (!output) Bind(key_exprs.back(), table);
  }

  const size_t top = select.top ? static_cast<size_t>(std::max<int64_t>(0, *select.top))
                                : std::numeric_limits<size_t>::max();
  out.BeginResult(columns);
  int64_t count = 0;
  std::vector<Value> values(exprs.size());
  std::vector<std::pair<std::vector<Value>, std::vector<Value>>> kept;  // keys, values
  const auto visit = [&](const Row& row) {
    if (where && !AsTruth(evaluator.Eval(*where, row)).value_or(false)) return true;
    for (size_t i = 0; i < exprs.size(); ++i) values[i] = evaluator.Eval(exprs[i], row);
    if (key_exprs.empty()) {
      if (static_cast<size_t>(count) >= top) return false;
      out.Row(values);
      ++count;
      return true;
    }
    std::vector<Value> keys;
    keys.reserve(key_exprs.size());
    for (size_t k = 0; k < key_exprs.size(); ++k) {
      keys.push_back(key_outputs[k] ? values[*key_outputs[k]] : evaluator.Eval(key_exprs[k], row));
    }
    kept.emplace_back(std::move(keys), values);
    return true;
  };
  if (table) {
    table->Scan([&](const TableRow& cells) { return visit(Row{&cells}); });
  } else {
    visit(Row{});
  }
  if (!key_exprs.empty()) {
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& x, const auto& y) {
      return KeyLess(x.first, y.first, select.order_by);
    });
    for (const auto& [keys, row] : kept) {
      if (static_cast<size_t>(count) >= top) break;
      out.Row(row);
      ++count;
    }
  }
  return count;
}

namespace {

Value EvaluateWithoutTable(const Expr& expr, const QueryEnv& env) {
  Expr bound = expr;
  Bind(bound, nullptr);
  return Evaluator(env, nullptr).Eval(bound, Row{});
}

}  // namespace

bool EvaluateCondition(const Expr& expr, const QueryEnv& env) {
  return AsTruth(EvaluateWithoutTable(expr, env)).value_or(false);
}

Value EvaluateScalar(const Expr& expr, const QueryEnv& env) {
  return EvaluateWithoutTable(expr, env);
}

}  // namespace quorvel_testserver
