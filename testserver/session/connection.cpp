#include "session/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "statements/messages.h"
#include "wire/requests.h"
#include "wire/tokens.h"

namespace quorvel_testserver {
namespace {

// A client has this long to finish PRELOGIN and LOGIN7; afterwards it may stay idle.
constexpr auto kLoginTimeout = std::chrono::seconds(30);
// How often a running statement looks at the socket for ATTENTION.
constexpr auto kAttentionPollInterval = std::chrono::milliseconds(2);
constexpr int kStopCheckMs = 200;

std::string HexVersion(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

}  // namespace

// Turns what the engine emits into tokens. After ATTENTION it swallows everything.
class ReplySink : public OutputSink {
 public:
  explicit ReplySink(Connection& c)
      : c_(c), server_name_(c.shared_.engine().ServerName().value_or("")) {}

  void BeginResult(const std::vector<Column>& columns) override {
    if (Skip()) return;
    columns_ = columns;
    wire::EncodeColMetadata(&c_.writer_.buffer(), columns_, c_.tds_);
    Emitted();
  }
  void Row(const std::vector<Value>& values) override {
    if (Skip()) return;
    wire::EncodeRow(&c_.writer_.buffer(), columns_, values);
    Emitted();
  }
  void Message(const MessageInfo& message) override {
    if (Skip()) return;
    wire::EncodeMessage(&c_.writer_.buffer(), message, server_name_);
    Emitted();
  }
  void EnvChangeDatabase(const std::string& new_database,
                         const std::string& old_database) override {
    if (Skip()) return;
    wire::EncodeEnvChange(&c_.writer_.buffer(), wire::kEnvDatabase, new_database, old_database);
    Emitted();
  }
  void ReturnStatus(int32_t status) override {
    if (Skip()) return;
    wire::EncodeReturnStatus(&c_.writer_.buffer(), status);
    Emitted();
  }
  void Done(DoneKind kind, uint16_t status, uint16_t current_command, int32_t count) override {
    if (Skip()) return;
    wire::EncodeDone(&c_.writer_.buffer(), kind, status, current_command, count);
    Emitted((status & kDoneMore) == 0);
  }
  bool Cancelled() override {
    if (c_.shared_.stopping() || c_.drop_ || c_.writer_.broken()) return true;
    return c_.PollAttention();
  }
  void DropConnection() override { c_.drop_ = true; }

  bool final_done() const { return final_done_; }

 private:
  bool Skip() const { return c_.attention_ || c_.drop_ || c_.writer_.broken(); }
  // Any token after a final DONE means the reply has not ended after all.
  void Emitted(bool final_done = false) {
    final_done_ = final_done;
    c_.writer_.EndToken();
    c_.writer_.Flush();
    // A long answer stops at the client's ATTENTION even if the engine does not ask.
    c_.PollAttention();
  }

  Connection& c_;
  std::string server_name_;
  std::vector<Column> columns_;
  bool final_done_ = false;
};

Connection::Connection(int fd, std::string peer, SessionShared& shared)
    : fd_(fd),
      peer_(std::move(peer)),
      shared_(shared),
      writer_([this](std::string_view bytes) { return SendAll(bytes); }, wire::kDefaultPacketSize),
      assembler_(Server::kMaxRequestBytes) {
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() { close(fd_); }

void Connection::Shutdown() { shutdown(fd_, SHUT_RDWR); }

bool Connection::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Connection::Take(size_t n) {
  inbuf_taken_ += n;
  if (inbuf_taken_ >= inbuf_.size() / 2) {
    inbuf_.erase(0, inbuf_taken_);
    inbuf_taken_ = 0;
  }
}

Connection::ReadStatus Connection::Fill(size_t n, Clock::time_point deadline) {
  char buf[16384];
  while (Pending().size() < n) {
    if (shared_.stopping()) return ReadStatus::kClosed;
    int wait_ms = kStopCheckMs;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ReadStatus::kTimeout;
      wait_ms = static_cast<int>(std::min<long long>(left, kStopCheckMs));
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) return ReadStatus::kClosed;
    if (r <= 0) continue;
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return ReadStatus::kClosed;
    inbuf_.append(buf, static_cast<size_t>(got));
  }
  return ReadStatus::kOk;
}

Connection::ReadStatus Connection::ReadPacket(wire::PacketHeader* header, std::string* body,
                                              Clock::time_point deadline) {
  ReadStatus s = Fill(wire::kHeaderSize, deadline);
  if (s != ReadStatus::kOk) return s;
  if (!wire::ParseHeader(Pending(), header)) {
    last_error_ = "packet length " + std::to_string(header->length) + " out of range";
    return ReadStatus::kMalformed;
  }
  s = Fill(header->length, deadline);
  if (s != ReadStatus::kOk) return s;
  body->assign(Pending().substr(wire::kHeaderSize, header->length - wire::kHeaderSize));
  Take(header->length);
  return ReadStatus::kOk;
}

Connection::ReadStatus Connection::ReadMessage(Message* message, Clock::time_point deadline) {
  wire::PacketHeader header;
  std::string body;
  for (;;) {
    const ReadStatus s = ReadPacket(&header, &body, deadline);
    if (s != ReadStatus::kOk) return s;
    // ATTENTION stands alone even in the middle of another message.
    if (header.type == wire::kPacketAttention) {
      assembler_.Reset();
      message->type = wire::kPacketAttention;
      message->payload.clear();
      return ReadStatus::kOk;
    }
    switch (assembler_.Add(header, body, &last_error_)) {
      case wire::MessageAssembler::Result::kNeedMore:
        continue;
      case wire::MessageAssembler::Result::kError:
        return ReadStatus::kMalformed;
      case wire::MessageAssembler::Result::kComplete:
        message->type = assembler_.type();
        message->payload = assembler_.TakePayload();
        return ReadStatus::kOk;
    }
  }
}

bool Connection::PollAttention() {
  if (attention_) return true;
  const auto now = Clock::now();
  if (now - last_poll_ < kAttentionPollInterval) return false;
  last_poll_ = now;
  char buf[4096];
  // What a client sends while its statement runs waits in inbuf_, up to one request's worth.
  while (Pending().size() < Server::kMaxRequestBytes + wire::kMaxPacketSize) {
    const ssize_t got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) {
      inbuf_.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) {
      // The client went away: nobody is left to answer.
      peer_closed_ = true;
      drop_ = true;
      return true;
    }
    break;
  }
  // Only an ATTENTION at the front counts; anything else waits for its turn.
  wire::PacketHeader header;
  const std::string_view pending = Pending();
  if (pending.size() >= wire::kHeaderSize && wire::ParseHeader(pending, &header) &&
      header.type == wire::kPacketAttention && pending.size() >= header.length) {
    Take(header.length);
    attention_ = true;
  }
  return attention_;
}

void Connection::Run() {
  if (Login()) Serve();
  if (logged_in_) {
    shared_.engine().CloseSession(context_.spid);
    shared_.Trace("spid " + std::to_string(context_.spid) + " disconnected");
  }
  shutdown(fd_, SHUT_RDWR);
}

bool Connection::Login() {
  const auto deadline = Clock::now() + kLoginTimeout;
  Message m;
  auto fail = [&](ReadStatus s) {
    if (s == ReadStatus::kMalformed) shared_.Log(peer_ + ": " + last_error_ + "; closed");
    if (s == ReadStatus::kTimeout) shared_.Log(peer_ + ": no login in time; closed");
    return false;
  };
  ReadStatus s = ReadMessage(&m, deadline);
  if (s != ReadStatus::kOk) return fail(s);
  const Product& product = shared_.engine().product();
  if (m.type == wire::kPacketPrelogin) {
    if (!product.knows_prelogin) {
      // SQL Server 7.0 predates PRELOGIN and ends the connection; a client then tries 7.0.
      shared_.Trace(peer_ + ": PRELOGIN, which SQL Server 7.0 does not know; closed");
      return false;
    }
    if (!wire::ValidatePrelogin(m.payload, &last_error_)) return fail(ReadStatus::kMalformed);
    writer_.buffer() = wire::PreloginReply(product);
    if (!writer_.Finish()) return false;
    s = ReadMessage(&m, deadline);
    if (s != ReadStatus::kOk) return fail(s);
  }
  if (m.type != wire::kPacketLogin7) {
    last_error_ = "expected LOGIN7, got packet type " + std::to_string(m.type);
    return fail(ReadStatus::kMalformed);
  }
  wire::Login7 login;
  if (!wire::ParseLogin7(m.payload, &login, &last_error_)) return fail(ReadStatus::kMalformed);

  const LoginOutcome outcome =
      shared_.engine().Authenticate(login.user_name, login.password, login.database);
  const std::string server_name = shared_.engine().ServerName().value_or("");
  // Until LOGINACK the client reads the format of the version it asked for; from then on both
  // speak the lower of its version and the product's.
  const wire::TdsVersion asked = wire::TdsVersionOf(login.tds_version);
  tds_ = wire::SpokenVersion(login.tds_version, product);
  std::string& out = writer_.buffer();
  if (!outcome.ok) {
    for (const MessageInfo& e : outcome.errors) wire::EncodeMessage(&out, e, server_name, asked);
    wire::EncodeDone(&out, DoneKind::kDone, kDoneError, 0, 0, asked);
    writer_.Finish();
    shared_.Log(peer_ + ": login failed for '" + login.user_name + "'");
    return false;
  }
  const size_t packet_size = login.packet_size == 0 ? wire::kDefaultPacketSize : login.packet_size;
  writer_.set_packet_size(packet_size);
  const std::string size_text = std::to_string(writer_.packet_size());

  context_.login = login.user_name;
  context_.host = login.host_name;
  context_.program = login.app_name;
  context_.database = outcome.database.empty() ? "master" : outcome.database;
  context_.spid = shared_.engine().OpenSession(context_);
  logged_in_ = true;
  writer_.set_spid(static_cast<uint16_t>(context_.spid));

  wire::EncodeEnvChange(&out, wire::kEnvDatabase, context_.database, "master");
  wire::EncodeMessage(&out, msg::LoginChangedDatabase(context_.database), server_name, asked);
  wire::EncodeSortOrderEnvChanges(&out, tds_);
  wire::EncodeEnvChange(&out, wire::kEnvLanguage, "us_english", "");
  wire::EncodeMessage(&out, msg::LoginChangedLanguage("us_english"), server_name, asked);
  wire::EncodeLoginAck(&out, product, tds_);
  wire::EncodeEnvChange(&out, wire::kEnvPacketSize, size_text, size_text);
  wire::EncodeDone(&out, DoneKind::kDone, 0, 0, 0);
  if (!writer_.Finish()) return false;
  shared_.Trace("spid " + std::to_string(context_.spid) + " login '" + login.user_name + "' from " +
                peer_ + " host '" + login.host_name + "' program '" + login.app_name + "' TDS " +
                HexVersion(login.tds_version));
  return true;
}

void Connection::Serve() {
  Message m;
  while (!drop_) {
    const ReadStatus s = ReadMessage(&m, Clock::time_point::max());
    if (s == ReadStatus::kMalformed) {
      shared_.Log("spid " + std::to_string(context_.spid) + ": " + last_error_ + "; closed");
      return;
    }
    if (s != ReadStatus::kOk) return;
    attention_ = false;
    switch (m.type) {
      case wire::kPacketSqlBatch:
        RunBatch(m.payload);
        break;
      case wire::kPacketRpc:
        RunRpc(m.payload);
        break;
      case wire::kPacketAttention:
        // Nothing runs any more; the acknowledgement is all that is owed.
        writer_.Discard();
        wire::EncodeDone(&writer_.buffer(), DoneKind::kDone, kDoneAttention, 0, 0);
        writer_.Finish();
        break;
      default:
        shared_.Log("spid " + std::to_string(context_.spid) + ": unexpected packet type " +
                    std::to_string(m.type) + "; closed");
        return;
    }
    if (writer_.broken() || peer_closed_) return;
  }
}

void Connection::RunBatch(const std::string& payload) {
  std::string sql;
  if (!wire::DecodeSqlBatch(payload, &sql, &last_error_)) {
    AnswerMalformedRequest();
    return;
  }
  // The engine logs the request, its passwords found by parsing it.
  ReplySink sink(*this);
  shared_.engine().ExecuteBatch(context_, sql, sink);
  FinishReply(sink.final_done());
}

void Connection::RunRpc(const std::string& payload) {
  std::vector<RpcCall> calls;
  if (!wire::DecodeRpcRequest(payload, &calls, &last_error_, tds_)) {
    shared_.Log("spid " + std::to_string(context_.spid) + ": bad RPC: " + last_error_);
    AnswerMalformedRequest();
    return;
  }
  ReplySink sink(*this);
  for (size_t i = 0; i < calls.size(); ++i) {
    shared_.engine().ExecuteRpc(context_, calls[i], i + 1 == calls.size(), sink);
    if (sink.Cancelled()) break;
  }
  FinishReply(sink.final_done());
}

void Connection::FinishReply(bool ended_with_final_done) {
  if (drop_ || writer_.broken()) {
    drop_ = true;
    return;
  }
  // An ATTENTION that came while the reply was being built is answered in place of the rest.
  if (!attention_) PollAttention();
  if (drop_) return;
  if (attention_) {
    writer_.Discard();
    wire::EncodeDone(&writer_.buffer(), DoneKind::kDone, kDoneAttention, 0, 0);
    attention_ = false;
  } else if (!ended_with_final_done) {
    wire::EncodeDone(&writer_.buffer(), DoneKind::kDone, 0, 0, 0);
  }
  writer_.Finish();
}

void Connection::AnswerMalformedRequest() {
  wire::EncodeMessage(&writer_.buffer(), msg::MalformedRpcStream(),
                      shared_.engine().ServerName().value_or(""));
  wire::EncodeDone(&writer_.buffer(), DoneKind::kDone, kDoneError, 0, 0);
  writer_.Finish();
}

}  // namespace quorvel_testserver
