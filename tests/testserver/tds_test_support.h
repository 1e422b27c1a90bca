#pragma once

// Helpers for the test server's own tests: an ODBC connection through the FreeTDS driver, a raw
// TDS client that writes its bytes by hand (so that it can also write them wrong), and a child
// process runner for the external clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel_testserver/server.h"
#include "support/login_query_text.h"

namespace qts_test {

// The program's login query on master.dbo.sysxlogins, as it sends it.
inline const std::string kLoginQuery = quorvel::testing::kLoginQueryText;

// ---------------------------------------------------------------- ODBC

struct OdbcDiag {
  std::string state;
  int native = 0;
  std::string text;
};

class Odbc {
 public:
  Odbc() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  }
  ~Odbc() {
    if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Odbc(const Odbc&) = delete;
  Odbc& operator=(const Odbc&) = delete;

  // As the program builds it: braced password early (FreeTDS keeps the closing brace of a braced
  // value that ends the string), encryption requested and declined by the server.
  static std::string ConnectionString(uint16_t port, const std::string& user,
                                      const std::string& password) {
    return "Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(port) + ";UID=" + user +
           ";PWD={" + password + "};TDS_Version=7.1;ClientCharset=UTF-8;Encryption=request";
  }

  // Through SQLDriverConnectW, as the program connects: FreeTDS reads the narrow form's login
  // name and password as Latin-1 whatever ClientCharset says.
  bool Connect(uint16_t port, const std::string& user = "sa", const std::string& password = "") {
    std::vector<SQLWCHAR> cs = Wide(ConnectionString(port, user, password));
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
    const SQLRETURN rc =
        SQLDriverConnectW(dbc_, nullptr, cs.data(), static_cast<SQLSMALLINT>(cs.size() - 1),
                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      diags_ = Diags(SQL_HANDLE_DBC, dbc_);
      return false;
    }
    connected_ = true;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_);
    return true;
  }

  void SetQueryTimeout(int seconds) {
    SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(intptr_t{seconds}),
                   0);
  }

  // Runs one statement; rows of every result set land in rows(), as text (nullopt for NULL).
  SQLRETURN Exec(const std::string& sql) {
    rows_.clear();
    diags_.clear();
    row_count_ = -2;
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLRETURN rc = SQLExecDirect(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS);
    Collect(rc);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) {
      SQLLEN count = -2;
      SQLRowCount(stmt_, &count);
      row_count_ = count;
    }
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) FetchAll();
    return rc;
  }

  const std::vector<std::vector<std::optional<std::string>>>& rows() const { return rows_; }
  // UTF-8 to NUL-terminated UTF-16 (input is trusted test text).
  static std::vector<SQLWCHAR> Wide(const std::string& utf8) {
    std::vector<SQLWCHAR> out;
    for (size_t i = 0; i < utf8.size();) {
      const auto b = static_cast<uint8_t>(utf8[i]);
      const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
      uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
      for (int k = 1; k <= extra && i + k < utf8.size(); ++k) {
        cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
      }
      i += extra + 1;
      if (cp >= 0x10000) {
        out.push_back(static_cast<SQLWCHAR>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<SQLWCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        out.push_back(static_cast<SQLWCHAR>(cp));
      }
    }
    out.push_back(0);
    return out;
  }

  const std::vector<OdbcDiag>& diags() const { return diags_; }
  long row_count() const { return row_count_; }
  SQLHSTMT stmt() const { return stmt_; }
  // The first native error number among the messages, 0 without one.
  int FirstNative() const { return diags_.empty() ? 0 : diags_.front().native; }
  bool HasNative(int number) const {
    for (const auto& d : diags_)
      if (d.native == number) return true;
    return false;
  }
  std::string AllText() const {
    std::string s;
    for (const auto& d : diags_)
      s += d.state + " " + std::to_string(d.native) + " " + d.text + "\n";
    return s;
  }

 private:
  static std::vector<OdbcDiag> Diags(SQLSMALLINT type, SQLHANDLE h) {
    std::vector<OdbcDiag> out;
    for (SQLSMALLINT i = 1;; ++i) {
      SQLCHAR state[8] = {};
      SQLINTEGER native = 0;
      SQLCHAR text[2048] = {};
      SQLSMALLINT len = 0;
      if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len))) break;
      out.push_back({reinterpret_cast<char*>(state), static_cast<int>(native),
                     reinterpret_cast<char*>(text)});
    }
    return out;
  }
  void Collect(SQLRETURN rc) {
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
      auto d = Diags(SQL_HANDLE_STMT, stmt_);
      diags_.insert(diags_.end(), d.begin(), d.end());
    }
  }
  void FetchAll() {
    for (;;) {
      SQLSMALLINT cols = 0;
      SQLNumResultCols(stmt_, &cols);
      if (cols > 0) {
        for (;;) {
          SQLRETURN rc = SQLFetch(stmt_);
          if (rc == SQL_NO_DATA) break;
          Collect(rc);
          if (!SQL_SUCCEEDED(rc)) break;
          std::vector<std::optional<std::string>> row;
          for (SQLSMALLINT c = 1; c <= cols; ++c) {
            std::string value;
            bool null = false;
            for (;;) {
              char buf[4096];
              SQLLEN ind = 0;
              SQLRETURN g = SQLGetData(stmt_, c, SQL_C_CHAR, buf, sizeof buf, &ind);
              if (g == SQL_NO_DATA) break;
              if (!SQL_SUCCEEDED(g)) break;
              if (ind == SQL_NULL_DATA) {
                null = true;
                break;
              }
              const size_t got = (ind == SQL_NO_TOTAL || ind >= SQLLEN(sizeof buf))
                                     ? sizeof buf - 1
                                     : static_cast<size_t>(ind);
              value.append(buf, got);
              if (g == SQL_SUCCESS) break;
            }
            row.push_back(null ? std::nullopt : std::optional(value));
          }
          rows_.push_back(std::move(row));
        }
      }
      const SQLRETURN more = SQLMoreResults(stmt_);
      Collect(more);
      if (!SQL_SUCCEEDED(more)) break;
    }
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  bool connected_ = false;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  std::vector<OdbcDiag> diags_;
  long row_count_ = -2;
};

// ---------------------------------------------------------------- raw TDS

inline std::string Ucs2(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

inline void PutU16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}
inline void PutU32(std::string* s, uint32_t v) {
  PutU16(s, v & 0xFFFF);
  PutU16(s, v >> 16);
}

// One packet with its header; length may be given wrong on purpose.
inline std::string Packet(uint8_t type, const std::string& payload, bool last = true,
                          std::optional<uint16_t> length = std::nullopt) {
  const uint16_t len = length ? *length : static_cast<uint16_t>(payload.size() + 8);
  std::string p;
  p.push_back(static_cast<char>(type));
  p.push_back(last ? 1 : 0);
  p.push_back(static_cast<char>(len >> 8));
  p.push_back(static_cast<char>(len & 0xFF));
  p.append("\0\0\1\0", 4);
  return p + payload;
}

inline std::string PreloginPayload() {
  // VERSION and ENCRYPTION (off), then the terminator.
  std::string p;
  p += std::string("\x00\x00\x0B\x00\x06", 5);
  p += std::string("\x01\x00\x11\x00\x01", 5);
  p += '\xFF';
  p += std::string("\x08\x00\x00\x00\x00\x00", 6);
  p += '\x00';
  return p;
}

inline std::string Obfuscate(const std::string& ucs2) {
  std::string out = ucs2;
  for (char& c : out) {
    const auto b = static_cast<uint8_t>(c);
    c = static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5);
  }
  return out;
}

// A LOGIN7 as FreeTDS writes it (7.0 and 7.1 share the layout), 7.1 unless asked.
inline std::string Login7Payload(const std::string& user, const std::string& password,
                                 const std::string& database = "", uint32_t packet_size = 4096,
                                 uint32_t tds_version = 0x71000001) {
  const std::vector<std::string> strings = {
      Ucs2("rawhost"), Ucs2(user),     Obfuscate(Ucs2(password)),
      Ucs2("rawtest"), Ucs2("server"), std::string(),
      Ucs2("rawlib"),  std::string(),  Ucs2(database)};
  std::string fixed;
  PutU32(&fixed, 0);  // length, patched below
  PutU32(&fixed, tds_version);
  PutU32(&fixed, packet_size);
  PutU32(&fixed, 7);
  PutU32(&fixed, 1234);
  PutU32(&fixed, 0);
  fixed.append("\xE0\x03\x00\x00", 4);
  PutU32(&fixed, 0);
  PutU32(&fixed, 0x409);
  std::string data;
  uint16_t offset = 86;
  for (const std::string& s : strings) {
    PutU16(&fixed, offset);
    PutU16(&fixed, static_cast<uint16_t>(s.size() / 2));
    data += s;
    offset = static_cast<uint16_t>(offset + s.size());
  }
  fixed.append(6, '\0');  // client id
  PutU16(&fixed, offset);
  PutU16(&fixed, 0);  // SSPI
  PutU16(&fixed, offset);
  PutU16(&fixed, 0);  // attach db file
  std::string payload = fixed + data;
  const uint32_t len = static_cast<uint32_t>(payload.size());
  std::memcpy(payload.data(), &len, 4);
  return payload;
}

inline std::string BatchPayload(const std::string& ascii_sql) { return Ucs2(ascii_sql); }

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one reply message (packets up to the end bit). nullopt when the server closed the
  // connection or nothing came in time.
  std::optional<std::string> ReadMessage(int timeout_ms = 10000) {
    std::string payload;
    for (;;) {
      std::string header;
      if (!ReadExact(8, &header, timeout_ms)) return std::nullopt;
      const size_t len = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
      if (len < 8) return std::nullopt;
      last_spid_ = static_cast<uint16_t>((static_cast<uint8_t>(header[4]) << 8) |
                                         static_cast<uint8_t>(header[5]));
      ++packets_;
      max_packet_ = std::max(max_packet_, len);
      std::string body;
      if (!ReadExact(len - 8, &body, timeout_ms)) return std::nullopt;
      payload += body;
      if (header[1] & 1) return payload;
    }
  }

  // True when the server closes the connection (reads EOF) within the time.
  bool ClosedByServer(int timeout_ms = 5000) {
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // PRELOGIN then LOGIN7; the login reply's payload, nullopt when the server closed.
  std::optional<std::string> Login(const std::string& user = "sa", const std::string& password = "",
                                   uint32_t packet_size = 4096) {
    if (!Send(Packet(0x12, PreloginPayload()))) return std::nullopt;
    if (!ReadMessage()) return std::nullopt;
    if (!Send(Packet(0x10, Login7Payload(user, password, "", packet_size)))) return std::nullopt;
    return ReadMessage();
  }

  // LOGIN7 alone, as a client of TDS 7.0 opens (or one of 7.1 that skips PRELOGIN).
  std::optional<std::string> LoginWithoutPrelogin(uint32_t tds_version = 0x70000000,
                                                  const std::string& user = "sa",
                                                  const std::string& password = "") {
    if (!Send(Packet(0x10, Login7Payload(user, password, "", 4096, tds_version)))) {
      return std::nullopt;
    }
    return ReadMessage();
  }

  // The batch in packets of 4096 bytes, as clients send a long one.
  std::optional<std::string> Batch(const std::string& sql) {
    const std::string payload = BatchPayload(sql);
    constexpr size_t kChunk = 4096 - 8;
    for (size_t at = 0; at == 0 || at < payload.size(); at += kChunk) {
      const bool last = at + kChunk >= payload.size();
      if (!Send(Packet(0x01, payload.substr(at, kChunk), last))) return std::nullopt;
    }
    return ReadMessage();
  }

  uint16_t last_spid() const { return last_spid_; }
  int packets() const { return packets_; }
  size_t max_packet() const { return max_packet_; }

 private:
  bool ReadExact(size_t n, std::string* out, int timeout_ms) {
    out->clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[8192];
    while (out->size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  uint16_t last_spid_ = 0;
  int packets_ = 0;
  size_t max_packet_ = 0;
};

// The token types in a reply, walked with just enough knowledge of each token's length to step
// over it: enough to find ERROR numbers and DONE statuses without a full decoder.
struct ReplySummary {
  std::vector<int32_t> errors;  // numbers of ERROR tokens
  std::vector<int32_t> infos;
  std::vector<std::string> message_servers;  // each ERROR/INFO token's server name, UTF-16LE
  std::vector<uint16_t> done_status;
  std::vector<int> env_types;  // each ENVCHANGE's type, in order
  bool login_ack = false;
  std::string login_ack_tds;      // LOGINACK's four TDS version bytes
  std::string login_ack_program;  // and the program version's four
  bool well_formed = true;
};

inline ReplySummary Summarize(const std::string& p) {
  ReplySummary s;
  size_t i = 0;
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[at]) |
                                 (static_cast<uint8_t>(p[at + 1]) << 8));
  };
  auto i32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t{static_cast<uint8_t>(p[at + k])} << (8 * k);
    return static_cast<int32_t>(v);
  };
  while (i < p.size()) {
    const auto t = static_cast<uint8_t>(p[i]);
    if (t == 0xAA || t == 0xAB || t == 0xE3 || t == 0xAD) {
      if (i + 3 > p.size()) break;
      const size_t len = u16(i + 1);
      if (i + 3 + len > p.size()) break;
      if (t == 0xAA) s.errors.push_back(i32(i + 3));
      if (t == 0xAB) s.infos.push_back(i32(i + 3));
      if (t == 0xAA || t == 0xAB) {
        // number, state, class, US_VARCHAR text, then the B_VARCHAR server name.
        const size_t text_at = i + 3 + 6;
        const size_t server_at = text_at + 2 + 2 * size_t{u16(text_at)};
        if (server_at < i + 3 + len) {
          const size_t chars = static_cast<uint8_t>(p[server_at]);
          s.message_servers.push_back(p.substr(server_at + 1, 2 * chars));
        }
      }
      if (t == 0xE3 && len > 0) s.env_types.push_back(static_cast<uint8_t>(p[i + 3]));
      if (t == 0xAD && len >= 10) {
        s.login_ack = true;
        s.login_ack_tds = p.substr(i + 4, 4);
        s.login_ack_program = p.substr(i + 3 + len - 4, 4);
      }
      i += 3 + len;
    } else if (t == 0xFD || t == 0xFE || t == 0xFF) {
      if (i + 9 > p.size()) break;
      s.done_status.push_back(u16(i + 1));
      i += 9;
    } else if (t == 0x79) {
      i += 5;
    } else {
      // Result sets are not walked; the tests that send them look at them through ODBC.
      return s;
    }
  }
  s.well_formed = i == p.size();
  return s;
}

// The two generations as an outside client sees them: how @@version starts, and whether a
// client that asks for TDS 7.1 or later signs in (SQL Server 7.0 ends the connection at its
// PRELOGIN).
struct GenerationCase {
  quorvel_testserver::Generation generation;
  const char* version_start;
  bool later_tds_signs_in;
};
inline const GenerationCase kGenerationCases[] = {
    {quorvel_testserver::Generation::k2000, "Microsoft SQL Server  2000 - 8.00.2039", true},
    {quorvel_testserver::Generation::k70, "Microsoft SQL Server  7.00 - 7.00.1063", false},
};

// ---------------------------------------------------------------- child processes

struct ChildResult {
  int exit_code = -1;
  std::string out;
};

// Runs argv with the input on stdin; stdout and stderr together. Killed after timeout_s.
inline ChildResult RunChild(const std::vector<std::string>& argv, const std::string& input,
                            int timeout_s = 60) {
  ChildResult r;
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    close(in_pipe[1]);
    close(out_pipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool in_open = true;
  if (input.empty()) {
    close(in_pipe[1]);
    in_open = false;
  }
  for (;;) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      r.out += "\n[killed after timeout]\n";
      break;
    }
    pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {in_open ? in_pipe[1] : -1, POLLOUT, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (in_open && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(in_pipe[1]);
        in_open = false;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char buf[8192];
      const ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
  }
  if (in_open) close(in_pipe[1]);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qts-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace qts_test
