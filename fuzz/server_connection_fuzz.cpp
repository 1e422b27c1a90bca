// The test server fed whole connections: a client's byte stream (PRELOGIN, LOGIN7, batches,
// RPCs, attentions, and raw bytes between them) goes to the server's real connection code over
// a socket, and everything the server sends back must be well-formed TDS as a client reads it
// (tds_reply_check.h). The engine is a fresh memory-only instance for every input.
//
// The input is a list of records: kind (low nibble: what; high nibble: how the message is cut
// into packets, or the packet size a login asks for), a 16-bit little-endian length, the data.
// A repeated batch (kind 8) expands a piece of text up to 65,535 times, so that the requests
// and answers of any size the server must handle are a few bytes of input away.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_check.h"
#include "instance/files.h"
#include "instance/model.h"
#include "session/connection.h"
#include "session/shared_state.h"
#include "statements/engine.h"
#include "tds_reply_check.h"
#include "testserver/tds_test_support.h"

namespace {

namespace qts = quorvel_testserver;

constexpr size_t kMaxClientBytes = 4 * 1024 * 1024;
// A repeated batch stops growing here: past every token and packet limit of TDS, and short
// enough that a batch of thousands of statements still runs in seconds.
constexpr size_t kMaxRepeatedText = 256 * 1024;

enum RecordKind : uint8_t {
  kRaw = 0,
  kPrelogin = 1,
  kLogin7 = 2,
  kStandardLogin = 3,  // PRELOGIN and sa's LOGIN7; the data names the database
  kBatchText = 4,      // UTF-8 text, sent as UCS-2
  kBatchPayload = 5,
  kRpc = 6,
  kAttention = 7,
  kRepeatedBatch = 8,  // count (u16), then prefix NUL piece NUL suffix
  kSqlServer70 = 9,    // anywhere: the instance is of the 7.0 generation
};

// Payload bytes per packet for the high nibble.
constexpr size_t kChunks[16] = {4088, 1,    2,    7,    16,    100,   511,   512,
                                1000, 2048, 4000, 8000, 16000, 32000, 32760, 32761};
// The packet size a standard login asks for.
constexpr uint32_t kPacketSizes[16] = {4096,  512,  1024, 2048, 4096, 8192, 16384, 32768,
                                       65536, 1000, 100,  0,    513,  4095, 32767, 4097};

std::string Message(uint8_t type, std::string_view payload, size_t chunk) {
  std::string out;
  do {
    const size_t n = std::min(chunk, payload.size());
    const bool last = n == payload.size();
    out += qts_test::Packet(type, std::string(payload.substr(0, n)), last,
                            static_cast<uint16_t>(n + 8));
    payload.remove_prefix(n);
  } while (!payload.empty());
  return out;
}

std::string Ucs2(std::string_view utf8) {
  const std::vector<SQLWCHAR> wide = qts_test::Odbc::Wide(std::string(utf8));
  std::string out;
  for (size_t i = 0; i + 1 < wide.size(); ++i) qts_test::PutU16(&out, wide[i]);
  return out;
}

std::string RepeatedText(std::string_view data) {
  if (data.size() < 2) return std::string(data);
  const size_t count = static_cast<uint8_t>(data[0]) | (static_cast<uint8_t>(data[1]) << 8);
  data.remove_prefix(2);
  const size_t first = data.find('\0');
  const size_t second = first == std::string_view::npos ? first : data.find('\0', first + 1);
  if (second == std::string_view::npos) return std::string(data);
  const std::string_view piece = data.substr(first + 1, second - first - 1);
  std::string text(data.substr(0, first));
  for (size_t i = 0; i < count && text.size() < kMaxRepeatedText; ++i) text += piece;
  text += data.substr(second + 1);
  return text;
}

// What the client sends, and the generation of the instance it talks to.
struct Client {
  std::string bytes;
  qts::Generation generation = qts::Generation::k2000;
};

Client ClientFrom(std::string_view input) {
  Client client;
  std::string& out = client.bytes;
  while (!input.empty() && out.size() < kMaxClientBytes) {
    if (input.size() < 3) {
      out += input;
      break;
    }
    const auto kind = static_cast<uint8_t>(input[0]);
    const size_t length = std::min<size_t>(
        static_cast<uint8_t>(input[1]) | (static_cast<uint8_t>(input[2]) << 8), input.size() - 3);
    const std::string_view data = input.substr(3, length);
    input.remove_prefix(3 + length);
    const size_t chunk = kChunks[kind >> 4];
    switch (kind & 0x0F) {
      case kPrelogin:
        out += Message(0x12, data.empty() ? qts_test::PreloginPayload() : data, chunk);
        break;
      case kLogin7:
        out += Message(0x10, data.empty() ? qts_test::Login7Payload("sa", "") : data, chunk);
        break;
      case kStandardLogin:
        out += Message(0x12, qts_test::PreloginPayload(), 4088);
        out += Message(
            0x10, qts_test::Login7Payload("sa", "", std::string(data), kPacketSizes[kind >> 4]),
            4088);
        break;
      case kBatchText:
        out += Message(0x01, Ucs2(data), chunk);
        break;
      case kBatchPayload:
        out += Message(0x01, data, chunk);
        break;
      case kRpc:
        out += Message(0x03, data, chunk);
        break;
      case kAttention:
        out += Message(0x06, {}, chunk);
        break;
      case kRepeatedBatch:
        out += Message(0x01, Ucs2(RepeatedText(data)), chunk);
        break;
      case kSqlServer70:
        client.generation = qts::Generation::k70;
        break;
      default:
        out += data;
    }
  }
  return client;
}

// The server's thread is waiting for more of the client's bytes: it has read all there are and
// sleeps in poll(). Linux tells a thread's current system call in /proc.
bool ServerIdle(int server_fd, pid_t server_thread) {
  int unread = 0;
  if (ioctl(server_fd, FIONREAD, &unread) != 0 || unread != 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(server_thread) + "/syscall");
  long call = -1;
  in >> call;
  return call == SYS_poll || call == SYS_ppoll;
}

// A fresh instance for every input, cheaply: the initial instance's database files are written
// once into a folder kept for the whole run, and each input's engine starts from a copy of that
// instance's state file in a folder of its own. No input can change the shared files: only
// backup and restore write database files, and they are refused.
class Instance {
 public:
  explicit Instance(qts::Generation generation)
      : folder_(qts::MakeTemporaryDirectory("quorvel-fuzz-session")) {
    FUZZ_CHECK(!folder_.empty(), "no temporary folder");
    std::ofstream(folder_ + "/" + qts::Instance::kStateFileName, std::ios::binary) << State();
    engine_ = Start(folder_, generation);
    // Backup and restore write files at paths the client names: no fuzzed path is written.
    for (const char* pattern : {"BACKUP", "RESTORE"}) {
      qts::Fault fault;
      fault.pattern = pattern;
      fault.once = false;
      fault.error_number = 3201;
      fault.error_text = "Cannot open backup device. Device error or device off line.";
      engine_->InjectFault(fault);
    }
    shared_ = std::make_unique<qts::SessionShared>(*engine_, false);
  }
  ~Instance() {
    shared_.reset();
    engine_.reset();
    qts::RemoveTree(folder_);
  }
  qts::SessionShared& shared() { return *shared_; }

 private:
  static std::unique_ptr<qts::Engine> Start(const std::string& data_dir,
                                            qts::Generation generation) {
    qts::EngineOptions options;
    options.data_dir = data_dir;
    options.generation = generation;
    options.server_name = "FUZZ";
    options.sample_name = "";
    auto engine = std::make_unique<qts::Engine>(options);
    std::string error;
    FUZZ_CHECK(engine->Initialize(&error), "the engine does not start: %s", error.c_str());
    return engine;
  }
  // The state file of the initial instance, whose database files stay in their folder.
  static const std::string& State() {
    struct Files {
      Files() : folder(qts::MakeTemporaryDirectory("quorvel-fuzz-files")) {
        FUZZ_CHECK(!folder.empty(), "no temporary folder");
        Start(folder, qts::Generation::k2000);
        std::ifstream in(folder + "/" + qts::Instance::kStateFileName, std::ios::binary);
        state.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      ~Files() { qts::RemoveTree(folder); }
      std::string folder;
      std::string state;
    };
    static const Files files;
    return files.state;
  }

  std::string folder_;
  std::unique_ptr<qts::Engine> engine_;
  std::unique_ptr<qts::SessionShared> shared_;
};

// Runs one connection and returns everything the server sent on it.
std::string Serve(const Client& input) {
  Instance instance(input.generation);
  const std::string& client = input.bytes;
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
  const int client_fd = fds[0];
  const int server_fd = fds[1];
  // As much of the input as fits goes in before the server starts, so that the server sees the
  // same bytes at once on every run (what an attention interrupts then does not depend on time).
  size_t written = 0;
  while (written < client.size()) {
    const ssize_t n = send(client_fd, client.data() + written, client.size() - written,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }

  auto connection = std::make_unique<qts::Connection>(server_fd, "fuzz", instance.shared());
  std::atomic<pid_t> server_thread{0};
  std::thread thread([&] {
    server_thread = static_cast<pid_t>(syscall(SYS_gettid));
    connection->Run();
  });

  std::string output;
  bool closed_writing = false;
  char buf[65536];
  for (;;) {
    if (!closed_writing && written == client.size() && server_thread != 0 &&
        ServerIdle(server_fd, server_thread)) {
      // Everything is answered and the server waits for more: the client leaves. What the
      // server sent meanwhile is still read below, up to its end of the connection.
      shutdown(client_fd, SHUT_WR);
      closed_writing = true;
    }
    pollfd p{client_fd, static_cast<short>(POLLIN | (written < client.size() ? POLLOUT : 0)), 0};
    poll(&p, 1, 1);
    if (p.revents & POLLOUT) {
      const ssize_t n = send(client_fd, client.data() + written, client.size() - written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno == EPIPE) written = client.size();  // the server has closed
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      const ssize_t n = recv(client_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) output.append(buf, static_cast<size_t>(n));
    }
  }
  thread.join();
  connection.reset();  // closes the server's end
  close(client_fd);
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Client client = ClientFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string output = Serve(client);
  const quorvel_fuzz::StreamCheck check = quorvel_fuzz::CheckServerStream(output);
  FUZZ_CHECK(check.fault.empty(),
             "the server's reply is no well-formed TDS: %s (%zu bytes in, %zu out)",
             check.fault.c_str(), client.bytes.size(), output.size());
  return 0;
}
