#include "support/scripted_tds_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vocabulary/product.h"
#include "wire/packet.h"
#include "wire/requests.h"
#include "wire/tokens.h"

namespace quorvel::testing {
namespace {

namespace wire = quorvel_testserver::wire;
using quorvel_testserver::DoneKind;
using quorvel_testserver::MessageInfo;

constexpr int kPollMs = 50;
constexpr size_t kMaxRequestBytes = 1 << 20;

MessageInfo Info(int32_t number, uint8_t cls, const std::string& text) {
  MessageInfo message;
  message.number = number;
  message.cls = cls;
  message.text = text;
  message.line = 0;
  return message;
}

}  // namespace

class ScriptedTdsServer::Session : public ScriptedTdsServer::Reply {
 public:
  Session(ScriptedTdsServer& owner, int fd)
      : owner_(owner),
        fd_(fd),
        writer_([this](std::string_view bytes) { return SendAll(fd_, bytes); },
                wire::kDefaultPacketSize),
        assembler_(kMaxRequestBytes) {}

  void Run() {
    if (!LogIn()) return;
    uint8_t type = 0;
    std::string payload;
    while (!dropped_ && ReadMessage(&type, &payload)) {
      attention_ = false;
      final_done_ = false;
      if (type == wire::kPacketAttention) {
        // Nothing runs: the acknowledgement is all that is owed.
        wire::EncodeDone(&writer_.buffer(), DoneKind::kDone, quorvel_testserver::kDoneAttention, 0,
                         0);
        writer_.Finish();
        continue;
      }
      std::string sql;
      std::string error;
      if (type == wire::kPacketSqlBatch && !wire::DecodeSqlBatch(payload, &sql, &error)) return;
      owner_.script_(sql, *this);
      if (!EndAnswer()) return;
    }
  }

  bool Columns(const std::vector<Column>& columns) override {
    columns_ = columns;
    wire::EncodeColMetadata(&writer_.buffer(), columns_);
    return Emitted(false);
  }
  bool Row(const std::vector<Value>& values) override {
    wire::EncodeRow(&writer_.buffer(), columns_, values);
    return Emitted(false);
  }
  bool Message(int32_t number, uint8_t cls, const std::string& text) override {
    wire::EncodeMessage(&writer_.buffer(), Info(number, cls, text), "SCRIPTED");
    return Emitted(false);
  }
  bool Done(uint16_t status, int32_t count) override {
    wire::EncodeDone(&writer_.buffer(), DoneKind::kDone, status, 0, count);
    return Emitted((status & quorvel_testserver::kDoneMore) == 0);
  }
  void Drop() override {
    writer_.Flush();
    dropped_ = true;
    shutdown(fd_, SHUT_RDWR);
  }
  void Stall() override {
    while (Alive()) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, kPollMs);
    }
  }
  bool Alive() override {
    if (!attention_) PollAttention();
    return !attention_ && !gone_ && !dropped_ && !writer_.broken() && !owner_.stopping_.load();
  }

 private:
  bool Emitted(bool final_done) {
    final_done_ = final_done;
    writer_.EndToken();
    writer_.Flush();
    return Alive();
  }

  // Ends the answer of one request; false when the connection is over.
  bool EndAnswer() {
    if (dropped_ || gone_ || writer_.broken()) return false;
    if (!attention_) PollAttention();
    if (attention_) {
      writer_.Discard();
      wire::EncodeDone(&writer_.buffer(), DoneKind::kDone, quorvel_testserver::kDoneAttention, 0,
                       0);
    } else if (!final_done_) {
      wire::EncodeDone(&writer_.buffer(), DoneKind::kDone, 0, 0, 0);
    }
    return writer_.Finish();
  }

  bool LogIn() {
    uint8_t type = 0;
    std::string payload;
    std::string error;
    if (!ReadMessage(&type, &payload)) return false;
    if (type == wire::kPacketPrelogin) {
      writer_.buffer() = wire::PreloginReply(quorvel_testserver::kSqlServer2000);
      if (!writer_.Finish() || !ReadMessage(&type, &payload)) return false;
    }
    wire::Login7 login;
    if (type != wire::kPacketLogin7 || !wire::ParseLogin7(payload, &login, &error)) return false;
    writer_.set_packet_size(login.packet_size == 0 ? wire::kDefaultPacketSize : login.packet_size);
    const std::string size = std::to_string(writer_.packet_size());
    std::string& out = writer_.buffer();
    wire::EncodeEnvChange(&out, wire::kEnvDatabase, "master", "master");
    wire::EncodeMessage(&out, Info(5701, 0, "Changed database context to 'master'."), "SCRIPTED");
    wire::EncodeCollationEnvChange(&out);
    wire::EncodeEnvChange(&out, wire::kEnvLanguage, "us_english", "");
    wire::EncodeMessage(&out, Info(5703, 0, "Changed language setting to us_english."), "SCRIPTED");
    wire::EncodeLoginAck(&out, quorvel_testserver::kSqlServer2000, wire::TdsVersion::k71);
    wire::EncodeEnvChange(&out, wire::kEnvPacketSize, size, size);
    wire::EncodeDone(&out, DoneKind::kDone, 0, 0, 0);
    return writer_.Finish();
  }

  // Reads what has arrived without waiting; an ATTENTION at the front is taken.
  void PollAttention() {
    char buffer[4096];
    while (inbuf_.size() < kMaxRequestBytes) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) gone_ = true;
      if (got <= 0) break;
      inbuf_.append(buffer, static_cast<size_t>(got));
    }
    wire::PacketHeader header;
    if (inbuf_.size() >= wire::kHeaderSize && wire::ParseHeader(inbuf_, &header) &&
        header.type == wire::kPacketAttention && inbuf_.size() >= header.length) {
      inbuf_.erase(0, header.length);
      attention_ = true;
      ++owner_.attentions_;
    }
  }

  // Waits for at least n bytes in inbuf_; false when the client went or the server stops.
  bool Fill(size_t n) {
    char buffer[16384];
    while (inbuf_.size() < n) {
      if (owner_.stopping_.load()) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      inbuf_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // One whole request message, or an ATTENTION on its own.
  bool ReadMessage(uint8_t* type, std::string* payload) {
    for (;;) {
      wire::PacketHeader header;
      if (!Fill(wire::kHeaderSize) || !wire::ParseHeader(inbuf_, &header) || !Fill(header.length)) {
        return false;
      }
      const std::string body = inbuf_.substr(wire::kHeaderSize, header.length - wire::kHeaderSize);
      inbuf_.erase(0, header.length);
      if (header.type == wire::kPacketAttention) {
        ++owner_.attentions_;
        assembler_.Reset();
        *type = header.type;
        return true;
      }
      std::string error;
      switch (assembler_.Add(header, body, &error)) {
        case wire::MessageAssembler::Result::kNeedMore:
          continue;
        case wire::MessageAssembler::Result::kError:
          return false;
        case wire::MessageAssembler::Result::kComplete:
          *type = assembler_.type();
          *payload = assembler_.TakePayload();
          return true;
      }
    }
  }

  ScriptedTdsServer& owner_;
  int fd_;
  std::string inbuf_;
  wire::PacketWriter writer_;
  wire::MessageAssembler assembler_;
  std::vector<Column> columns_;
  bool attention_ = false;
  bool gone_ = false;
  bool dropped_ = false;
  bool final_done_ = false;
};

ScriptedTdsServer::ScriptedTdsServer(Script script) : script_(std::move(script)) {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedTdsServer::~ScriptedTdsServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A session blocked in send (a client that stopped reading) wakes up with an error.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    sessions.swap(sessions_);
  }
  for (std::thread& session : sessions) session.join();
}

void ScriptedTdsServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    sessions_.emplace_back([this, fd] {
      Session(*this, fd).Run();
      std::lock_guard<std::mutex> session_lock(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      close(fd);
    });
  }
}

QString ScriptedTdsServer::DataSource() const { return listener_.DataSource(); }

std::vector<ScriptedTdsServer::Column> ScriptedTdsServer::IntColumns(int n) {
  std::vector<Column> columns(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    columns[static_cast<size_t>(i)].name = "c" + std::to_string(i + 1);
    columns[static_cast<size_t>(i)].type = quorvel_testserver::ColumnType::kIntN;
    columns[static_cast<size_t>(i)].size = 4;
  }
  return columns;
}

void ScriptedTdsServer::AnswerNothing(const std::string&, Reply& reply) { reply.Done(0); }

}  // namespace quorvel::testing
