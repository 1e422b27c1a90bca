#include "statements/executor.h"

#include <shared_mutex>

#include "statements/answer_buffer.h"
#include "statements/messages.h"
#include "statements/query.h"
#include "statements/system_tables.h"

namespace quorvel_testserver {

namespace {

constexpr uint16_t kCommandSelect = 0xC1;
constexpr uint16_t kCommandExecute = 0xE0;

// An RPC is the EXEC of its procedure with the parameters' values as literals.
Statement RpcStatement(const RpcCall& call) {
  ExecStmt exec;
  exec.requested = call.procedure.empty() ? ProcedureNameForId(call.procedure_id) : call.procedure;
  exec.procedure = LastNamePart(exec.requested);
  exec.name_parts = {exec.requested};
  for (const auto& parameter : call.parameters) {
    ProcArg arg;
    arg.name = parameter.name;
    arg.value.kind = ArgValue::Kind::kLiteral;
    arg.value.value = parameter.value;
    arg.value.unicode = parameter.unicode;
    arg.output = parameter.output;
    exec.args.push_back(std::move(arg));
  }
  Statement statement;
  statement.keyword = FoldCase(exec.procedure);
  statement.body = std::move(exec);
  return statement;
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

}  // namespace

Executor::Executor(EngineState& state, SessionContext& session, OutputSink& out)
    : Executor(state, session, out, {}) {}

Executor::Executor(EngineState& state, SessionContext& session, OutputSink& out,
                   std::map<std::string, Value> variables)
    : state_(state), session_(session), out_(out), variables_(std::move(variables)) {}

void Executor::RunBatch(const std::vector<Statement>& statements) {
  if (!RunList(statements, Frame::kBatch)) return;
  FlushPending(true);
}

void Executor::RunUnparsed(const ParseError& error) {
  for (const auto& m : ParseErrorMessages(error)) out_.Message(m);
  out_.Done(DoneKind::kDone, kDoneError, 0, 0);
}

void Executor::RunRpc(const RpcCall& call, bool last) {
  last_rpc_ = last;
  RunOne(RpcStatement(call), Frame::kRpc);
}

bool Executor::RunList(const std::vector<Statement>& statements, Frame frame) {
  for (const auto& statement : statements) {
    if (const auto* branch = std::get_if<IfStmt>(&statement.body)) {
      bool holds = false;
      try {
        std::shared_lock lock(state_.mutex);
        holds = EvaluateCondition(branch->condition, Env());
      } catch (const SqlError& error) {
        FlushPending(false);
        for (const auto& m : error.messages) out_.Message(m);
        any_error_ = true;
        EndStatement(frame, kDoneError, 0, 0);
        continue;
      }
      if (!RunList(holds ? branch->then_branch : branch->else_branch, frame)) return false;
      continue;
    }
    const Outcome outcome = RunOne(statement, frame);
    any_error_ = any_error_ || outcome.error;
    if (outcome.stop || out_.Cancelled()) return false;
  }
  return true;
}

namespace {

// A DONE's status and count: the error bit, and the count bit with a count forced by a fault or
// else the statement's own (none for a procedure, which runs with NOCOUNT on).
template <typename Outcome>
uint16_t DoneStatus(const Outcome& outcome, std::optional<int32_t> own_count, int32_t* count) {
  uint16_t status = outcome.error ? kDoneError : 0;
  const std::optional<int32_t> reported = outcome.forced_count ? outcome.forced_count : own_count;
  *count = reported.value_or(0);
  if (reported) status |= kDoneCount;
  return status;
}

}  // namespace

Executor::Outcome Executor::RunOne(const Statement& statement, Frame frame) {
  const auto* exec = std::get_if<ExecStmt>(&statement.body);
  Outcome outcome;
  FaultEffects effects;
  // Faults find an RPC by its procedure's name only.
  const auto fault = state_.faults.Take(statement.keyword, exec && frame != Frame::kRpc);
  switch (ApplyFault(fault, out_, &effects, [this] { FlushPending(false); })) {
    case FaultStep::kRun:
      break;
    case FaultStep::kStop:
      outcome.stop = true;
      return outcome;
    case FaultStep::kFailed:
      outcome.error = true;
      if (exec) {
        out_.ReturnStatus(1);
        EndProcedure(frame, outcome);
      } else {
        EndStatement(frame, kDoneError, 0, 0);
      }
      return outcome;
  }
  outcome.forced_count = effects.forced_count;
  const std::string procedure = exec ? FoldCase(exec->procedure) : std::string();
  if (procedure == "sp_executesql") return RunExecuteSql(*exec, frame, outcome);

  AnswerBuffer buffer;
  uint16_t command = 0;
  std::optional<int32_t> count;
  bool nocount = false;
  RunBody(statement, buffer, &outcome, &command, &count, &nocount);
  if (effects.empty_result) {
    buffer.DropRows();
    if (count) count = 0;
  }
  // Messages a procedure raises name it; "not found" comes from the caller's batch.
  if (exec) buffer.NameProcedure(procedure, 2812);
  FlushPending(false);
  if (!buffer.ReplayInto(out_)) {
    outcome.stop = true;
    return outcome;
  }
  if (exec && IsSystemProcedure(procedure)) {
    EmitReturnStatus(out_, outcome.return_status, outcome.forced_count);
    EndProcedure(frame, outcome);
    return outcome;
  }
  int32_t reported = 0;
  const uint16_t status = DoneStatus(outcome, nocount ? std::nullopt : count, &reported);
  EndStatement(frame, status, command, reported);
  return outcome;
}

void Executor::RunBody(const Statement& statement, AnswerBuffer& buffer, Outcome* outcome,
                       uint16_t* command, std::optional<int32_t>* count, bool* nocount) {
  const bool exec = std::holds_alternative<ExecStmt>(statement.body);
  // The statements that only read the model run side by side.
  bool reads_only = std::holds_alternative<SelectStmt>(statement.body);
  if (exec) {
    const std::string procedure = FoldCase(std::get<ExecStmt>(statement.body).procedure);
    reads_only = procedure == "sp_who" || procedure == "sp_databases";
  }
  std::unique_lock<std::shared_mutex> exclusive(state_.mutex, std::defer_lock);
  std::shared_lock<std::shared_mutex> shared(state_.mutex, std::defer_lock);
  if (reads_only) {
    shared.lock();
  } else {
    exclusive.lock();
    state_.instance.BeginChange();
  }
  try {
    std::visit(
        [&](const auto& body) {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, SelectStmt>) {
            *command = kCommandSelect;
            *count = RunSelectStatement(body, buffer);
          } else if constexpr (std::is_same_v<T, ExecStmt>) {
            outcome->return_status = RunExec(body, buffer);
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
    // Saved before it is acknowledged (the procedures save where their change is complete).
    if (!reads_only && state_.instance.HasUnsavedChanges()) state_.Persist();
  } catch (const SqlError& error) {
    if (!reads_only) state_.Revert();
    // Errors of the batch's own statements carry the statement's line; a procedure's errors
    // keep the line inside the procedure.
    for (MessageInfo m : error.messages) {
      if (!exec || m.number == 2812) m.line = static_cast<uint16_t>(statement.line);
      buffer.Message(m);
    }
    outcome->error = true;
    outcome->return_status = 1;
  }
  if (!reads_only) state_.instance.EndChange();
  *nocount = Flags().nocount;
}

void Executor::EndStatement(Frame frame, uint16_t status, uint16_t command, int32_t count) {
  switch (frame) {
    case Frame::kInner:
      out_.Done(DoneKind::kDoneInProc, static_cast<uint16_t>(status | kDoneMore), command, count);
      return;
    case Frame::kBatch:
      // The closing DONE of a batch statement waits until it is known whether another follows.
      pending_ = Pending{status, command, count};
      return;
    case Frame::kRpc:
      out_.Done(DoneKind::kDoneProc, static_cast<uint16_t>(status | (last_rpc_ ? 0 : kDoneMore)),
                command, count);
      return;
  }
}

void Executor::EndProcedure(Frame frame, const Outcome& outcome) {
  int32_t count = 0;
  const uint16_t status = DoneStatus(outcome, std::nullopt, &count);
  if (frame != Frame::kBatch) {
    EndStatement(frame, status, kCommandExecute, count);
    return;
  }
  out_.Done(DoneKind::kDoneProc, static_cast<uint16_t>(status | kDoneMore), kCommandExecute, count);
  // The batch still ends with a DONE; it repeats a forced count so the client sees it last.
  pending_ = Pending{status, 0, count};
}

void Executor::FlushPending(bool final) {
  if (!pending_) {
    if (final) out_.Done(DoneKind::kDone, 0, 0, 0);
    return;
  }
  out_.Done(DoneKind::kDone, static_cast<uint16_t>(pending_->status | (final ? 0 : kDoneMore)),
            pending_->command, pending_->count);
  pending_.reset();
}

Executor::Outcome Executor::RunExecuteSql(const ExecStmt& exec, Frame frame, Outcome outcome) {
  std::vector<ProcArgument> arguments;
  try {
    arguments = ResolveArguments(exec.args);
  } catch (const SqlError& error) {
    FlushPending(false);
    for (const auto& m : error.messages) out_.Message(m);
    outcome.error = true;
    EndStatement(frame, kDoneError, 0, 0);
    return outcome;
  }
  FlushPending(false);
  if (!ExecuteSql(arguments, &outcome)) {
    outcome.stop = true;
    return outcome;
  }
  EmitReturnStatus(out_, outcome.error ? 1 : 0, outcome.forced_count);
  EndProcedure(frame, outcome);
  return outcome;
}

bool Executor::ExecuteSql(const std::vector<ProcArgument>& arguments, Outcome* outcome) {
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
      declared = DeclaredParameterNames(ValueAsText(argument.value).value_or(""));
    } else if (argument.name.empty()) {
      if (i - 2 < declared.size()) variables[declared[i - 2]] = argument.value;
    } else {
      variables[FoldCase(argument.name)] = argument.value;
    }
  }
  if (!statement_text) {
    out_.Message(msg::ExpectsParameter("sp_executesql", "@statement"));
    outcome->error = true;
    return true;
  }
  std::vector<Statement> statements;
  ParseError parse_error;
  if (!ParseBatch(*statement_text, &statements, &parse_error)) {
    for (const auto& m : ParseErrorMessages(parse_error)) out_.Message(m);
    outcome->error = true;
    return true;
  }
  Executor inner(state_, session_, out_, std::move(variables));
  if (!inner.RunList(statements, Frame::kInner)) return false;
  outcome->error = outcome->error || inner.any_error_;
  return true;
}

// Sessions get their flags when they open; looking them up never inserts, so readers may do it
// under the shared lock. Never without the lock: another session's close rebalances the map.
SessionFlags& Executor::Flags() {
  const auto it = state_.flags.find(session_.spid);
  return it == state_.flags.end() ? unregistered_flags_ : it->second;
}

QueryEnv Executor::Env() {
  QueryEnv env;
  env.product = &ProductOf(state_.options.generation);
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

Value Executor::Resolve(const ArgValue& value) {
  if (value.kind == ArgValue::Kind::kVariable) {
    const auto it = variables_.find(FoldCase(value.variable));
    if (it == variables_.end()) Raise(msg::MustDeclare(value.variable));
    return it->second;
  }
  return value.value;
}

std::string Executor::ResolveText(const ArgValue& value) {
  return ValueAsText(Resolve(value)).value_or("");
}

std::vector<ProcArgument> Executor::ResolveArguments(const std::vector<ProcArg>& args) {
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

int32_t Executor::RunExec(const ExecStmt& exec, OutputSink& buffer) {
  const std::string procedure = FoldCase(exec.procedure);
  if (!IsSystemProcedure(procedure)) {
    Raise(msg::ProcedureNotFound(exec.requested.empty() ? exec.procedure : exec.requested));
  }
  const std::vector<ProcArgument> arguments = ResolveArguments(exec.args);
  Call call{state_, session_, Flags(), buffer, procedure};
  return RunProcedure(call, arguments);
}

int32_t Executor::RunSelectStatement(const SelectStmt& select, AnswerBuffer& buffer) {
  std::unique_ptr<Table> table;
  if (select.from) {
    table = SystemTable(state_, session_, *select.from);
    if (!table) Raise(msg::InvalidObject(select.from_text));
  }
  // A query that fails part way answers its error alone.
  const AnswerBuffer::Mark start = buffer.Position();
  try {
    return static_cast<int32_t>(RunSelect(select, table.get(), Env(), buffer));
  } catch (const SqlError&) {
    buffer.Rewind(start);
    throw;
  }
}

void Executor::RunUse(const UseStmt& use, OutputSink& buffer) {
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

void Executor::RunSet(const SetStmt& set) {
  if (set.options.size() == 1 && set.options[0] == "nocount") {
    Flags().nocount = set.value == "on";
  }
}

void Executor::RunBackup(const BackupStmt& backup, OutputSink& buffer) {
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

void Executor::RunModify(const ModifyStmt& modify) {
  if (SystemTable(state_, session_, modify.table_parts)) Raise(msg::CatalogUpdate());
  Raise(msg::InvalidObject(modify.table_text));
}

void Executor::RunTran(const TranStmt& tran) {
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

}  // namespace quorvel_testserver
