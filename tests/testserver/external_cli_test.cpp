// The quorvel-testserver program as a child process: its command line, its ready line, clean
// stops on SIGINT/SIGTERM, and a data dir that keeps every completed change across SIGKILL.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tds_test_support.h"

namespace {

using qts_test::Contains;
using qts_test::Odbc;

// QUORVEL_TESTSERVER, or else the program built beside this test (build/tests/.. ->
// build/testserver/quorvel-testserver).
std::string ServerBinary() {
  if (const char* path = std::getenv("QUORVEL_TESTSERVER"); path && *path) return path;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return (self.parent_path().parent_path() / "testserver" / "quorvel-testserver").string();
}

// A running quorvel-testserver; stdout and stderr are collected into one log.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      std::vector<std::string> argv = {ServerBinary()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Waits for the ready line; the port it names, 0 when none came.
  uint16_t WaitReady(int timeout_ms = 15000) {
    const std::regex ready("listening on ([^\\s]+):([0-9]+)\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      if (std::regex_search(log_, m, ready)) {
        host_ = m[1];
        return static_cast<uint16_t>(std::stoi(m[2]));
      }
      ReadSome(100);
      if (eof_) break;
    }
    return 0;
  }

  // Sends the signal and waits for the exit; the exit code, or -1 after a timeout or a crash.
  int StopWith(int signal, int timeout_ms = 10000) {
    kill(pid_, signal);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        while (ReadSome(10)) {
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? -9 : -1;
      }
      ReadSome(20);
    }
    return -1;
  }

  const std::string& log() {
    while (ReadSome(10)) {
    }
    return log_;
  }
  const std::string& host() const { return host_; }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    log_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  bool eof_ = false;
  std::string log_;
  std::string host_;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qts_test::Executable(ServerBinary())) {
      GTEST_SKIP() << "quorvel-testserver not found (set QUORVEL_TESTSERVER to the program)";
    }
  }
  qts_test::TempDir dir_;
};

TEST_F(Cli, PrintsItsPortServesAndStopsCleanlyOnEitherSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ServerProcess p({"--listen", "127.0.0.1:0", "--data-dir", "", "--server-name", "CLI1"});
    const uint16_t port = p.WaitReady();
    ASSERT_NE(port, 0) << p.log();
    EXPECT_EQ(p.host(), "127.0.0.1");
    // An empty sa password is allowed but warned about.
    EXPECT_TRUE(Contains(p.log(), "warning")) << p.log();
    {
      Odbc db;
      ASSERT_TRUE(db.Connect(port)) << db.AllText();
      ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT @@servername")));
      ASSERT_EQ(db.rows().size(), 1u);
      EXPECT_EQ(db.rows()[0][0], std::optional<std::string>("CLI1"));
      // A client still connected does not hold the stop up.
      EXPECT_EQ(p.StopWith(signal), 0) << p.log();
    }
  }
}

TEST_F(Cli, TakesTheSaPasswordFromAFileAndNeverLogsAPassword) {
  const std::string file = dir_.File("sa.txt");
  std::ofstream(file) << "Fr0m-File'pw\n";
  ServerProcess p({"--listen", "127.0.0.1:0", "--data-dir", dir_.File("data"), "--sa-password-file",
                   file, "--verbose"});
  const uint16_t port = p.WaitReady();
  ASSERT_NE(port, 0) << p.log();
  Odbc bad;
  EXPECT_FALSE(bad.Connect(port, "sa", ""));
  Odbc db;
  ASSERT_TRUE(db.Connect(port, "sa", "Fr0m-File'pw")) << db.AllText();
  EXPECT_TRUE(SQL_SUCCEEDED(db.Exec("sp_addlogin 'logged', 'Zq9-not-in-log'")));
  EXPECT_TRUE(SQL_SUCCEEDED(db.Exec("EXEC sp_password NULL, 'Zq8-not-in-log', 'logged'")))
      << db.AllText();
  // Passwords outside single quotes: a bare word, double quotes, brackets.
  EXPECT_TRUE(SQL_SUCCEEDED(db.Exec("sp_addlogin bare, Zq7NotInLog"))) << db.AllText();
  EXPECT_TRUE(SQL_SUCCEEDED(db.Exec("sp_addlogin \"quoted\", \"Zq6-not-in-log\"")));
  EXPECT_TRUE(SQL_SUCCEEDED(db.Exec("sp_addlogin [bracketed], [Zq5-not-in-log]")));
  EXPECT_EQ(p.StopWith(SIGTERM), 0);
  const std::string& log = p.log();
  EXPECT_TRUE(Contains(log, "sp_addlogin")) << log;  // statements are logged
  EXPECT_FALSE(Contains(log, "warning")) << log;
  for (const char* secret : {"Fr0m-File", "Zq9-not-in-log", "Zq8-not-in-log", "Zq7NotInLog",
                             "Zq6-not-in-log", "Zq5-not-in-log"}) {
    EXPECT_FALSE(Contains(log, secret)) << log;
  }
}

TEST_F(Cli, RefusesBadArgumentsAndMissingPasswordFiles) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--listen", "nonsense"},
                                               {"--listen", "127.0.0.1:99999"},
                                               {"--bogus"},
                                               {"--sa-password-file", "/nonexistent-qts-dir/pw"},
                                               {"--data-dir"}}) {
    ServerProcess p(args);
    EXPECT_EQ(p.StopWith(0), 2) << p.log();
  }
}

TEST_F(Cli, ChangesSurviveSigkillRightAfterTheyAreAnswered) {
  const std::string data = dir_.File("data");
  std::string mdf, ldf;
  {
    ServerProcess p({"--listen", "127.0.0.1:0", "--data-dir", data});
    const uint16_t port = p.WaitReady();
    ASSERT_NE(port, 0) << p.log();
    Odbc db;
    ASSERT_TRUE(db.Connect(port));
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("sp_addlogin 'durable', 'Dur-4ble'"))) << db.AllText();
    // Answered without a message, so FreeTDS reports SQL_NO_DATA.
    ASSERT_NE(db.Exec("sp_detach_db 'pubs'"), SQL_ERROR) << db.AllText();
    EXPECT_EQ(p.StopWith(SIGKILL), -9);
  }
  {
    ServerProcess p({"--listen", "127.0.0.1:0", "--data-dir", data});
    const uint16_t port = p.WaitReady();
    ASSERT_NE(port, 0) << p.log();
    Odbc as_new;
    EXPECT_TRUE(as_new.Connect(port, "durable", "Dur-4ble")) << as_new.AllText();
    Odbc db;
    ASSERT_TRUE(db.Connect(port));
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("sp_databases")));
    for (const auto& row : db.rows()) EXPECT_NE(row[0], std::optional<std::string>("pubs"));
    // The detached pair is still on disk; attach it and kill again.
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      if (Contains(name, "pubs") && entry.path().extension() == ".mdf") mdf = entry.path();
      if (Contains(name, "pubs") && entry.path().extension() == ".ldf") ldf = entry.path();
    }
    ASSERT_FALSE(mdf.empty());
    ASSERT_FALSE(ldf.empty());
    ASSERT_NE(db.Exec("sp_attach_db 'pubs', N'" + mdf + "', N'" + ldf + "'"), SQL_ERROR)
        << db.AllText();
    EXPECT_EQ(p.StopWith(SIGKILL), -9);
  }
  ServerProcess p({"--listen", "127.0.0.1:0", "--data-dir", data});
  const uint16_t port = p.WaitReady();
  ASSERT_NE(port, 0) << p.log();
  Odbc db;
  ASSERT_TRUE(db.Connect(port));
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("sp_databases")));
  bool pubs = false;
  for (const auto& row : db.rows()) pubs = pubs || row[0] == std::optional<std::string>("pubs");
  EXPECT_TRUE(pubs);
}

}  // namespace
