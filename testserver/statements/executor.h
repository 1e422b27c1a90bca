#pragma once

// Runs the statements of one request for one session. A batch, the statements sp_executesql
// binds and an RPC all take the same path: each statement's work on the model runs under the
// model's lock into a buffer that is replayed after the lock is released, so a slow client never
// holds up the others. Only how a statement's answer is closed depends on where it stands.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "statements/ast.h"
#include "statements/engine_state.h"
#include "statements/query.h"

namespace quorvel_testserver {

class AnswerBuffer;

class Executor {
 public:
  Executor(EngineState& state, SessionContext& session, OutputSink& out);

  // A whole batch: its statements, then the final DONE.
  void RunBatch(const std::vector<Statement>& statements);
  // A batch that did not parse: its errors and the final DONE.
  void RunUnparsed(const ParseError& error);
  // One RPC of a request, ending with its DONEPROC; `last` says whether another follows.
  void RunRpc(const RpcCall& call, bool last);

 private:
  // Where a statement stands decides how its answer closes: in a batch (a DONE, held back until
  // it is known whether another statement follows), inside sp_executesql (DONEINPROC) or as an
  // RPC (DONEPROC).
  enum class Frame { kBatch, kInner, kRpc };

  struct Outcome {
    bool stop = false;  // cancelled or dropped: no further output
    bool error = false;
    std::optional<int32_t> forced_count;
    int32_t return_status = 0;
  };

  struct Pending {
    uint16_t status = 0;
    uint16_t command = 0;
    int32_t count = 0;
  };

  Executor(EngineState& state, SessionContext& session, OutputSink& out,
           std::map<std::string, Value> variables);

  bool RunList(const std::vector<Statement>& statements, Frame frame);
  Outcome RunOne(const Statement& statement, Frame frame);
  Outcome RunExecuteSql(const ExecStmt& exec, Frame frame, Outcome outcome);
  // sp_executesql's statements with their variables bound; false when the answer stopped.
  bool ExecuteSql(const std::vector<ProcArgument>& arguments, Outcome* outcome);
  // Runs the statement's body against the model into `buffer`, under the lock.
  void RunBody(const Statement& statement, AnswerBuffer& buffer, Outcome* outcome,
               uint16_t* command, std::optional<int32_t>* count, bool* nocount);

  void EndStatement(Frame frame, uint16_t status, uint16_t command, int32_t count);
  void EndProcedure(Frame frame, const Outcome& outcome);
  void FlushPending(bool final);

  SessionFlags& Flags();
  QueryEnv Env();
  Value Resolve(const ArgValue& value);
  std::string ResolveText(const ArgValue& value);
  std::vector<ProcArgument> ResolveArguments(const std::vector<ProcArg>& args);

  int32_t RunExec(const ExecStmt& exec, OutputSink& buffer);
  int32_t RunSelectStatement(const SelectStmt& select, AnswerBuffer& buffer);
  void RunUse(const UseStmt& use, OutputSink& buffer);
  void RunSet(const SetStmt& set);
  void RunBackup(const BackupStmt& backup, OutputSink& buffer);
  void RunModify(const ModifyStmt& modify);
  void RunTran(const TranStmt& tran);

  EngineState& state_;
  SessionContext& session_;
  OutputSink& out_;
  std::map<std::string, Value> variables_;
  std::optional<Pending> pending_;
  bool any_error_ = false;
  bool last_rpc_ = true;
  SessionFlags unregistered_flags_;
};

}  // namespace quorvel_testserver
