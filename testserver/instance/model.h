#pragma once

// The instance model: logins kept in the shape of sysxlogins, databases with their files, and
// the server's processes. Not locked: the engine serialises every access under its own mutex.
// A change to what the state file keeps (logins, databases) can be undone until it ends, so a
// statement whose change cannot be saved leaves the instance as it was.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel_testserver {

// xstatus bits of sysxlogins.
inline constexpr uint32_t kDenyLogin = 1;
inline constexpr uint32_t kSysadmin = 16;
inline constexpr uint32_t kSecurityadmin = 32;
inline constexpr uint32_t kServeradmin = 64;
inline constexpr uint32_t kSetupadmin = 128;
inline constexpr uint32_t kProcessadmin = 256;
inline constexpr uint32_t kDiskadmin = 512;
inline constexpr uint32_t kDbcreator = 1024;
inline constexpr uint32_t kBulkadmin = 4096;

// The bit of a fixed server role, or 0 when the name is none (letter case ignored).
uint32_t ServerRoleBit(const std::string& role);

// Case-insensitive key, as the server's collation compares names.
std::string FoldCase(const std::string& text);

struct Login {
  std::string name;
  // The security id sysxlogins shows: derived from the name when the login is made or loaded.
  std::array<uint8_t, 16> sid{};
  std::string salt;           // raw bytes
  std::string password_hash;  // raw SHA-256 of salt + password; empty: no password (NULL)
  int default_database_id = 1;
  std::string language = "us_english";
  uint32_t xstatus = 0;
  int64_t created_unix = 0;
  int64_t updated_unix = 0;
};

struct Database {
  std::string name;
  int id = 0;
  std::string data_file;  // empty for the benchmarks' databases without files
  std::string log_file;
  uint64_t size_kb = 0;
  int64_t created_unix = 0;
};

struct Process {
  int spid = 0;
  std::string login;
  std::optional<std::string> host = std::string();  // nullopt: NULL (a simulated session)
  std::optional<std::string> database;
  std::string program;
  std::string status;   // "background", "sleeping", "runnable"
  std::string command;  // "AWAITING COMMAND", "LAZY WRITER", ...
  bool simulated = false;
  bool system = false;
};

struct InstanceOptions {
  std::string data_dir;     // where the database files live
  bool persistent = false;  // keep the model in a state file in data_dir
  std::string sa_password;
  std::string sample_name;
};

class Instance {
 public:
  static constexpr const char* kStateFileName = "quorvel-testserver.state";

  bool Initialize(const InstanceOptions& options, std::string* error);
  const std::string& data_dir() const { return options_.data_dir; }

  // A change: every edit of a login or database between BeginChange and EndChange is journaled,
  // and RollBackChange puts back what was there before.
  void BeginChange();
  void RollBackChange();
  void EndChange();
  // Changed since the last successful Save within the change.
  bool HasUnsavedChanges() const { return journal_.size() > saved_journal_size_; }
  // Saved at least once within the change.
  bool SavedWithinChange() const { return saved_journal_size_ > 0; }

  // Logins.
  const Login* FindLogin(const std::string& name) const;
  // The login, to be changed in place (journaled).
  Login* EditLogin(const std::string& name);
  const std::map<std::string, Login>& logins() const { return logins_; }
  bool AddLogin(const std::string& name, const std::string& password, int default_database_id,
                const std::string& language);
  bool DropLogin(const std::string& name);
  void SetPassword(Login& login, const std::string& password);
  bool PasswordMatches(const Login& login, const std::string& password) const;
  void AddBulkLogins(int count, const std::string& prefix);

  // Databases.
  const Database* FindDatabase(const std::string& name) const;
  const Database* FindDatabaseById(int id) const;
  const std::map<std::string, Database>& databases() const { return databases_; }
  // The database that uses the file (compared as canonical paths), if any.
  const Database* DatabaseUsingFile(const std::string& path) const;
  int FreeDatabaseId() const;
  void PutDatabase(Database database);
  bool RemoveDatabase(const std::string& name);
  void AddBulkDatabases(int count, const std::string& prefix);
  static uint64_t SizeKbOfFiles(const std::string& data_file, const std::string& log_file);

  // Processes.
  const std::map<int, Process>& processes() const { return processes_; }
  Process* FindProcess(int spid);
  int AddProcess(Process process);  // assigns the spid, from 51 upward
  void RemoveProcess(int spid);
  void RemoveSimulatedProcesses();
  // True when a process uses the database as its current one; the caller counts like any other,
  // so a session cannot detach or restore the database it stands in.
  bool DatabaseInUse(const std::string& name) const;

  // Writes a detached database file pair; refuses to overwrite a file that a registered database
  // uses.
  bool WriteDatabasePair(const std::string& database, const std::string& data_path,
                         const std::string& log_path, std::string* error);

  // Saves the model when persistent. False with *error (and the system's error number in
  // *os_error) when the state file could not be written.
  bool Save(std::string* error = nullptr, int* os_error = nullptr);

 private:
  bool Load(const std::string& text, std::string* error);
  std::string Serialise() const;
  bool CreateInitial(std::string* error);
  void AddSystemProcesses();
  // Takes the database stored under the folded name out of the index by id.
  void UnindexDatabase(const std::string& key);
  void RecordLogin(const std::string& key);
  static void DeriveSid(Login& login);
  void RecordDatabase(const std::string& key);
  void PutDatabaseUnrecorded(Database database);
  void RemoveDatabaseUnrecorded(const std::string& key);

  // What a key held before the change's first edit of it (nullopt: nothing).
  struct JournalEntry {
    std::string key;
    std::optional<Login> login;        // for a login's key
    std::optional<Database> database;  // for a database's key
    bool is_login = false;
  };

  InstanceOptions options_;
  std::map<std::string, Login> logins_;        // by folded name
  std::map<std::string, Database> databases_;  // by folded name
  // The folded names of the databases with each id: looked up once per row of a login list.
  std::map<int, std::set<std::string>> database_keys_by_id_;
  std::map<int, Process> processes_;
  std::set<int> free_spids_;
  int next_spid_ = 51;
  bool changing_ = false;
  std::vector<JournalEntry> journal_;
  size_t saved_journal_size_ = 0;
};

int64_t UnixNow();

}  // namespace quorvel_testserver
