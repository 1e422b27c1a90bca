#include "statements/query.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "instance/model.h"
#include "statements/messages.h"

namespace quorvel_testserver {

namespace {

struct Row {
  const TableData* table = nullptr;
  const std::vector<Value>* values = nullptr;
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

class Evaluator {
 public:
  explicit Evaluator(const QueryEnv& env) : env_(env) {}

  Column TypeOf(const Expr& e, const TableData* table) const {
    switch (e.kind) {
      case Expr::Kind::kLiteral:
        return LiteralType(e.value, e.unicode);
      case Expr::Kind::kColumn:
        return ColumnOf(e.name, table).second;
      case Expr::Kind::kVariable:
        return LiteralType(Variable(e.name), true);
      case Expr::Kind::kGlobal:
        return GlobalType(e.name);
      case Expr::Kind::kFunction:
        return FunctionType(e, table);
      case Expr::Kind::kConvert:
        return ConvertType(e.type);
      case Expr::Kind::kCase: {
        for (size_t i = 1; i < e.args.size(); i += 2) {
          if (e.args[i].kind != Expr::Kind::kLiteral || !IsNull(e.args[i].value)) {
            Column column = TypeOf(e.args[i], table);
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
        if (e.op == "+") {
          const Column left = TypeOf(e.args[0], table);
          const Column right = TypeOf(e.args[1], table);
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
      case Expr::Kind::kColumn: {
        const size_t index = ColumnOf(e.name, row.table).first;
        return (*row.values)[index];
      }
      case Expr::Kind::kVariable:
        return Variable(e.name);
      case Expr::Kind::kGlobal:
        return Global(e.name);
      case Expr::Kind::kFunction:
        return Function(e, row);
      case Expr::Kind::kConvert:
        return Convert(Eval(e.args[0], row), e.type);
      case Expr::Kind::kCase: {
        const size_t pairs = (e.args.size() - (e.has_else ? 1 : 0)) / 2;
        for (size_t i = 0; i < pairs; ++i) {
          if (AsTruth(Eval(e.args[2 * i], row)).value_or(false))
            return Eval(e.args[2 * i + 1], row);
        }
        return e.has_else ? Eval(e.args.back(), row) : Value();
      }
      case Expr::Kind::kIsNull:
        return int64_t{IsNull(Eval(e.args[0], row)) != e.negated ? 1 : 0};
      case Expr::Kind::kUnary: {
        const Value operand = Eval(e.args[0], row);
        if (e.op == "not") {
          const auto truth = AsTruth(operand);
          return Truth(truth ? std::optional<bool>(!*truth) : std::nullopt);
        }
        if (IsNull(operand)) return operand;
        if (e.op == "-") return -ToInt(operand);
        if (e.op == "~") return ~ToInt(operand);
        return operand;
      }
      case Expr::Kind::kBinary:
        return Binary(e, row);
      case Expr::Kind::kStar:
        break;
    }
    return {};
  }

 private:
  // Unknown to 7.0, which answers 195 as for any unknown function.
  bool IsServerProperty(const std::string& f) const {
    return f == "serverproperty" && env_.product->has_serverproperty;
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

  std::pair<size_t, Column> ColumnOf(const std::string& name, const TableData* table) const {
    if (table) {
      for (size_t i = 0; i < table->columns.size(); ++i) {
        if (Lower(table->columns[i].name) == Lower(name)) return {i, table->columns[i]};
      }
    }
    Raise(Error(207, "Invalid column name '" + name + "'.", 16, 3));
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

  Column FunctionType(const Expr& e, const TableData* table) const {
    const std::string& f = e.name;
    if (f == "db_name" || f == "suser_sname" || f == "suser_name" || f == "user_name" ||
        f == "host_name" || f == "app_name" || f == "original_login" || IsServerProperty(f)) {
      return Col(ColumnType::kNVarChar, 128, true);
    }
    if (f == "db_id") return Col(ColumnType::kIntN, 2, true);
    if (f == "getdate") return Col(ColumnType::kDateTime, 8, false);
    if (f == "len" || f == "datalength") return Col(ColumnType::kIntN, 4, true);
    if (f == "isnull" || f == "coalesce" || f == "upper" || f == "lower" || f == "ltrim" ||
        f == "rtrim") {
      if (e.args.empty()) Raise(Error(174, "The " + f + " function requires 1 arguments.", 15));
      Column column = TypeOf(e.args[0], table);
      column.nullable = true;
      if (column.type == ColumnType::kInt) column = Col(ColumnType::kIntN, 4, true);
      return column;
    }
    Raise(Error(195, "'" + f + "' is not a recognized function name.", 15, 10));
  }

  Value Function(const Expr& e, const Row& row) const {
    const std::string& f = e.name;
    auto arg = [&](size_t i) { return i < e.args.size() ? Eval(e.args[i], row) : Value(); };
    auto text = [](const Value& v) -> Value {
      const auto t = ValueAsText(v);
      return t ? Value(*t) : Value();
    };
    if (f == "db_name") {
      if (e.args.empty()) return env_.database;
      const Value id = arg(0);
      if (IsNull(id)) return {};
      const auto name = env_.database_name ? env_.database_name(ToInt(id)) : std::nullopt;
      return name ? Value(*name) : Value();
    }
    if (f == "db_id") {
      const std::string name = e.args.empty() ? env_.database : ValueAsText(arg(0)).value_or("");
      const auto id = env_.database_id ? env_.database_id(name) : std::nullopt;
      return id ? Value(*id) : Value();
    }
    if (f == "suser_sname" || f == "suser_name" || f == "original_login") return env_.login;
    if (f == "user_name") return std::string(Lower(env_.login) == "sa" ? "dbo" : env_.login);
    if (f == "host_name") return env_.host;
    if (f == "app_name") return env_.program;
    if (IsServerProperty(f)) {
      const std::string property = Lower(ValueAsText(arg(0)).value_or(""));
      if (property == "productversion") return ProductVersion(*env_.product);
      if (property == "productlevel") return std::string("SP4");
      if (property == "edition") return std::string("Standard Edition");
      if (property == "servername" || property == "machinename") {
        return env_.server_name ? Value(*env_.server_name) : Value();
      }
      return {};
    }
    if (f == "getdate") {
      return DateTimeFromUnix(static_cast<int64_t>(std::time(nullptr)));
    }
    if (f == "len") {
      const auto t = ValueAsText(arg(0));
      return t ? Value(static_cast<int64_t>(CharacterCount(TrimRight(*t)))) : Value();
    }
    if (f == "datalength") {
      const auto t = ValueAsText(arg(0));
      return t ? Value(static_cast<int64_t>(t->size())) : Value();
    }
    if (f == "isnull" || f == "coalesce") {
      for (size_t i = 0; i < e.args.size(); ++i) {
        Value v = arg(i);
        if (!IsNull(v)) return v;
      }
      return {};
    }
    if (f == "upper" || f == "lower") {
      Value v = text(arg(0));
      if (auto* s = std::get_if<std::string>(&v)) {
        for (auto& c : *s) {
          c = static_cast<char>(f == "upper" ? std::toupper(static_cast<unsigned char>(c))
                                             : std::tolower(static_cast<unsigned char>(c)));
        }
      }
      return v;
    }
    if (f == "ltrim" || f == "rtrim") {
      Value v = text(arg(0));
      if (auto* s = std::get_if<std::string>(&v)) {
        if (f == "rtrim") {
          *s = TrimRight(*s);
        } else {
          s->erase(0, s->find_first_not_of(' ') == std::string::npos ? s->size()
                                                                     : s->find_first_not_of(' '));
        }
      }
      return v;
    }
    Raise(Error(195, "'" + f + "' is not a recognized function name.", 15, 10));
  }

  static Column ConvertType(const TypeName& type) {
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

  Value Convert(const Value& value, const TypeName& type) const {
    if (IsNull(value)) return value;
    const Column target = ConvertType(type);
    switch (target.type) {
      case ColumnType::kIntN: {
        int64_t number = 0;
        if (const auto* d = std::get_if<DateTimeValue>(&value)) {
          number = d->days;
        } else {
          number = ToInt(value);
        }
        if (type.name == "bit") return int64_t{number != 0 ? 1 : 0};
        const int64_t limit = target.size == 1   ? 255
                              : target.size == 2 ? 32767
                              : target.size == 4 ? INT32_MAX
                                                 : INT64_MAX;
        const int64_t low = target.size == 1 ? 0 : -limit - 1;
        if (number > limit || number < low) {
          Raise(Error(220, "Arithmetic overflow error for data type " + type.name +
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
        std::string text = ValueAsText(value).value_or("");
        const bool bytes = target.type == ColumnType::kVarChar || target.type == ColumnType::kChar;
        if (bytes) {
          if (text.size() > static_cast<size_t>(target.size)) text = Utf8Prefix(text, target.size);
        } else if (CharacterCount(text) > static_cast<size_t>(target.size)) {
          text = Utf8Prefix(text, target.size);
        }
        return text;
      }
    }
  }

  Value Binary(const Expr& e, const Row& row) const {
    const std::string& op = e.op;
    if (op == "and" || op == "or") {
      const auto a = AsTruth(Eval(e.args[0], row));
      const auto b = AsTruth(Eval(e.args[1], row));
      if (op == "and") {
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
    if (op == "like") {
      const auto ta = ValueAsText(a);
      const auto tb = ValueAsText(b);
      if (!ta || !tb) return Truth(std::nullopt);
      return Truth(LikeMatch(*ta, *tb));
    }
    if (op == "=" || op == "<>" || op == "!=" || op == "<" || op == ">" || op == "<=" ||
        op == ">=" || op == "!<" || op == "!>") {
      const auto c = Compare(a, b);
      if (!c) return Truth(std::nullopt);
      if (op == "=") return Truth(*c == 0);
      if (op == "<>" || op == "!=") return Truth(*c != 0);
      if (op == "<") return Truth(*c < 0);
      if (op == ">") return Truth(*c > 0);
      if (op == "<=" || op == "!>") return Truth(*c <= 0);
      return Truth(*c >= 0);
    }
    if (IsNull(a) || IsNull(b)) return {};
    if (op == "+" &&
        (std::holds_alternative<std::string>(a) || std::holds_alternative<std::string>(b)) &&
        !(std::holds_alternative<int64_t>(a) || std::holds_alternative<int64_t>(b))) {
      return *ValueAsText(a) + *ValueAsText(b);
    }
    const int64_t x = ToInt(a);
    const int64_t y = ToInt(b);
    if (op == "+") return x + y;
    if (op == "-") return x - y;
    if (op == "*") return x * y;
    if (op == "&") return x & y;
    if (op == "|") return x | y;
    if (op == "^") return x ^ y;
    if (y == 0) Raise(msg::DivideByZero());
    if (op == "/") return x / y;
    return x % y;
  }

  const QueryEnv& env_;
};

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

QueryResult RunSelect(const SelectStmt& select, const TableData* table, const QueryEnv& env) {
  Evaluator evaluator(env);
  QueryResult result;
  // The select list, with * expanded.
  std::vector<const Expr*> exprs;
  std::vector<Expr> star_columns;
  if (table) {
    star_columns.reserve(table->columns.size());
    for (const auto& column : table->columns) {
      Expr e;
      e.kind = Expr::Kind::kColumn;
      e.name = column.name;
      star_columns.push_back(std::move(e));
    }
  }
  for (const auto& item : select.items) {
    if (item.expr.kind == Expr::Kind::kStar) {
      if (!table) Raise(Error(263, "Must specify table to select from.", 16));
      for (const auto& e : star_columns) {
        exprs.push_back(&e);
        Column column = evaluator.TypeOf(e, table);
        column.name = e.name;
        result.columns.push_back(column);
      }
      continue;
    }
    exprs.push_back(&item.expr);
    Column column = evaluator.TypeOf(item.expr, table);
    if (item.has_alias) {
      column.name = item.alias;
    } else if (item.expr.kind == Expr::Kind::kColumn) {
      column.name = item.expr.name;
    }
    result.columns.push_back(column);
  }
  TableData none;
  const TableData* source = table;
  if (!source) {
    none.rows.emplace_back();
    source = &none;
  }
  std::vector<std::pair<const std::vector<Value>*, std::vector<Value>>> kept;
  for (const auto& values : source->rows) {
    Row row{table, &values};
    if (select.where && !AsTruth(evaluator.Eval(*select.where, row)).value_or(false)) continue;
    std::vector<Value> out;
    out.reserve(exprs.size());
    for (const Expr* e : exprs) out.push_back(evaluator.Eval(*e, row));
    kept.emplace_back(&values, std::move(out));
  }
  if (!select.order_by.empty()) {
    // Keys: an output column by alias or ordinal, else an expression over the source row.
    std::vector<std::vector<Value>> keys;
    keys.reserve(kept.size());
    for (const auto& [values, out] : kept) {
      std::vector<Value> key;
      for (const auto& order : select.order_by) {
        const Expr& e = order.expr;
        std::optional<size_t> output;
        if (e.kind == Expr::Kind::kLiteral && std::holds_alternative<int64_t>(e.value)) {
          const int64_t ordinal = std::get<int64_t>(e.value);
          if (ordinal < 1 || ordinal > static_cast<int64_t>(out.size())) {
            Raise(Error(108,
                        "The ORDER BY position number " + std::to_string(ordinal) +
                            " is out of range of the number of items in the select list.",
                        15));
          }
          output = static_cast<size_t>(ordinal - 1);
        } else if (e.kind == Expr::Kind::kColumn) {
          for (size_t i = 0; i < result.columns.size(); ++i) {
            if (Lower(result.columns[i].name) == Lower(e.name) && select.items.size() > i &&
                select.items[i].has_alias) {
              output = i;
            }
          }
        }
        key.push_back(output ? out[*output] : evaluator.Eval(e, Row{table, values}));
      }
      keys.push_back(std::move(key));
    }
    std::vector<size_t> order(kept.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      for (size_t k = 0; k < select.order_by.size(); ++k) {
        const Value& a = keys[x][k];
        const Value& b = keys[y][k];
        int c = 0;
        if (IsNull(a) || IsNull(b)) {
          c = IsNull(a) == IsNull(b) ? 0 : (IsNull(a) ? -1 : 1);
        } else {
          c = *Compare(a, b);
        }
        if (select.order_by[k].descending) c = -c;
        if (c != 0) return c < 0;
      }
      return false;
    });
    for (size_t i : order) result.rows.push_back(std::move(kept[i].second));
  } else {
    for (auto& [values, out] : kept) result.rows.push_back(std::move(out));
  }
  if (select.top && result.rows.size() > static_cast<size_t>(std::max<int64_t>(0, *select.top))) {
    result.rows.resize(static_cast<size_t>(std::max<int64_t>(0, *select.top)));
  }
  return result;
}

bool EvaluateCondition(const Expr& expr, const QueryEnv& env) {
  Evaluator evaluator(env);
  const std::vector<Value> none;
  return AsTruth(evaluator.Eval(expr, Row{nullptr, &none})).value_or(false);
}

Value EvaluateScalar(const Expr& expr, const QueryEnv& env) {
  Evaluator evaluator(env);
  const std::vector<Value> none;
  return evaluator.Eval(expr, Row{nullptr, &none});
}

}  // namespace quorvel_testserver
