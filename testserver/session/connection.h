#pragma once

// One client connection: PRELOGIN (unless the product predates it), LOGIN7, then requests
// until the client leaves. Runs on its own thread; Shutdown may be called from another thread
// to end it.

#include <atomic>
#include <chrono>
#include <string>

#include "session/shared_state.h"
#include "wire/packet.h"
#include "wire/tokens.h"

namespace quorvel_testserver {

class Connection {
 public:
  Connection(int fd, std::string peer, SessionShared& shared);
  ~Connection();  // closes the socket
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Run();
  void Shutdown();

  // Used by the reply sink while a statement runs.
  bool PollAttention();
  bool attention() const { return attention_; }

 private:
  friend class ReplySink;
  using Clock = std::chrono::steady_clock;
  enum class ReadStatus { kOk, kClosed, kTimeout, kMalformed };

  struct Message {
    uint8_t type = 0;
    std::string payload;
  };

  ReadStatus ReadMessage(Message* message, Clock::time_point deadline);
  ReadStatus ReadPacket(wire::PacketHeader* header, std::string* body, Clock::time_point deadline);
  // Reads until at least n bytes are pending.
  ReadStatus Fill(size_t n, Clock::time_point deadline);
  // The bytes received and not yet taken. Taken bytes leave inbuf_ in bulk: dropping each
  // packet from its front moved all the rest every time, quadratic for many small packets.
  std::string_view Pending() const { return std::string_view(inbuf_).substr(inbuf_taken_); }
  void Take(size_t n);
  bool SendAll(std::string_view bytes);

  bool Login();
  void Serve();
  void RunBatch(const std::string& payload);
  void RunRpc(const std::string& payload);
  // Ends the reply of a request: the attention acknowledgement replaces unsent output.
  void FinishReply(bool ended_with_final_done);
  // A request that cannot be decoded is answered with an error; the connection goes on.
  void AnswerMalformedRequest();

  int fd_;
  std::string peer_;
  SessionShared& shared_;
  std::string inbuf_;
  size_t inbuf_taken_ = 0;
  std::string last_error_;
  wire::PacketWriter writer_;
  wire::MessageAssembler assembler_;
  SessionContext context_;
  // The TDS version spoken after LOGINACK: the formats of metadata and RPC parameters.
  wire::TdsVersion tds_ = wire::TdsVersion::k71;
  bool logged_in_ = false;
  bool drop_ = false;
  std::atomic<bool> attention_{false};
  bool peer_closed_ = false;
  Clock::time_point last_poll_{};
};

}  // namespace quorvel_testserver
