#include "instance/model.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "instance/checksum.h"
#include "instance/files.h"
#include "instance/formats.h"

namespace quorvel_testserver {

namespace {

constexpr const char* kStateHeader = "quorvel-testserver-state 1";
constexpr uint32_t kDataPages = 16;
constexpr uint32_t kLogPages = 4;

struct InitialDatabase {
  const char* name;
  int id;
  const char* data_file;
  const char* log_file;
};

constexpr InitialDatabase kInitialDatabases[] = {
    {"master", 1, "master.mdf", "mastlog.ldf"}, {"tempdb", 2, "tempdb.mdf", "templog.ldf"},
    {"model", 3, "model.mdf", "modellog.ldf"},  {"msdb", 4, "msdbdata.mdf", "msdblog.ldf"},
    {"pubs", 5, "pubs.mdf", "pubs_log.ldf"},    {"Northwind", 6, "northwnd.mdf", "northwnd.ldf"},
};

// The system processes of a SQL Server 2000 instance at rest.
struct SystemProcess {
  const char* status;
  const char* database;  // nullptr: none
  const char* command;
};

constexpr SystemProcess kSystemProcesses[] = {
    {"background", nullptr, "LAZY WRITER"},     {"sleeping", nullptr, "LOG WRITER"},
    {"background", "master", "SIGNAL HANDLER"}, {"background", nullptr, "LOCK MONITOR"},
    {"background", "master", "TASK MANAGER"},   {"background", "master", "TASK MANAGER"},
    {"sleeping", nullptr, "CHECKPOINT SLEEP"},  {"background", "master", "TASK MANAGER"},
    {"background", "master", "TASK MANAGER"},   {"background", "master", "TASK MANAGER"},
};

// State file fields are separated by tabs; these escapes keep any name on one field.
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      out += '%';
      out += ToHex(std::string(1, static_cast<char>(c)));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += FromHex(text.substr(i + 1, 2));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fields.push_back(Unescape(line.substr(start, tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

bool ParseInt(const std::string& text, int64_t* value) {
  try {
    size_t used = 0;
    *value = std::stoll(text, &used);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

uint64_t FamilyFor(const std::string& database) {
  const std::string random = RandomBytes(8);
  uint64_t family = Crc32(database);
  for (unsigned char c : random) family = (family << 8) ^ c;
  return family;
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FoldCase(const std::string& text) {
  // ASCII, Latin-1, Greek and Cyrillic capitals fold to their small letters, as the server's
  // case-insensitive collation compares them; other characters stay as they are.
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      continue;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      uint32_t code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      if ((code >= 0xC0 && code <= 0xDE && code != 0xD7) ||
          (code >= 0x391 && code <= 0x3A9 && code != 0x3A2) || (code >= 0x410 && code <= 0x42F)) {
        code += 0x20;
      } else if (code >= 0x400 && code <= 0x40F) {
        code += 0x50;
      }
      folded += static_cast<char>(0xC0 | (code >> 6));
      folded += static_cast<char>(0x80 | (code & 0x3F));
      ++i;
      continue;
    }
    folded += static_cast<char>(c);
  }
  return folded;
}

uint32_t ServerRoleBit(const std::string& role) {
  static const std::map<std::string, uint32_t> kRoles = {
      {"sysadmin", kSysadmin},     {"securityadmin", kSecurityadmin}, {"serveradmin", kServeradmin},
      {"setupadmin", kSetupadmin}, {"processadmin", kProcessadmin},   {"diskadmin", kDiskadmin},
      {"dbcreator", kDbcreator},   {"bulkadmin", kBulkadmin}};
  const auto it = kRoles.find(FoldCase(role));
  return it == kRoles.end() ? 0 : it->second;
}

bool Instance::Initialize(const InstanceOptions& options, std::string* error) {
  options_ = options;
  if (!MakeDirectories(options_.data_dir, error)) return false;
  const std::string state_path = JoinPath(options_.data_dir, kStateFileName);
  std::optional<std::string> saved;
  if (options_.persistent) {
    // A write that was interrupted (the server killed) leaves its temporary file behind.
    RemoveTemporariesOf(state_path);
    saved = ReadWholeFile(state_path);
    if (saved && !Load(*saved, error)) return false;
  }
  if (!saved && !CreateInitial(error)) return false;
  // The configured sa password holds from every start on.
  if (Login* sa = EditLogin("sa"); sa && !PasswordMatches(*sa, options_.sa_password)) {
    SetPassword(*sa, options_.sa_password);
  }
  AddSystemProcesses();
  if (!options_.sample_name.empty()) {
    const std::string data = JoinPath(options_.data_dir, options_.sample_name + "_Data.MDF");
    const std::string log = JoinPath(options_.data_dir, options_.sample_name + "_Log.LDF");
    const bool present = IsRegularFile(data) && IsRegularFile(log);
    if (!present && !DatabaseUsingFile(data) && !DatabaseUsingFile(log)) {
      std::string ignored;
      WriteDatabasePair(options_.sample_name, data, log, &ignored);
    }
  }
  // An unchanged state is not written again, so a server starts on a full disk.
  if (saved && *saved == Serialise()) return true;
  return Save(error);
}

bool Instance::CreateInitial(std::string* error) {
  const int64_t now = UnixNow();
  for (const auto& initial : kInitialDatabases) {
    Database database;
    database.name = initial.name;
    database.id = initial.id;
    database.data_file = JoinPath(options_.data_dir, initial.data_file);
    database.log_file = JoinPath(options_.data_dir, initial.log_file);
    database.created_unix = now;
    const auto existing = ReadWholeFile(database.data_file);
    if (!existing || !DecodeDatabaseFile(*existing)) {
      if (!WriteDatabasePair(database.name, database.data_file, database.log_file, error)) {
        return false;
      }
    }
    database.size_kb = SizeKbOfFiles(database.data_file, database.log_file);
    PutDatabase(std::move(database));
  }
  AddLogin("sa", options_.sa_password, 1, "us_english");
  EditLogin("sa")->xstatus = kSysadmin;
  // A Windows group login: it has no password and no one logs in with it over TDS.
  AddLogin("BUILTIN\\Administrators", "", 1, "us_english");
  Login* group = EditLogin("BUILTIN\\Administrators");
  group->xstatus = kSysadmin;
  group->password_hash.clear();
  return true;
}

void Instance::AddSystemProcesses() {
  int spid = 1;
  for (const auto& system : kSystemProcesses) {
    Process process;
    process.spid = spid++;
    process.login = "sa";
    if (system.database) process.database = system.database;
    process.status = system.status;
    process.command = system.command;
    process.system = true;
    processes_[process.spid] = process;
  }
}

bool Instance::WriteDatabasePair(const std::string& database, const std::string& data_path,
                                 const std::string& log_path, std::string* error) {
  for (const auto& path : {data_path, log_path}) {
    if (const Database* owner = DatabaseUsingFile(path)) {
      if (error) *error = "the file " + path + " belongs to the database " + owner->name;
      return false;
    }
  }
  DatabaseFileHeader header;
  header.family = FamilyFor(database);
  header.database = database;
  header.role = FileRole::kData;
  header.logical_name = database;
  const bool durable = options_.persistent;
  if (!WriteFileAtomically(data_path, EncodeDatabaseFile(header, kDataPages), error, durable)) {
    return false;
  }
  header.role = FileRole::kLog;
  header.logical_name = database + "_log";
  return WriteFileAtomically(log_path, EncodeDatabaseFile(header, kLogPages), error, durable);
}

const Login* Instance::FindLogin(const std::string& name) const {
  const auto it = logins_.find(FoldCase(name));
  return it == logins_.end() ? nullptr : &it->second;
}

void Instance::BeginChange() {
  changing_ = true;
  journal_.clear();
  saved_journal_size_ = 0;
}

void Instance::RollBackChange() {
  // Latest first, so each key ends with what it held before its first edit.
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    if (it->is_login) {
      if (it->login) {
        logins_[it->key] = *it->login;
      } else {
        logins_.erase(it->key);
      }
    } else if (it->database) {
      PutDatabaseUnrecorded(*it->database);
    } else {
      RemoveDatabaseUnrecorded(it->key);
    }
  }
  journal_.clear();
  saved_journal_size_ = 0;
}

void Instance::EndChange() {
  changing_ = false;
  journal_.clear();
  saved_journal_size_ = 0;
}

void Instance::RecordLogin(const std::string& key) {
  if (!changing_) return;
  JournalEntry entry;
  entry.key = key;
  entry.is_login = true;
  if (const auto it = logins_.find(key); it != logins_.end()) entry.login = it->second;
  journal_.push_back(std::move(entry));
}

void Instance::RecordDatabase(const std::string& key) {
  if (!changing_) return;
  JournalEntry entry;
  entry.key = key;
  if (const auto it = databases_.find(key); it != databases_.end()) entry.database = it->second;
  journal_.push_back(std::move(entry));
}

Login* Instance::EditLogin(const std::string& name) {
  const std::string key = FoldCase(name);
  const auto it = logins_.find(key);
  if (it == logins_.end()) return nullptr;
  RecordLogin(key);
  return &it->second;
}

void Instance::DeriveSid(Login& login) {
  const std::string digest = Sha256(FoldCase(login.name));
  std::copy_n(digest.begin(), login.sid.size(), login.sid.begin());
}

bool Instance::AddLogin(const std::string& name, const std::string& password,
                        int default_database_id, const std::string& language) {
  if (FindLogin(name)) return false;
  Login login;
  login.name = name;
  login.default_database_id = default_database_id;
  login.language = language;
  login.created_unix = login.updated_unix = UnixNow();
  SetPassword(login, password);
  DeriveSid(login);
  const std::string key = FoldCase(name);
  RecordLogin(key);
  logins_[key] = std::move(login);
  return true;
}

bool Instance::DropLogin(const std::string& name) {
  const std::string key = FoldCase(name);
  if (logins_.count(key) == 0) return false;
  RecordLogin(key);
  logins_.erase(key);
  return true;
}

void Instance::SetPassword(Login& login, const std::string& password) {
  login.salt = RandomBytes(16);
  login.password_hash = password.empty() ? std::string() : Sha256(login.salt + password);
  login.updated_unix = UnixNow();
}

bool Instance::PasswordMatches(const Login& login, const std::string& password) const {
  if (login.password_hash.empty()) return password.empty();
  return ConstantTimeEquals(login.password_hash, Sha256(login.salt + password));
}

void Instance::AddBulkLogins(int count, const std::string& prefix) {
  const int64_t now = UnixNow();
  for (int i = 0, n = 0; n < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    if (FindLogin(name)) continue;
    Login login;
    login.name = name;
    login.created_unix = login.updated_unix = now;
    DeriveSid(login);
    logins_[FoldCase(name)] = std::move(login);
    ++n;
  }
}

const Database* Instance::FindDatabase(const std::string& name) const {
  const auto it = databases_.find(FoldCase(name));
  return it == databases_.end() ? nullptr : &it->second;
}

const Database* Instance::FindDatabaseById(int id) const {
  // The first by name when ids repeat, as a walk through the names would find.
  const auto it = database_keys_by_id_.find(id);
  return it == database_keys_by_id_.end() ? nullptr : &databases_.at(*it->second.begin());
}

const Database* Instance::DatabaseUsingFile(const std::string& path) const {
  const std::string canonical = CanonicalPath(path);
  for (const auto& [key, database] : databases_) {
    if ((!database.data_file.empty() && CanonicalPath(database.data_file) == canonical) ||
        (!database.log_file.empty() && CanonicalPath(database.log_file) == canonical)) {
      return &database;
    }
  }
  return nullptr;
}

int Instance::FreeDatabaseId() const {
  std::set<int> used;
  for (const auto& [key, database] : databases_) used.insert(database.id);
  int id = 5;
  while (used.count(id)) ++id;
  return id;
}

void Instance::PutDatabase(Database database) {
  RecordDatabase(FoldCase(database.name));
  PutDatabaseUnrecorded(std::move(database));
}

bool Instance::RemoveDatabase(const std::string& name) {
  const std::string key = FoldCase(name);
  if (databases_.count(key) == 0) return false;
  RecordDatabase(key);
  RemoveDatabaseUnrecorded(key);
  return true;
}

void Instance::PutDatabaseUnrecorded(Database database) {
  const std::string key = FoldCase(database.name);
  UnindexDatabase(key);
  database_keys_by_id_[database.id].insert(key);
  databases_[key] = std::move(database);
}

void Instance::RemoveDatabaseUnrecorded(const std::string& key) {
  UnindexDatabase(key);
  databases_.erase(key);
}

void Instance::UnindexDatabase(const std::string& key) {
  const auto it = databases_.find(key);
  if (it == databases_.end()) return;
  const auto keys = database_keys_by_id_.find(it->second.id);
  if (keys == database_keys_by_id_.end()) return;
  keys->second.erase(key);
  if (keys->second.empty()) database_keys_by_id_.erase(keys);
}

void Instance::AddBulkDatabases(int count, const std::string& prefix) {
  const int64_t now = UnixNow();
  std::set<int> used;
  for (const auto& [key, database] : databases_) used.insert(database.id);
  int id = 5;
  for (int i = 0, n = 0; n < count; ++i) {
    Database database;
    database.name = prefix + std::to_string(i);
    if (FindDatabase(database.name)) continue;
    while (used.count(id)) ++id;
    database.id = id;
    used.insert(id);
    database.size_kb = 1536;
    database.created_unix = now;
    PutDatabase(std::move(database));
    ++n;
  }
}

uint64_t Instance::SizeKbOfFiles(const std::string& data_file, const std::string& log_file) {
  return (FileSize(data_file) + 1023) / 1024 + (FileSize(log_file) + 1023) / 1024;
}

Process* Instance::FindProcess(int spid) {
  const auto it = processes_.find(spid);
  return it == processes_.end() ? nullptr : &it->second;
}

int Instance::AddProcess(Process process) {
  if (!free_spids_.empty()) {
    process.spid = *free_spids_.begin();
    free_spids_.erase(free_spids_.begin());
  } else {
    process.spid = next_spid_++;
  }
  const int spid = process.spid;
  processes_[spid] = std::move(process);
  return spid;
}

void Instance::RemoveProcess(int spid) {
  const auto it = processes_.find(spid);
  if (it == processes_.end() || it->second.system) return;
  processes_.erase(it);
  free_spids_.insert(spid);
}

void Instance::RemoveSimulatedProcesses() {
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (it->second.simulated) {
      free_spids_.insert(it->first);
      it = processes_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Instance::DatabaseInUse(const std::string& name) const {
  const std::string folded = FoldCase(name);
  return std::any_of(processes_.begin(), processes_.end(), [&](const auto& entry) {
    return !entry.second.system && entry.second.database &&
           FoldCase(*entry.second.database) == folded;
  });
}

std::string Instance::Serialise() const {
  std::ostringstream out;
  out << kStateHeader << '\n';
  for (const auto& [key, l] : logins_) {
    out << "login\t" << Escape(l.name) << '\t' << ToHex(l.salt) << '\t' << ToHex(l.password_hash)
        << '\t' << l.default_database_id << '\t' << Escape(l.language) << '\t' << l.xstatus << '\t'
        << l.created_unix << '\t' << l.updated_unix << '\n';
  }
  for (const auto& [key, d] : databases_) {
    out << "database\t" << Escape(d.name) << '\t' << d.id << '\t' << Escape(d.data_file) << '\t'
        << Escape(d.log_file) << '\t' << d.size_kb << '\t' << d.created_unix << '\n';
  }
  out << "end\n";
  return out.str();
}

bool Instance::Load(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string line;
  bool complete = false;
  auto fail = [&](const std::string& why) {
    if (error) *error = "the state file " + JoinPath(options_.data_dir, kStateFileName) + " " + why;
    return false;
  };
  if (!std::getline(in, line) || line != kStateHeader) return fail("is not a state file");
  while (std::getline(in, line)) {
    const auto f = SplitFields(line);
    int64_t a = 0, b = 0, c = 0, d = 0;
    if (f[0] == "end") {
      complete = true;
      break;
    } else if (f[0] == "login" && f.size() == 9 && ParseInt(f[4], &a) && ParseInt(f[6], &b) &&
               ParseInt(f[7], &c) && ParseInt(f[8], &d)) {
      Login login;
      login.name = f[1];
      login.salt = FromHex(f[2]);
      login.password_hash = FromHex(f[3]);
      login.default_database_id = static_cast<int>(a);
      login.language = f[5];
      login.xstatus = static_cast<uint32_t>(b);
      login.created_unix = c;
      login.updated_unix = d;
      DeriveSid(login);
      logins_[FoldCase(login.name)] = std::move(login);
    } else if (f[0] == "database" && f.size() == 7 && ParseInt(f[2], &a) && ParseInt(f[5], &b) &&
               ParseInt(f[6], &c)) {
      Database database;
      database.name = f[1];
      database.id = static_cast<int>(a);
      database.data_file = f[3];
      database.log_file = f[4];
      database.size_kb = static_cast<uint64_t>(b);
      database.created_unix = c;
      PutDatabase(std::move(database));
    } else {
      return fail("has a malformed line");
    }
  }
  if (!complete) return fail("is incomplete");
  return true;
}

bool Instance::Save(std::string* error, int* os_error) {
  if (options_.persistent &&
      !WriteFileAtomically(JoinPath(options_.data_dir, kStateFileName), Serialise(), error,
                           /*durable=*/true, os_error)) {
    return false;
  }
  saved_journal_size_ = journal_.size();
  return true;
}

}  // namespace quorvel_testserver
