#include "statements/engine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "instance/checksum.h"
#include "instance/files.h"
#include "instance/model.h"
#include "statements/ast.h"
#include "statements/engine_state.h"
#include "statements/messages.h"
#include "statements/query.h"
#include "statements/recording_sink.h"

namespace quorvel_testserver {

struct Engine::State : EngineState {};

void EngineState::Persist() {
  std::string error;
  if (!instance.Save(&error)) {
    std::fprintf(stderr, "quorvel-testserver: could not save the instance state: %s\n",
                 error.c_str());
  }
}

void EngineState::Log(int spid, std::string entry) {
  constexpr size_t kMaxEntries = 100000;
  constexpr size_t kMaxEntryBytes = 256 * 1024;
  if (entry.size() > kMaxEntryBytes) {
    entry.resize(kMaxEntryBytes);
    entry += "...";
  }
  std::lock_guard lock(side_mutex);
  if (options.verbose)
    std::fprintf(stderr, "quorvel-testserver: spid %d: %s\n", spid, entry.c_str());
  statement_log.push_back(std::move(entry));
  while (statement_log.size() > kMaxEntries) statement_log.pop_front();
}

namespace {

constexpr uint16_t kCommandSelect = 0xC1;
constexpr uint16_t kCommandExecute = 0xE0;
constexpr const char* kMask = "'******'";

std::string HostNameUpper() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "QUORVEL";
  std::string upper(name);
  const size_t dot = upper.find('.');
  if (dot != std::string::npos) upper.resize(dot);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string ProcedureForId(uint16_t id) {
  static const char* kNames[] = {"",
                                 "sp_cursor",
                                 "sp_cursoropen",
                                 "sp_cursorprepare",
                                 "sp_cursorexecute",
                                 "sp_cursorprepexec",
                                 "sp_cursorunprepare",
                                 "sp_cursorfetch",
                                 "sp_cursoroption",
                                 "sp_cursorclose",
                                 "sp_executesql",
                                 "sp_prepare",
                                 "sp_execute",
                                 "sp_prepexec",
                                 "sp_prepexecrpc",
                                 "sp_unprepare"};
  return id < std::size(kNames) ? kNames[id] : "";
}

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

std::string MaskedBatch(const std::string& sql, const std::vector<Statement>& statements) {
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<std::string> variables;
  FindSecrets(statements, &spans, &variables);
  std::sort(spans.rbegin(), spans.rend());
  std::string masked = sql;
  for (const auto& [begin, end] : spans) masked.replace(begin, end - begin, kMask);
  return masked;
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

// Names declared in an sp_executesql parameter list: "@P1 nvarchar(4000), @P2 int OUTPUT".
std::vector<std::string> DeclaredNames(const std::string& declaration) {
  std::vector<std::string> names;
  int depth = 0;
  bool expect_name = true;
  for (size_t i = 0; i < declaration.size(); ++i) {
    const char c = declaration[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) expect_name = true;
    if (c == '@' && expect_name) {
      size_t j = i + 1;
      while (j < declaration.size() &&
             (std::isalnum(static_cast<unsigned char>(declaration[j])) || declaration[j] == '_' ||
              declaration[j] == '#' || declaration[j] == '$' || declaration[j] == '@' ||
              static_cast<unsigned char>(declaration[j]) >= 0x80)) {
        ++j;
      }
      names.push_back(FoldCase(declaration.substr(i, j - i)));
      expect_name = false;
      i = j - 1;
    }
  }
  return names;
}

void AddProcedureName(RecordingSink& buffer, const std::string& procedure) {
  // Messages a procedure raises name it; "not found" comes from the caller's batch.
  for (auto& e : const_cast<std::vector<OutputEvent>&>(buffer.events())) {
    if (e.kind == OutputEvent::Kind::kMessage && e.message.procedure.empty() &&
        e.message.number != 2812) {
      e.message.procedure = procedure;
    }
  }
}

void EmitMessages(OutputSink& out, const std::vector<MessageInfo>& messages) {
  for (const auto& m : messages) out.Message(m);
}

// A procedure's end. A count (only ever from a fault: procedures run with NOCOUNT on) also goes
// in a DONEINPROC before the RETURNSTATUS, where FreeTDS takes a procedure's count from.
void EmitReturnStatus(OutputSink& out, int32_t status, const std::optional<int32_t>& count) {
  if (count) {
    out.Done(DoneKind::kDoneInProc, static_cast<uint16_t>(kDoneMore | kDoneCount), kCommandExecute,
             *count);
  }
  out.ReturnStatus(status);
}

MessageInfo FaultMessage(int32_t number, uint8_t cls, const std::string& text) {
  return Error(number, text, cls);
}

// The first fault for a statement's keyword (or procedure), taken off the list when it applies
// once.
std::optional<Fault> TakeFault(EngineState& state, const std::string& keyword, bool is_exec) {
  // A procedure's name comes as the batch spelt it.
  const std::string folded = FoldCase(keyword);
  std::lock_guard lock(state.side_mutex);
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    const std::string pattern = FoldCase(it->pattern);
    if (pattern == folded || (is_exec && (pattern == "exec" || pattern == "execute"))) {
      Fault fault = *it;
      if (fault.once) state.faults.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

enum class FaultStep { kRun, kStop, kFailed };

// Applies a fault before its statement: kRun to go on (after a delay, with a count to report, or
// with its rows to leave out), kStop when the answer ends here (dropped, or cancelled during the
// delay), kFailed once the fault's errors are sent and only the closing tokens remain.
// `before_output` runs before anything is sent.
template <typename BeforeOutput>
FaultStep ApplyFault(const std::optional<Fault>& fault, OutputSink& out,
                     std::optional<int32_t>* forced_count, bool* empty_result,
                     BeforeOutput before_output) {
  if (!fault) return FaultStep::kRun;
  switch (fault->action) {
    case FaultAction::kDropConnection:
      out.DropConnection();
      return FaultStep::kStop;
    case FaultAction::kDelay: {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delay_ms);
      while (std::chrono::steady_clock::now() < until && !out.Cancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return out.Cancelled() ? FaultStep::kStop : FaultStep::kRun;
    }
    case FaultAction::kFail:
      before_output();
      out.Message(FaultMessage(fault->error_number, fault->error_class, fault->error_text));
      for (const auto& [number, text] : fault->extra_errors) {
        out.Message(FaultMessage(number, 16, text));
      }
      return FaultStep::kFailed;
    case FaultAction::kReportCount:
      *forced_count = fault->row_count;
      return FaultStep::kRun;
    case FaultAction::kEmptyResult:
      *empty_result = true;
      return FaultStep::kRun;
  }
  return FaultStep::kRun;
}

}  // namespace

// Runs the statements of one request for one session. Each statement's work on the model runs
// under the lock into a buffer that is replayed after the lock is released.
class Executor {
 public:
  enum class Frame { kBatch, kInner };

  struct Outcome {
    bool stop = false;  // cancelled or dropped: no further output
    bool error = false;
    std::optional<int32_t> forced_count;
    int32_t return_status = 0;
  };

  Executor(EngineState& state, SessionContext& session, OutputSink& out,
           std::map<std::string, Value> variables = {})
      : state_(state), session_(session), out_(out), variables_(std::move(variables)) {}

  // A whole batch: its statements, then the final DONE.
  void RunBatch(const std::vector<Statement>& statements) {
    Outcome last;
    if (!RunList(statements, Frame::kBatch, &last)) return;
    FlushPending(true);
  }

  // Statements inside sp_executesql; false when the answer stopped.
  bool RunInner(const std::vector<Statement>& statements, Outcome* last) {
    return RunList(statements, Frame::kInner, last);
  }

 private:
  struct Pending {
    uint16_t status = 0;
    uint16_t command = 0;
    int32_t count = 0;
  };

  bool RunList(const std::vector<Statement>& statements, Frame frame, Outcome* last) {
    for (const auto& statement : statements) {
      if (const auto* branch = std::get_if<IfStmt>(&statement.body)) {
        bool holds = false;
        try {
          std::shared_lock lock(state_.mutex);
          holds = EvaluateCondition(branch->condition, Env());
        } catch (const SqlError& error) {
          FlushPending(false);
          EmitMessages(out_, error.messages);
          SetPending(frame, kDoneError, 0, 0);
          continue;
        }
        if (!RunList(holds ? branch->then_branch : branch->else_branch, frame, last)) return false;
        continue;
      }
      *last = RunOne(statement, frame);
      any_error_ = any_error_ || last->error;
      if (last->stop || out_.Cancelled()) return false;
    }
    return true;
  }

  // The closing DONE of a batch statement waits until it is known whether another follows.
  void SetPending(Frame frame, uint16_t status, uint16_t command, int32_t count) {
    if (frame == Frame::kInner) {
      out_.Done(DoneKind::kDoneInProc, static_cast<uint16_t>(status | kDoneMore), command, count);
      return;
    }
    pending_ = Pending{status, command, count};
  }

  void FlushPending(bool final) {
    if (!pending_) {
      if (final) out_.Done(DoneKind::kDone, 0, 0, 0);
      return;
    }
    out_.Done(DoneKind::kDone, static_cast<uint16_t>(pending_->status | (final ? 0 : kDoneMore)),
              pending_->command, pending_->count);
    pending_.reset();
  }

  Outcome RunOne(const Statement& statement, Frame frame) {
    const auto* exec = std::get_if<ExecStmt>(&statement.body);
    Outcome outcome;
    bool empty_result = false;
    switch (ApplyFault(TakeFault(state_, statement.keyword, exec != nullptr), out_,
                       &outcome.forced_count, &empty_result, [this] { FlushPending(false); })) {
      case FaultStep::kRun:
        break;
      case FaultStep::kStop:
        outcome.stop = true;
        return outcome;
      case FaultStep::kFailed:
        outcome.error = true;
        if (exec) {
          out_.ReturnStatus(1);
          CloseProcedure(frame, outcome);
        } else {
          SetPending(frame, kDoneError, 0, 0);
        }
        return outcome;
    }
    if (exec && FoldCase(exec->procedure) == "sp_executesql")
      return RunExecuteSql(*exec, frame, outcome);

    RecordingSink buffer;
    uint16_t command = 0;
    std::optional<int32_t> count;
    bool is_procedure = false;
    bool procedure_found = true;
    bool nocount = false;
    {
      std::unique_lock<std::shared_mutex> exclusive(state_.mutex, std::defer_lock);
      std::shared_lock<std::shared_mutex> shared(state_.mutex, std::defer_lock);
      if (ReadsOnly(statement)) {
        shared.lock();
      } else {
        exclusive.lock();
      }
      try {
        std::visit(
            [&](const auto& body) {
              using T = std::decay_t<decltype(body)>;
              if constexpr (std::is_same_v<T, SelectStmt>) {
                command = kCommandSelect;
                count = RunSelectStatement(body, buffer);
              } else if constexpr (std::is_same_v<T, ExecStmt>) {
                is_procedure = true;
                procedure_found = IsSystemProcedure(FoldCase(body.procedure));
                outcome.return_status = RunExec(body, buffer);
              } else if constexpr (std::is_same_v<T, UseStmt>) {
                RunUse(body, buffer);
              } else if constexpr (std::is_same_v<T, SetStmt>) {
                RunSet(body);
              } else if constexpr (std::is_same_v<T, BackupStmt>) {
                RunBackup(body, buffer);
              } else if constexpr (std::is_same_v<T, ModifyStmt>) {
                RunModify(body);
              } else if constexpr (std::is_same_v<T, TranStmt>) {
                RunTran(body);
              } else if constexpr (std::is_same_v<T, PrintStmt>) {
                const auto text = ValueAsText(EvaluateScalar(body.expr, Env()));
                buffer.Message(Info(0, text.value_or(""), 0));
              }
            },
            statement.body);
      } catch (const SqlError& error) {
        // Errors of the batch's own statements carry the statement's line; a procedure's
        // errors keep the line inside the procedure.
        for (MessageInfo m : error.messages) {
          if (!exec || m.number == 2812) m.line = static_cast<uint16_t>(statement.line);
          buffer.Message(m);
        }
        outcome.error = true;
        outcome.return_status = 1;
      }
      nocount = Flags().nocount;
    }
    if (empty_result) {
      buffer.DropRows();
      if (count) count = 0;
    }
    if (is_procedure) AddProcedureName(buffer, FoldCase(exec->procedure));
    FlushPending(false);
    if (!buffer.ReplayInto(out_)) {
      outcome.stop = true;
      return outcome;
    }
    if (is_procedure && procedure_found) {
      EmitReturnStatus(out_, outcome.return_status, outcome.forced_count);
      CloseProcedure(frame, outcome);
      return outcome;
    }
    uint16_t status = outcome.error ? kDoneError : 0;
    int32_t reported = 0;
    if (outcome.forced_count) {
      status |= kDoneCount;
      reported = *outcome.forced_count;
    } else if (count && !nocount) {
      status |= kDoneCount;
      reported = *count;
    }
    SetPending(frame, status, command, reported);
    return outcome;
  }

  void CloseProcedure(Frame frame, const Outcome& outcome) {
    uint16_t status = outcome.error ? kDoneError : 0;
    int32_t count = 0;
    if (outcome.forced_count) {
      status |= kDoneCount;
      count = *outcome.forced_count;
    }
    if (frame == Frame::kInner) {
      out_.Done(DoneKind::kDoneInProc, static_cast<uint16_t>(status | kDoneMore), kCommandExecute,
                count);
      return;
    }
    out_.Done(DoneKind::kDoneProc, static_cast<uint16_t>(status | kDoneMore), kCommandExecute,
              count);
    // The batch still ends with a DONE; it repeats a forced count so the client sees it last.
    pending_ = Pending{static_cast<uint16_t>(status & (kDoneCount | kDoneError)), 0, count};
  }

  Outcome RunExecuteSql(const ExecStmt& exec, Frame frame, Outcome outcome) {
    std::vector<ProcArgument> arguments;
    try {
      std::lock_guard lock(state_.mutex);
      arguments = ResolveArguments(exec.args);
    } catch (const SqlError& error) {
      FlushPending(false);
      EmitMessages(out_, error.messages);
      outcome.error = true;
      SetPending(frame, kDoneError, 0, 0);
      return outcome;
    }
    FlushPending(false);
    ExecuteSql(state_, session_, arguments, out_, &outcome);
    if (outcome.stop) return outcome;
    EmitReturnStatus(out_, outcome.error ? 1 : 0, outcome.forced_count);
    CloseProcedure(frame, outcome);
    return outcome;
  }

 public:
  // sp_executesql: the statement, its declaration, then the values. Emits the inner answer
  // (without the closing RETURNSTATUS/DONEPROC).
  static void ExecuteSql(EngineState& state, SessionContext& session,
                         const std::vector<ProcArgument>& arguments, OutputSink& out,
                         Outcome* outcome) {
    // The statement comes first and its declaration second, named or not; the values follow,
    // by name or in the declaration's order.
    std::optional<std::string> statement_text;
    std::map<std::string, Value> variables;
    std::vector<std::string> declared;
    for (size_t i = 0; i < arguments.size(); ++i) {
      const ProcArgument& argument = arguments[i];
      if (i == 0) {
        statement_text = ValueAsText(argument.value).value_or("");
      } else if (i == 1) {
        declared = DeclaredNames(ValueAsText(argument.value).value_or(""));
      } else if (argument.name.empty()) {
        if (i - 2 < declared.size()) variables[declared[i - 2]] = argument.value;
      } else {
        variables[FoldCase(argument.name)] = argument.value;
      }
    }
    if (!statement_text) {
      out.Message(msg::ExpectsParameter("sp_executesql", "@statement"));
      outcome->error = true;
      return;
    }
    std::vector<Statement> statements;
    ParseError parse_error;
    if (!ParseBatch(*statement_text, &statements, &parse_error)) {
      out.Message(Error(parse_error.number, parse_error.text, 15));
      outcome->error = true;
      return;
    }
    Executor inner(state, session, out, std::move(variables));
    Outcome last;
    if (!inner.RunInner(statements, &last)) {
      outcome->stop = true;
      return;
    }
    outcome->error = outcome->error || inner.any_error_;
  }

 private:
  // Sessions get their flags when they open; looking them up never inserts, so readers may do it
  // under the shared lock. Never without the lock: another session's close rebalances the map.
  SessionFlags& Flags() {
    const auto it = state_.flags.find(session_.spid);
    return it == state_.flags.end() ? unregistered_flags_ : it->second;
  }

  // The statements that only read the model run side by side.
  static bool ReadsOnly(const Statement& statement) {
    if (std::holds_alternative<SelectStmt>(statement.body)) return true;
    if (const auto* exec = std::get_if<ExecStmt>(&statement.body)) {
      const std::string procedure = FoldCase(exec->procedure);
      return procedure == "sp_who" || procedure == "sp_databases";
    }
    return false;
  }

  QueryEnv Env() {
    QueryEnv env;
    env.server_name = state_.server_name;
    env.spid = session_.spid;
    env.database = session_.database;
    env.login = session_.login;
    env.host = session_.host;
    env.program = session_.program;
    env.trancount = Flags().trancount;
    env.variables = variables_;
    const Instance& instance = state_.instance;
    env.database_name = [&instance](int64_t id) -> std::optional<std::string> {
      const Database* database = instance.FindDatabaseById(static_cast<int>(id));
      return database ? std::optional<std::string>(database->name) : std::nullopt;
    };
    env.database_id = [&instance](const std::string& name) -> std::optional<int64_t> {
      const Database* database = instance.FindDatabase(name);
      return database ? std::optional<int64_t>(database->id) : std::nullopt;
    };
    return env;
  }

  Value Resolve(const ArgValue& value) {
    if (value.kind == ArgValue::Kind::kVariable) {
      const auto it = variables_.find(FoldCase(value.variable));
      if (it == variables_.end()) Raise(msg::MustDeclare(value.variable));
      return it->second;
    }
    return value.value;
  }

  std::string ResolveText(const ArgValue& value) {
    return ValueAsText(Resolve(value)).value_or("");
  }

  std::vector<ProcArgument> ResolveArguments(const std::vector<ProcArg>& args) {
    std::vector<ProcArgument> arguments;
    for (const auto& arg : args) {
      ProcArgument argument;
      argument.name = FoldCase(arg.name);
      if (arg.value.kind == ArgValue::Kind::kDefault) {
        argument.is_default = true;
      } else {
        argument.value = Resolve(arg.value);
      }
      arguments.push_back(std::move(argument));
    }
    return arguments;
  }

  int32_t RunExec(const ExecStmt& exec, OutputSink& buffer) {
    const std::string procedure = FoldCase(exec.procedure);
    if (!IsSystemProcedure(procedure)) Raise(msg::ProcedureNotFound(exec.procedure));
    const std::vector<ProcArgument> arguments = ResolveArguments(exec.args);
    Call call{state_, session_, Flags(), buffer, procedure};
    return RunProcedure(call, arguments);
  }

  // The table a FROM names, or nullopt when there is none of that name.
  std::optional<TableData> ResolveTable(const std::vector<std::string>& parts) {
    const std::string table = FoldCase(parts.back());
    std::string database = session_.database;
    if (parts.size() >= 3 && !parts[parts.size() - 3].empty()) database = parts[parts.size() - 3];
    if (parts.size() > 4) return std::nullopt;
    if (FoldCase(database) != "master") return std::nullopt;
    if (table == "sysxlogins" && !state_.sysxlogins_removed) return SysxloginsTable();
    if (table == "sysdatabases") return SysdatabasesTable();
    return std::nullopt;
  }

  static constexpr auto Col = MakeColumn;

  TableData SysxloginsTable() {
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
    table.rows.reserve(state_.instance.logins().size());
    for (const auto& [key, login] : state_.instance.logins()) {
      const std::string sid =
          FoldCase(login.name) == "sa" ? std::string("0x01") : "0x" + ToHexSid(login.name);
      table.rows.push_back(
          {std::monostate{}, sid, static_cast<int64_t>(login.xstatus),
           DateTimeFromUnix(login.created_unix), DateTimeFromUnix(login.updated_unix), login.name,
           login.password_hash.empty() ? Value()
                                       : Value("0x0100" + HexOf(login.salt + login.password_hash)),
           static_cast<int64_t>(login.default_database_id), login.language});
    }
    return table;
  }

  TableData SysdatabasesTable() {
    TableData table;
    table.columns = {
        Col("name", ColumnType::kNVarChar, 128, true), Col("dbid", ColumnType::kSmallInt, 2, false),
        Col("status", ColumnType::kInt, 4, false), Col("crdate", ColumnType::kDateTime, 8, false),
        Col("filename", ColumnType::kNVarChar, 260, true)};
    for (const auto& [key, database] : state_.instance.databases()) {
      table.rows.push_back({database.name, static_cast<int64_t>(database.id),
                            int64_t{database.id <= 4 ? 8 : 16},
                            DateTimeFromUnix(database.created_unix),
                            database.data_file.empty() ? Value() : Value(database.data_file)});
    }
    return table;
  }

  static std::string HexOf(const std::string& bytes);
  static std::string ToHexSid(const std::string& name);

  int32_t RunSelectStatement(const SelectStmt& select, RecordingSink& buffer) {
    std::optional<TableData> table;
    if (select.from) {
      table = ResolveTable(*select.from);
      if (!table) Raise(msg::InvalidObject(select.from_text));
    }
    QueryResult result = RunSelect(select, table ? &*table : nullptr, Env());
    buffer.BeginResult(result.columns);
    for (auto& row : result.rows) buffer.RowMoved(std::move(row));
    return static_cast<int32_t>(result.rows.size());
  }

  void RunUse(const UseStmt& use, OutputSink& buffer) {
    const Database* database = state_.instance.FindDatabase(use.database);
    if (!database) Raise(msg::DatabaseNotInSysdatabases(use.database));
    const std::string old = session_.database;
    session_.database = database->name;
    if (Process* process = state_.instance.FindProcess(session_.spid)) {
      process->database = database->name;
    }
    buffer.EnvChangeDatabase(database->name, old);
    buffer.Message(msg::ChangedDatabase(database->name));
  }

  void RunSet(const SetStmt& set) {
    if (set.options.size() == 1 && set.options[0] == "nocount") {
      Flags().nocount = set.value == "on";
    }
  }

  void RunBackup(const BackupStmt& backup, OutputSink& buffer) {
    BackupRequest request;
    request.restore = backup.restore;
    request.database =
        backup.database_is_variable ? ResolveText(backup.database_variable) : backup.database;
    for (const auto& disk : backup.disks) request.disks.push_back(ResolveText(disk));
    for (const auto& option : backup.options) {
      if (option.name == "move" && option.value && option.move_to) {
        request.moves.emplace_back(ResolveText(*option.value), ResolveText(*option.move_to));
      }
      request.options[option.name] =
          option.value ? std::optional<std::string>(ResolveText(*option.value)) : std::nullopt;
    }
    Call call{state_, session_, Flags(), buffer, backup.restore ? "restore" : "backup"};
    RunBackupOrRestore(call, request);
  }

  void RunModify(const ModifyStmt& modify) {
    if (ResolveTable(modify.table_parts)) Raise(msg::CatalogUpdate());
    Raise(msg::InvalidObject(modify.table_text));
  }

  void RunTran(const TranStmt& tran) {
    SessionFlags& flags = Flags();
    if (tran.keyword == "begin") {
      ++flags.trancount;
    } else if (tran.keyword == "commit") {
      if (flags.trancount == 0) {
        Raise(Error(3902,
                    "The COMMIT TRANSACTION request has no corresponding BEGIN "
                    "TRANSACTION."));
      }
      --flags.trancount;
    } else if (tran.keyword == "rollback") {
      if (flags.trancount == 0) {
        Raise(Error(3903,
                    "The ROLLBACK TRANSACTION request has no corresponding BEGIN "
                    "TRANSACTION."));
      }
      flags.trancount = 0;
    } else if (flags.trancount == 0) {
      Raise(Error(628, "Cannot issue SAVE TRANSACTION when there is no active transaction."));
    }
  }

  EngineState& state_;
  SessionContext& session_;
  OutputSink& out_;
  std::map<std::string, Value> variables_;
  std::optional<Pending> pending_;
  bool any_error_ = false;
  SessionFlags unregistered_flags_;

  friend class Engine;
};

std::string Executor::HexOf(const std::string& bytes) { return ToHex(bytes); }

std::string Executor::ToHexSid(const std::string& name) {
  return ToHex(Sha256(FoldCase(name)).substr(0, 16));
}

Engine::Engine(EngineOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

Engine::~Engine() {
  if (state_->owns_data_dir) RemoveTree(state_->data_dir);
}

bool Engine::Initialize(std::string* error) {
  std::lock_guard lock(state_->mutex);
  EngineState& s = *state_;
  s.data_dir = s.options.data_dir;
  if (s.data_dir.empty()) {
    s.data_dir = MakeTemporaryDirectory("quorvel-testserver");
    if (s.data_dir.empty()) {
      if (error) *error = "cannot create a temporary directory for the database files";
      return false;
    }
    s.owns_data_dir = true;
  }
  s.server_name = s.options.server_name ? *s.options.server_name : HostNameUpper();
  InstanceOptions options;
  options.data_dir = s.data_dir;
  options.persistent = !s.options.data_dir.empty();
  options.sa_password = s.options.sa_password;
  options.sample_name = s.options.sample_name;
  std::string why;
  if (!s.instance.Initialize(options, &why)) {
    if (error) *error = why.empty() ? "cannot initialise the instance in " + s.data_dir : why;
    return false;
  }
  return true;
}

std::string Engine::data_dir() const {
  std::shared_lock lock(state_->mutex);
  return state_->data_dir;
}

LoginOutcome Engine::Authenticate(const std::string& login, const std::string& password,
                                  const std::string& database) {
  std::shared_lock lock(state_->mutex);
  const Instance& instance = state_->instance;
  LoginOutcome outcome;
  const Login* record = instance.FindLogin(login);
  // Windows logins (DOMAIN\name) have no SQL Server password and cannot log in over TDS here.
  if (!record || login.find('\\') != std::string::npos || (record->xstatus & kDenyLogin) ||
      !instance.PasswordMatches(*record, password)) {
    outcome.errors.push_back(msg::LoginFailed(login));
    return outcome;
  }
  if (!database.empty()) {
    const Database* requested = instance.FindDatabase(database);
    if (!requested) {
      outcome.errors.push_back(msg::CannotOpenLoginDatabase(database));
      outcome.errors.push_back(msg::LoginFailed(login));
      return outcome;
    }
    outcome.database = requested->name;
  } else {
    const Database* fallback = instance.FindDatabaseById(record->default_database_id);
    outcome.database = fallback ? fallback->name : "master";
  }
  outcome.ok = true;
  return outcome;
}

int Engine::OpenSession(const SessionContext& context) {
  std::lock_guard lock(state_->mutex);
  Process process;
  process.login = context.login;
  process.host = context.host;
  process.database = context.database;
  process.program = context.program;
  process.status = "sleeping";
  process.command = "AWAITING COMMAND";
  const int spid = state_->instance.AddProcess(std::move(process));
  state_->flags[spid] = SessionFlags{};
  return spid;
}

void Engine::CloseSession(int spid) {
  std::lock_guard lock(state_->mutex);
  state_->instance.RemoveProcess(spid);
  state_->flags.erase(spid);
}

void Engine::ExecuteBatch(SessionContext& session, const std::string& sql, OutputSink& out) {
  std::vector<Statement> statements;
  ParseError error;
  const bool parsed = ParseBatch(sql, &statements, &error);
  state_->Log(session.spid, parsed ? MaskedBatch(sql, statements) : MaskedUnparsed(sql));
  if (!parsed) {
    std::vector<MessageInfo> messages;
    MessageInfo first = Error(error.number, error.text, error.number == 170 ? 15 : 15);
    first.line = static_cast<uint16_t>(error.line);
    messages.push_back(first);
    if (error.number == 105) messages.push_back(msg::SyntaxNear(error.line, ""));
    EmitMessages(out, messages);
    out.Done(DoneKind::kDone, kDoneError, 0, 0);
    return;
  }
  Executor executor(*state_, session, out);
  executor.RunBatch(statements);
}

void Engine::ExecuteRpc(SessionContext& session, const RpcCall& call, bool last, OutputSink& out) {
  const std::string procedure =
      FoldCase(call.procedure.empty() ? ProcedureForId(call.procedure_id) : call.procedure);
  // The last part of a qualified name (master.dbo.sp_who) names the procedure.
  const std::string name =
      procedure.substr(procedure.rfind('.') == std::string::npos ? 0 : procedure.rfind('.') + 1);
  std::vector<ProcArgument> arguments;
  for (const auto& parameter : call.parameters) {
    arguments.push_back(ProcArgument{FoldCase(parameter.name), parameter.value, false});
  }
  // The log line, with passwords masked (also those bound to sp_executesql's variables).
  {
    std::vector<std::string> secret_variables;
    if (name == "sp_executesql" && !call.parameters.empty()) {
      std::vector<Statement> inner;
      ParseError ignored;
      std::vector<std::pair<size_t, size_t>> spans;
      if (ParseBatch(ValueAsText(call.parameters[0].value).value_or(""), &inner, &ignored)) {
        FindSecrets(inner, &spans, &secret_variables);
      }
    }
    std::string line = "RPC " + (call.procedure.empty() ? name : call.procedure) + "(";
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
    line += ")";
    state_->Log(session.spid, std::move(line));
  }
  const uint16_t more = last ? 0 : kDoneMore;
  Executor::Outcome outcome;
  bool empty_result = false;
  // Faults apply to an RPC by its procedure's name.
  switch (ApplyFault(TakeFault(*state_, name, false), out, &outcome.forced_count, &empty_result,
                     [] {})) {
    case FaultStep::kRun:
      break;
    case FaultStep::kStop:
      return;
    case FaultStep::kFailed:
      out.ReturnStatus(1);
      out.Done(DoneKind::kDoneProc, static_cast<uint16_t>(kDoneError | more), 0, 0);
      return;
  }
  auto close = [&](bool with_status) {
    if (with_status) EmitReturnStatus(out, outcome.return_status, outcome.forced_count);
    uint16_t status = static_cast<uint16_t>((outcome.error ? kDoneError : 0) | more);
    int32_t count = 0;
    if (outcome.forced_count) {
      status |= kDoneCount;
      count = *outcome.forced_count;
    }
    out.Done(DoneKind::kDoneProc, status, kCommandExecute, count);
  };
  if (name == "sp_executesql") {
    Executor::ExecuteSql(*state_, session, arguments, out, &outcome);
    if (outcome.stop || out.Cancelled()) return;
    outcome.return_status = outcome.error ? 1 : 0;
    close(true);
    return;
  }
  RecordingSink buffer;
  bool found = true;
  {
    std::lock_guard lock(state_->mutex);
    try {
      found = IsSystemProcedure(name);
      if (!found) Raise(msg::ProcedureNotFound(call.procedure.empty() ? name : call.procedure));
      Call procedure_call{*state_, session, state_->flags[session.spid], buffer, name};
      outcome.return_status = RunProcedure(procedure_call, arguments);
    } catch (const SqlError& error) {
      for (const auto& m : error.messages) buffer.Message(m);
      outcome.error = true;
      outcome.return_status = 1;
    }
  }
  if (empty_result) buffer.DropRows();
  AddProcedureName(buffer, name);
  if (!buffer.ReplayInto(out)) return;
  close(found);
}

std::vector<DatabaseInfo> Engine::Databases() const {
  std::shared_lock lock(state_->mutex);
  std::vector<DatabaseInfo> list;
  for (const auto& [key, d] : state_->instance.databases()) {
    list.push_back({d.name, d.id, d.data_file, d.log_file});
  }
  return list;
}

std::optional<DatabaseInfo> Engine::FindDatabase(const std::string& name) const {
  std::shared_lock lock(state_->mutex);
  const Database* d = state_->instance.FindDatabase(name);
  if (!d) return std::nullopt;
  return DatabaseInfo{d->name, d->id, d->data_file, d->log_file};
}

namespace {
LoginInfo InfoOf(const Instance& instance, const Login& login) {
  const Database* database = instance.FindDatabaseById(login.default_database_id);
  return LoginInfo{login.name, database ? database->name : "master", login.language, login.xstatus};
}
}  // namespace

std::vector<LoginInfo> Engine::Logins() const {
  std::shared_lock lock(state_->mutex);
  std::vector<LoginInfo> list;
  for (const auto& [key, login] : state_->instance.logins()) {
    list.push_back(InfoOf(state_->instance, login));
  }
  return list;
}

std::optional<LoginInfo> Engine::FindLogin(const std::string& name) const {
  std::shared_lock lock(state_->mutex);
  const Login* login = state_->instance.FindLogin(name);
  if (!login) return std::nullopt;
  return InfoOf(state_->instance, *login);
}

bool Engine::CheckPassword(const std::string& login, const std::string& password) const {
  std::shared_lock lock(state_->mutex);
  const Login* record = state_->instance.FindLogin(login);
  return record && state_->instance.PasswordMatches(*record, password);
}

std::vector<SessionInfo> Engine::Sessions() const {
  std::shared_lock lock(state_->mutex);
  std::vector<SessionInfo> list;
  for (const auto& [spid, p] : state_->instance.processes()) {
    list.push_back(
        {spid, p.login, p.host.value_or(""), p.database, p.program, p.simulated, p.system});
  }
  return list;
}

int Engine::ClientSessionCount() const {
  std::shared_lock lock(state_->mutex);
  int count = 0;
  for (const auto& [spid, p] : state_->instance.processes()) {
    count += (!p.simulated && !p.system) ? 1 : 0;
  }
  return count;
}

int Engine::AddSimulatedSession(const std::optional<std::string>& host,
                                const std::optional<std::string>& database,
                                const std::string& login) {
  std::lock_guard lock(state_->mutex);
  Process process;
  process.login = login;
  process.host = host;
  process.database = database;
  process.status = "sleeping";
  process.command = "AWAITING COMMAND";
  process.simulated = true;
  return state_->instance.AddProcess(std::move(process));
}

void Engine::RemoveSimulatedSession(int spid) {
  std::lock_guard lock(state_->mutex);
  Process* process = state_->instance.FindProcess(spid);
  if (process && process->simulated) state_->instance.RemoveProcess(spid);
}

void Engine::ClearSimulatedSessions() {
  std::lock_guard lock(state_->mutex);
  state_->instance.RemoveSimulatedProcesses();
}

void Engine::SetServerName(const std::optional<std::string>& name) {
  std::lock_guard lock(state_->mutex);
  state_->server_name = name;
}

void Engine::SetSysxloginsRemoved(bool removed) {
  std::lock_guard lock(state_->mutex);
  state_->sysxlogins_removed = removed;
}

void Engine::AddBulkDatabases(int count, const std::string& name_prefix) {
  std::lock_guard lock(state_->mutex);
  state_->instance.AddBulkDatabases(count, name_prefix);
  state_->Persist();
}

void Engine::AddBulkLogins(int count, const std::string& name_prefix) {
  std::lock_guard lock(state_->mutex);
  state_->instance.AddBulkLogins(count, name_prefix);
  state_->Persist();
}

void Engine::AddBulkSessions(int count, const std::string& host, const std::string& database) {
  std::lock_guard lock(state_->mutex);
  for (int i = 0; i < count; ++i) {
    Process process;
    process.login = "sa";
    process.host = host;
    process.database = database;
    process.status = "sleeping";
    process.command = "AWAITING COMMAND";
    process.simulated = true;
    state_->instance.AddProcess(std::move(process));
  }
}

SampleFiles Engine::WriteSampleDatabaseFiles(const std::string& name,
                                             const std::string& directory) {
  std::lock_guard lock(state_->mutex);
  const std::string folder = directory.empty() ? state_->data_dir : directory;
  SampleFiles files{JoinPath(folder, name + "_Data.MDF"), JoinPath(folder, name + "_Log.LDF")};
  std::string error;
  if (!MakeDirectories(folder, &error) ||
      !state_->instance.WriteDatabasePair(name, files.mdf, files.ldf, &error)) {
    std::fprintf(stderr, "quorvel-testserver: cannot write the sample files: %s\n", error.c_str());
    return {};
  }
  return files;
}

void Engine::InjectFault(const Fault& fault) {
  std::lock_guard lock(state_->side_mutex);
  state_->faults.push_back(fault);
}

void Engine::ClearFaults() {
  std::lock_guard lock(state_->side_mutex);
  state_->faults.clear();
}

std::vector<std::string> Engine::StatementLog() const {
  std::lock_guard lock(state_->side_mutex);
  return {state_->statement_log.begin(), state_->statement_log.end()};
}

void Engine::ClearStatementLog() {
  std::lock_guard lock(state_->side_mutex);
  state_->statement_log.clear();
}

}  // namespace quorvel_testserver
