#include "statements/statement_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "instance/model.h"
#include "statements/engine_state.h"
#include "statements/lexer.h"
#include "statements/query.h"

namespace quorvel_testserver {

void StatementLog::Add(int spid, std::string entry) {
  constexpr size_t kMaxEntries = 100000;
  constexpr size_t kMaxEntryBytes = 256 * 1024;
  if (entry.size() > kMaxEntryBytes) {
    entry.resize(kMaxEntryBytes);
    entry += "...";
  }
  std::lock_guard lock(mutex_);
  if (verbose_) std::fprintf(stderr, "quorvel-testserver: spid %d: %s\n", spid, entry.c_str());
  entries_.push_back(std::move(entry));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::vector<std::string> StatementLog::Entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void StatementLog::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

namespace {

constexpr const char* kMask = "'******'";
// A batch quoted inside a batch inside ... deeper than this is masked whole.
constexpr int kMaxNesting = 8;
// Longer batches are not searched token by token, which costs up to the square of their length
// (minutes for a few megabytes); one that names a procedure taking a password is logged only
// up to what could be a secret. Clients send such calls in a few hundred bytes.
constexpr size_t kMaxSearchedBytes = 16 * 1024;

const char* const kSecretProcedures[] = {"sp_addlogin", "sp_password"};

// Which arguments of a procedure carry a password: by name and by position.
std::vector<std::pair<std::string, size_t>> SecretParameters(const std::string& procedure) {
  if (procedure == "sp_addlogin") return {{"@passwd", 1}};
  if (procedure == "sp_password") return {{"@old", 0}, {"@new", 1}};
  return {};
}

bool IsSecretArgument(const std::string& procedure, const std::string& name, size_t position) {
  for (const auto& [secret_name, secret_position] : SecretParameters(procedure)) {
    if (name.empty() ? position == secret_position : FoldCase(name) == secret_name) return true;
  }
  return false;
}

// Text that could carry a call of a procedure that takes a password, however nested.
bool NamesSecretProcedure(const std::string& text) {
  const std::string folded = FoldCase(text);
  for (const char* procedure : kSecretProcedures) {
    if (folded.find(procedure) != std::string::npos) return true;
  }
  return false;
}

std::string Quoted(const std::string& text, bool unicode) {
  std::string quoted = unicode ? "N'" : "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

std::string Literal(const Value& value, bool unicode) {
  if (std::holds_alternative<std::monostate>(value)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  return Quoted(ValueAsText(value).value_or(""), unicode);
}

// A batch whose text does not even split into tokens has no known literals: past the first
// quotation mark or the name of a procedure that takes a password, nothing of it is kept.
std::string MaskedUntokenised(const std::string& sql) {
  if (!NamesSecretProcedure(sql)) return sql;
  const std::string folded = FoldCase(sql);
  size_t cut = sql.find('\'');
  for (const char* procedure : kSecretProcedures) {
    const size_t at = folded.find(procedure);
    if (at != std::string::npos) cut = std::min(cut, at + std::strlen(procedure));
  }
  return sql.substr(0, cut) + " ******";
}

// Finds every literal of a batch that reaches a password parameter, on the tokens alone, so it
// holds for batches the parser refuses too: the arguments of sp_addlogin and sp_password, the
// values bound to the variables those take (through sp_executesql, SET, SELECT or DECLARE,
// however many variables in between), and batches quoted inside literals.
class SecretFinder {
 public:
  SecretFinder(const std::string& sql, int depth) : sql_(sql), depth_(depth) {
    LexError ignored;
    tokenised_ = sql.size() <= kMaxSearchedBytes && Tokenise(sql, &tokens_, &ignored);
    if (!tokenised_) {
      unsearched_secrets_ = NamesSecretProcedure(sql);
      return;
    }
    FindQuotedBatches();
    FindCalls();
    while (BindExecuteSqlValues() | FollowAssignments()) {
    }
  }

  std::string Masked() const {
    if (!tokenised_) return MaskedUntokenised(sql_);
    std::string masked = sql_;
    for (auto it = replacements_.rbegin(); it != replacements_.rend(); ++it) {
      const Token& token = tokens_[it->first];
      masked.replace(token.begin, token.end - token.begin, it->second);
    }
    return masked;
  }

  // The folded names of the variables that carry a password into a call.
  const std::set<std::string>& variables() const { return secret_; }
  // The text names a procedure that takes a password but was not searched (too long, or not
  // even tokens): any variable of it may carry one.
  bool unsearched_secrets() const { return unsearched_secrets_; }

 private:
  struct Argument {
    std::string name;  // folded, with '@'; empty when positional
    size_t first = 0;  // the value's tokens [first, last)
    size_t last = 0;
  };

  bool IsEnd(size_t i) const {
    const Token& token = tokens_[i];
    return token.kind == TokenKind::kEnd || token.IsPunct(";") ||
           (token.kind == TokenKind::kIdentifier && !token.delimited &&
            IsStatementKeyword(FoldCase(token.text)));
  }

  // Past an expression or argument value starting at i: up to a ',' or ')' outside its own
  // parentheses, or the end of the statement.
  size_t EndOfValue(size_t i) const {
    int depth = 0;
    for (; !IsEnd(i); ++i) {
      const Token& token = tokens_[i];
      if (token.IsPunct("(")) ++depth;
      if (token.IsPunct(")") && --depth < 0) break;
      if (token.IsPunct(",") && depth == 0) break;
    }
    return i;
  }

  void Replace(size_t token, const std::string& text) {
    // A mask outranks a nested batch's own masking.
    auto [it, inserted] = replacements_.emplace(token, text);
    if (!inserted && text == kMask) it->second = text;
  }

  // Masks the literals of a value (and, for an argument, its bare words); its variables become
  // secret. True when that added anything.
  bool MaskValue(size_t first, size_t last, bool words) {
    bool changed = false;
    for (size_t i = first; i < last; ++i) {
      const Token& token = tokens_[i];
      const std::string folded = FoldCase(token.text);
      if (token.kind == TokenKind::kVariable) {
        changed |= secret_.insert(folded).second;
        continue;
      }
      const bool word = token.kind == TokenKind::kIdentifier &&
                        (token.delimited || (folded != "null" && folded != "default" &&
                                             folded != "output" && folded != "out"));
      if (token.kind == TokenKind::kString || token.kind == TokenKind::kNumber || (words && word)) {
        const auto it = replacements_.find(i);
        if (it == replacements_.end() || it->second != kMask) changed = true;
        Replace(i, kMask);
      }
    }
    return changed;
  }

  void FindQuotedBatches() {
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const Token& token = tokens_[i];
      if (token.kind != TokenKind::kString || !NamesSecretProcedure(token.text)) continue;
      if (depth_ >= kMaxNesting) {
        Replace(i, kMask);
        continue;
      }
      const SecretFinder inner(token.text, depth_ + 1);
      const std::string masked = inner.Masked();
      if (masked != token.text) Replace(i, Quoted(masked, token.unicode));
      quoted_secrets_[i] = inner.variables();
      quoted_secret_union_.insert(inner.variables().begin(), inner.variables().end());
    }
  }

  std::vector<Argument> Arguments(size_t i) const {
    std::vector<Argument> arguments;
    while (!IsEnd(i)) {
      Argument argument;
      if (tokens_[i].kind == TokenKind::kVariable && tokens_[i + 1].IsPunct("=")) {
        argument.name = FoldCase(tokens_[i].text);
        i += 2;
      }
      argument.first = i;
      i = EndOfValue(i);
      argument.last = i;
      arguments.push_back(argument);
      if (!tokens_[i].IsPunct(",")) break;
      ++i;
    }
    return arguments;
  }

  // Any spelling of a call: EXEC or not, qualified or not, named or positional arguments.
  void FindCalls() {
    for (size_t i = 0; i + 1 < tokens_.size(); ++i) {
      const Token& token = tokens_[i];
      if (token.kind != TokenKind::kIdentifier || tokens_[i + 1].IsPunct(".")) continue;
      const std::string procedure = FoldCase(token.text);
      if (procedure == "sp_executesql") {
        execute_sql_calls_.push_back(Arguments(i + 1));
        continue;
      }
      if (SecretParameters(procedure).empty()) continue;
      const std::vector<Argument> arguments = Arguments(i + 1);
      for (size_t k = 0; k < arguments.size(); ++k) {
        if (IsSecretArgument(procedure, arguments[k].name, k)) {
          MaskValue(arguments[k].first, arguments[k].last, /*words=*/true);
        }
      }
    }
  }

  bool IsSingle(const Argument& argument, TokenKind kind) const {
    return argument.last == argument.first + 1 && tokens_[argument.first].kind == kind;
  }

  // The values sp_executesql binds to its statement's secret variables, by name or in the
  // declaration's order.
  bool BindExecuteSqlValues() {
    bool changed = false;
    for (const auto& arguments : execute_sql_calls_) {
      if (arguments.empty()) continue;
      std::set<std::string> inner;
      if (IsSingle(arguments[0], TokenKind::kString)) {
        const auto it = quoted_secrets_.find(arguments[0].first);
        if (it != quoted_secrets_.end()) inner = it->second;
      } else {
        // The statement comes in a variable: whatever any quoted batch here passes on.
        inner = quoted_secret_union_;
      }
      if (inner.empty()) continue;
      std::vector<std::string> declared;
      if (arguments.size() > 1 && IsSingle(arguments[1], TokenKind::kString)) {
        declared = DeclaredParameterNames(tokens_[arguments[1].first].text);
      }
      for (size_t k = 2; k < arguments.size(); ++k) {
        std::string name = arguments[k].name;
        if (name.empty() && k - 2 < declared.size()) name = declared[k - 2];
        if (name.empty() || inner.count(name)) {
          changed |= MaskValue(arguments[k].first, arguments[k].last, /*words=*/true);
        }
      }
    }
    return changed;
  }

  // SET @v = ..., SELECT @v = ..., SET @v += ..., DECLARE @v type = ... of a secret variable.
  bool FollowAssignments() {
    bool changed = false;
    for (size_t i = 0; i + 1 < tokens_.size(); ++i) {
      const Token& token = tokens_[i];
      if (token.kind != TokenKind::kVariable || !secret_.count(FoldCase(token.text))) continue;
      size_t j = i + 1;
      if (tokens_[j].kind == TokenKind::kIdentifier && !IsEnd(j)) {
        // DECLARE @v [AS] type[(n[, m])] = value
        if (tokens_[j].IsWord("as")) ++j;
        if (tokens_[j].kind == TokenKind::kIdentifier) ++j;
        if (tokens_[j].IsPunct("(")) {
          while (!IsEnd(j) && !tokens_[j].IsPunct(")")) ++j;
          if (tokens_[j].IsPunct(")")) ++j;
        }
      }
      if (tokens_[j].kind == TokenKind::kPunct && !tokens_[j].IsPunct("=") &&
          tokens_[j + 1].IsPunct("=")) {
        ++j;  // a compound assignment
      }
      if (!tokens_[j].IsPunct("=")) continue;
      changed |= MaskValue(j + 1, EndOfValue(j + 1), /*words=*/false);
    }
    return changed;
  }

  const std::string& sql_;
  const int depth_;
  bool tokenised_ = false;
  bool unsearched_secrets_ = false;
  std::vector<Token> tokens_;
  std::map<size_t, std::string> replacements_;  // by token
  std::set<std::string> secret_;
  std::map<size_t, std::set<std::string>> quoted_secrets_;  // a quoted batch's, by its token
  std::set<std::string> quoted_secret_union_;
  std::vector<std::vector<Argument>> execute_sql_calls_;
};

}  // namespace

// Only text that names a procedure taking a password can have anything masked; the rest is
// logged without being searched.
std::string MaskedBatch(const std::string& sql) {
  return NamesSecretProcedure(sql) ? SecretFinder(sql, 0).Masked() : sql;
}

std::string MaskedRpc(const RpcCall& call) {
  const std::string spelt =
      call.procedure.empty() ? ProcedureNameForId(call.procedure_id) : call.procedure;
  const std::string name = FoldCase(LastNamePart(spelt));
  // sp_executesql: the values bound to its statement's secret variables.
  std::set<std::string> inner;
  bool every_value_secret = false;
  std::vector<std::string> declared;
  if (name == "sp_executesql" && !call.parameters.empty()) {
    const std::string statement = ValueAsText(call.parameters[0].value).value_or("");
    if (NamesSecretProcedure(statement)) {
      const SecretFinder finder(statement, 0);
      inner = finder.variables();
      every_value_secret = finder.unsearched_secrets();
    }
    if (!inner.empty() && call.parameters.size() > 1) {
      declared = DeclaredParameterNames(ValueAsText(call.parameters[1].value).value_or(""));
    }
  }
  std::string line = "RPC " + spelt + "(";
  for (size_t i = 0; i < call.parameters.size(); ++i) {
    const RpcParameter& p = call.parameters[i];
    if (i > 0) line += ", ";
    if (!p.name.empty()) line += p.name + "=";
    std::string bound = FoldCase(p.name);
    if (bound.empty() && i >= 2 && i - 2 < declared.size()) bound = declared[i - 2];
    const bool binds_secret =
        name == "sp_executesql" && i >= 2 &&
        (every_value_secret || (!inner.empty() && (bound.empty() || inner.count(bound))));
    const auto text = std::holds_alternative<std::string>(p.value)
                          ? std::optional<std::string>(std::get<std::string>(p.value))
                          : std::nullopt;
    if (IsSecretArgument(name, p.name, i) || binds_secret) {
      line += kMask;
    } else if (text && NamesSecretProcedure(*text)) {
      line += Quoted(SecretFinder(*text, 0).Masked(), p.unicode);
    } else {
      line += Literal(p.value, p.unicode);
    }
    if (p.output) line += " OUTPUT";
  }
  return line + ")";
}

}  // namespace quorvel_testserver
