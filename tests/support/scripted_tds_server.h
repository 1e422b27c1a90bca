#pragma once

// A TDS 7.1 responder on an ephemeral loopback port for servers that misbehave: it logs any
// client in (PRELOGIN and LOGIN7 answered as SQL Server 2000 does, enough for FreeTDS) and then
// answers every request from a script: any number of columns, rows without end, DONE tokens that
// never say final, floods of messages, a connection dropped in the middle of an answer, or no
// answer at all. An ATTENTION from the client ends the answer with its acknowledgement.

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "statements/engine.h"
#include "support/loopback_port.h"

namespace quorvel::testing {

class ScriptedTdsServer {
 public:
  using Column = quorvel_testserver::Column;
  using Value = quorvel_testserver::Value;

  // What a script writes for one request. Each call sends its token at once (in full packets)
  // and answers false once the answer should stop: the client cancelled it (ATTENTION), went
  // away, or the server is stopping. A script that ends without a final DONE gets one.
  class Reply {
   public:
    virtual ~Reply() = default;
    virtual bool Columns(const std::vector<Column>& columns) = 0;
    virtual bool Row(const std::vector<Value>& values) = 0;
    // INFO for class 10 and below, ERROR above.
    virtual bool Message(int32_t number, uint8_t cls, const std::string& text) = 0;
    // DONE with these status bits (0x01 more, 0x02 error, 0x10 count valid).
    virtual bool Done(uint16_t status, int32_t count = 0) = 0;
    // Sends what has been written so far and closes the connection, without an end.
    virtual void Drop() = 0;
    // Waits, answering nothing, until the client cancels or goes, or the server stops.
    virtual void Stall() = 0;
    // True while the answer may go on.
    virtual bool Alive() = 0;
  };
  // Called on the connection's own thread with the text of a SQL batch ("" for an RPC).
  using Script = std::function<void(const std::string& sql, Reply& reply)>;

  explicit ScriptedTdsServer(Script script);
  ~ScriptedTdsServer();  // stops: every connection is closed and its thread joined
  ScriptedTdsServer(const ScriptedTdsServer&) = delete;
  ScriptedTdsServer& operator=(const ScriptedTdsServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  // "127.0.0.1,PORT", what ServerName must hold to reach it.
  QString DataSource() const;
  // ATTENTIONs received so far (the client's cancels and time-outs).
  int Attentions() const { return attentions_.load(); }

  // n nullable INT columns named c1..cn.
  static std::vector<Column> IntColumns(int n);
  // The answer SQL Server gives a statement that returns nothing: a final DONE.
  static void AnswerNothing(const std::string& sql, Reply& reply);

 private:
  class Session;
  void AcceptLoop();

  Script script_;
  LoopbackPort listener_{true};
  std::atomic<bool> stopping_{false};
  std::atomic<int> attentions_{0};
  std::mutex mu_;  // guards the fields below
  std::vector<int> open_fds_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

}  // namespace quorvel::testing
