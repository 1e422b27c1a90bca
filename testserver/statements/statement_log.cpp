#include "statements/statement_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "instance/model.h"
#include "statements/engine_state.h"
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

// Spans of password literals and the names of variables that carry passwords.
void FindSecrets(const std::vector<Statement>& statements,
                 std::vector<std::pair<size_t, size_t>>* spans,
                 std::vector<std::string>* variables) {
  for (const auto& statement : statements) {
    if (const auto* exec = std::get_if<ExecStmt>(&statement.body)) {
      const std::string procedure = FoldCase(exec->procedure);
      for (size_t i = 0; i < exec->args.size(); ++i) {
        const ProcArg& arg = exec->args[i];
        if (!IsSecretArgument(procedure, arg.name, i)) continue;
        if (arg.value.kind == ArgValue::Kind::kVariable) {
          variables->push_back(FoldCase(arg.value.variable));
        } else if (arg.value.kind != ArgValue::Kind::kDefault) {
          spans->emplace_back(arg.value.begin, arg.value.end);
        }
      }
    } else if (const auto* branch = std::get_if<IfStmt>(&statement.body)) {
      FindSecrets(branch->then_branch, spans, variables);
      FindSecrets(branch->else_branch, spans, variables);
    }
  }
}

// A batch that did not parse has no known literals; past a procedure that takes a password,
// nothing of it is kept.
std::string MaskedUnparsed(const std::string& sql) {
  const std::string folded = FoldCase(sql);
  size_t cut = std::string::npos;
  for (const char* procedure : {"sp_addlogin", "sp_password"}) {
    const size_t at = folded.find(procedure);
    if (at != std::string::npos) cut = std::min(cut, at + std::strlen(procedure));
  }
  return cut == std::string::npos ? sql : sql.substr(0, cut) + " ******";
}

std::string Literal(const Value& value, bool unicode) {
  if (std::holds_alternative<std::monostate>(value)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  std::string text = ValueAsText(value).value_or("");
  std::string quoted = unicode ? "N'" : "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

}  // namespace

std::string MaskedBatch(const std::string& sql, const std::vector<Statement>* statements) {
  if (!statements) return MaskedUnparsed(sql);
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<std::string> variables;
  FindSecrets(*statements, &spans, &variables);
  std::sort(spans.rbegin(), spans.rend());
  std::string masked = sql;
  for (const auto& [begin, end] : spans) masked.replace(begin, end - begin, kMask);
  return masked;
}

std::string MaskedRpc(const RpcCall& call) {
  const std::string spelt =
      call.procedure.empty() ? ProcedureNameForId(call.procedure_id) : call.procedure;
  const std::string name = FoldCase(LastNamePart(spelt));
  // Passwords bound to sp_executesql's variables count too.
  std::vector<std::string> secret_variables;
  if (name == "sp_executesql" && !call.parameters.empty()) {
    std::vector<Statement> inner;
    ParseError ignored;
    std::vector<std::pair<size_t, size_t>> spans;
    if (ParseBatch(ValueAsText(call.parameters[0].value).value_or(""), &inner, &ignored)) {
      FindSecrets(inner, &spans, &secret_variables);
    }
  }
  std::string line = "RPC " + spelt + "(";
  for (size_t i = 0; i < call.parameters.size(); ++i) {
    const RpcParameter& p = call.parameters[i];
    if (i > 0) line += ", ";
    if (!p.name.empty()) line += p.name + "=";
    const bool secret = IsSecretArgument(name, p.name, i) ||
                        std::find(secret_variables.begin(), secret_variables.end(),
                                  FoldCase(p.name)) != secret_variables.end();
    line += secret ? kMask : Literal(p.value, p.unicode);
    if (p.output) line += " OUTPUT";
  }
  return line + ")";
}

}  // namespace quorvel_testserver
