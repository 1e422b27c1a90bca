// The system procedures the server answers, as SQL Server 2000 shapes their results and errors.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "instance/files.h"
#include "instance/formats.h"
#include "statements/engine_state.h"
#include "statements/messages.h"
#include "statements/query.h"

namespace quorvel_testserver {

namespace {

using Arguments = std::map<std::string, std::optional<Value>>;

struct Parameter {
  const char* name;
  bool required;
};

struct Procedure {
  std::vector<Parameter> parameters;
  std::function<int32_t(Call&, const Arguments&)> run;
};

std::optional<std::string> Text(const Arguments& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || !it->second) return std::nullopt;
  return ValueAsText(*it->second);
}

constexpr auto Col = MakeColumn;

std::string PadTo(std::string text, size_t characters) {
  const size_t count = CharacterCount(text);
  if (count < characters) text.append(characters - count, ' ');
  return text;
}

void RequireRoles(const Call& call, uint32_t any_of) {
  if ((CallerRoles(call) & any_of) == 0) Raise(msg::NoPermission());
}

void RefuseInTransaction(const Call& call, const std::string& procedure) {
  if (call.flags.trancount > 0) Raise(msg::NotInTransaction(procedure));
}

bool IsValidLanguage(const std::string& language) {
  static const std::set<std::string> kLanguages = {
      "us_english", "english",  "british",   "deutsch",  "german",     "français",  "french",
      "español",    "spanish",  "italiano",  "italian",  "nederlands", "dutch",     "dansk",
      "danish",     "norsk",    "norwegian", "svenska",  "swedish",    "português", "portuguese",
      "suomi",      "finnish",  "polski",    "polish",   "русский",    "russian",   "čeština",
      "czech",      "magyar",   "hungarian", "ελληνικά", "greek",      "türkçe",    "turkish",
      "日本語",     "japanese", "한국어",    "korean",   "简体中文",   "繁體中文",  "arabic"};
  return kLanguages.count(FoldCase(language)) > 0;
}

// sp_databases: one row a database, by name; the size in KB.
int32_t SpDatabases(Call& call, const Arguments&) {
  call.out.BeginResult({Col("DATABASE_NAME", ColumnType::kNVarChar, 128, false),
                        Col("DATABASE_SIZE", ColumnType::kIntN, 4, true),
                        Col("REMARKS", ColumnType::kVarChar, 254, true)});
  for (const auto& [key, database] : call.state.instance.databases()) {
    call.out.Row({database.name, static_cast<int64_t>(database.size_kb), std::monostate{}});
  }
  call.out.Done(DoneKind::kDoneInProc, kDoneMore, 0xC1, 0);
  return 0;
}

int32_t SpWho(Call& call, const Arguments& args) {
  const auto filter = Text(args, "@loginame");
  std::optional<int> spid_filter;
  bool active_only = false;
  std::optional<std::string> login_filter;
  if (filter) {
    const std::string folded = FoldCase(*filter);
    if (!filter->empty() && filter->size() < 6 &&
        std::all_of(filter->begin(), filter->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      spid_filter = std::atoi(filter->c_str());
    } else if (folded == "active") {
      active_only = true;
    } else if (!call.state.instance.FindLogin(*filter)) {
      Raise(msg::LoginDoesNotExist(*filter));
    } else {
      login_filter = folded;
    }
  }
  call.out.BeginResult(
      {Col("spid", ColumnType::kSmallInt, 2, false), Col("ecid", ColumnType::kSmallInt, 2, false),
       Col("status", ColumnType::kNChar, 30, false),
       Col("loginame", ColumnType::kNVarChar, 128, true),
       Col("hostname", ColumnType::kNChar, 128, true), Col("blk", ColumnType::kChar, 5, true),
       Col("dbname", ColumnType::kNVarChar, 128, true), Col("cmd", ColumnType::kNChar, 16, false)});
  for (const auto& [spid, process] : call.state.instance.processes()) {
    const bool self = spid == call.session.spid;
    const std::string status = self ? "runnable" : process.status;
    if (spid_filter && spid != *spid_filter) continue;
    if (login_filter && FoldCase(process.login) != *login_filter) continue;
    if (active_only && status == "sleeping" && !process.system) continue;
    std::vector<Value> row;
    row.reserve(8);
    row.emplace_back(int64_t{spid});
    row.emplace_back(int64_t{0});
    row.emplace_back(PadTo(status, 30));
    row.emplace_back(process.login);
    row.emplace_back(process.host ? Value(PadTo(*process.host, 128)) : Value());
    row.emplace_back(std::string("0    "));
    row.emplace_back(process.database ? Value(*process.database) : Value());
    row.emplace_back(PadTo(self ? "SELECT" : process.command, 16));
    call.out.Row(row);
  }
  call.out.Done(DoneKind::kDoneInProc, kDoneMore, 0xC1, 0);
  return 0;
}

int32_t SpAttachDb(Call& call, const Arguments& args) {
  if (call.flags.trancount > 0) Raise(msg::CreateDatabaseInTransaction());
  if ((CallerRoles(call) & (kSysadmin | kDbcreator)) == 0) {
    Raise(msg::CreateDatabasePermission());
  }
  Instance& instance = call.state.instance;
  const std::string name = Text(args, "@dbname").value_or("");
  if (name.empty()) Raise(msg::EmptyName());
  if (CharacterCount(name) > 128) Raise(msg::IdentifierTooLong(name));
  if (instance.FindDatabase(name)) Raise(msg::DatabaseExists(name));
  std::vector<std::pair<std::string, std::string>> files;  // as given, resolved
  for (int i = 1; i <= 16; ++i) {
    const std::string key = "@filename" + std::to_string(i);
    if (const auto path = Text(args, key.c_str()); path && !path->empty()) {
      files.emplace_back(*path, ResolvePath(call.state.data_dir, *path));
    }
  }
  if (files.empty()) Raise(msg::ExpectsParameter("sp_attach_db", "@filename1"));
  std::vector<DatabaseFileHeader> headers;
  for (const auto& [given, path] : files) {
    if (!IsRegularFile(path)) Raise(msg::DeviceActivation(given));
  }
  for (const auto& [given, path] : files) {
    const auto bytes = ReadWholeFile(path);
    if (!bytes) Raise(msg::DeviceActivation(given));
    const auto header = DecodeDatabaseFile(*bytes);
    if (!header) Raise(msg::InvalidFileHeader(given));
    headers.push_back(*header);
  }
  for (const auto& [given, path] : files) {
    if (instance.DatabaseUsingFile(path)) Raise(msg::DeviceActivation(given));
  }
  std::set<std::string> distinct;
  for (const auto& [given, path] : files) {
    if (!distinct.insert(CanonicalPath(path)).second) Raise(msg::DeviceActivation(given));
  }
  // The first file is the primary data file; the others must be its log.
  if (headers[0].role != FileRole::kData) Raise(msg::InvalidFileHeader(files[0].first));
  std::string log_file;
  for (size_t i = 1; i < headers.size(); ++i) {
    if (headers[i].family != headers[0].family) Raise(msg::FilesOfDifferentDatabases());
    if (headers[i].role != FileRole::kLog || !log_file.empty()) {
      Raise(msg::InvalidFileHeader(files[i].first));
    }
    log_file = files[i].second;
  }
  if (log_file.empty()) {
    Raise(Error(1813, "Could not open new database '" + name + "'. CREATE DATABASE is aborted."));
  }
  Database database;
  database.name = name;
  database.id = instance.FreeDatabaseId();
  database.data_file = files[0].second;
  database.log_file = log_file;
  database.size_kb = Instance::SizeKbOfFiles(database.data_file, database.log_file);
  database.created_unix = UnixNow();
  instance.PutDatabase(std::move(database));
  call.state.Persist();
  return 0;
}

int32_t SpDetachDb(Call& call, const Arguments& args) {
  RefuseInTransaction(call, "sp_detach_db");
  RequireRoles(call, kSysadmin);
  Instance& instance = call.state.instance;
  const std::string name = Text(args, "@dbname").value_or("");
  const Database* database = instance.FindDatabase(name);
  if (!database) Raise(msg::DatabaseDoesNotExist(name));
  if (database->id <= 4) Raise(msg::SystemDatabaseDetach());
  if (instance.DatabaseInUse(name)) Raise(msg::CannotDetachInUse(database->name));
  const int id = database->id;
  instance.RemoveDatabase(name);
  // Logins whose default database went away fall back on master.
  for (const auto& [key, login] : instance.logins()) {
    if (login.default_database_id == id) instance.EditLogin(login.name)->default_database_id = 1;
  }
  call.state.Persist();
  return 0;
}

int32_t SpAddLogin(Call& call, const Arguments& args) {
  RefuseInTransaction(call, "sp_addlogin");
  RequireRoles(call, kSysadmin | kSecurityadmin);
  Instance& instance = call.state.instance;
  const std::string name = Text(args, "@loginame").value_or("");
  if (name.empty() || name.find('\\') != std::string::npos || CharacterCount(name) > 128) {
    Raise(msg::InvalidName(name));
  }
  if (instance.FindLogin(name)) Raise(msg::LoginExists(name));
  const std::string database_name = Text(args, "@defdb").value_or("master");
  const Database* database = instance.FindDatabase(database_name);
  if (!database) Raise(msg::DatabaseDoesNotExist(database_name));
  const std::string language = Text(args, "@deflanguage").value_or("us_english");
  if (!IsValidLanguage(language)) Raise(msg::NotOfficialLanguage(language));
  instance.AddLogin(name, Text(args, "@passwd").value_or(""), database->id, language);
  call.state.Persist();
  call.out.Message(msg::NewLoginCreated());
  return 0;
}

int32_t SpDropLogin(Call& call, const Arguments& args) {
  RefuseInTransaction(call, "sp_droplogin");
  RequireRoles(call, kSysadmin | kSecurityadmin);
  Instance& instance = call.state.instance;
  const std::string name = Text(args, "@loginame").value_or("");
  const Login* login = instance.FindLogin(name);
  if (!login) Raise(msg::LoginDoesNotExist(name));
  if (FoldCase(login->name) == "sa") Raise(msg::CannotDropSa());
  for (const auto& [spid, process] : instance.processes()) {
    if (!process.system && !process.simulated && FoldCase(process.login) == FoldCase(name)) {
      Raise(msg::LoginInUse(name));
    }
  }
  instance.DropLogin(name);
  call.state.Persist();
  call.out.Message(msg::LoginDropped());
  return 0;
}

int32_t SpPassword(Call& call, const Arguments& args) {
  RefuseInTransaction(call, "sp_password");
  Instance& instance = call.state.instance;
  const std::string name = Text(args, "@loginame").value_or(call.session.login);
  const bool other = FoldCase(name) != FoldCase(call.session.login);
  const bool privileged = (CallerRoles(call) & (kSysadmin | kSecurityadmin)) != 0;
  if (other && !privileged) Raise(msg::NoPermission());
  Login* login = instance.EditLogin(name);
  if (!login) Raise(msg::LoginDoesNotExist(name));
  if (!privileged && !instance.PasswordMatches(*login, Text(args, "@old").value_or(""))) {
    Raise(msg::OldPasswordIncorrect());
  }
  instance.SetPassword(*login, Text(args, "@new").value_or(""));
  call.state.Persist();
  call.out.Message(msg::PasswordChanged());
  return 0;
}

int32_t ChangeRole(Call& call, const Arguments& args, bool add) {
  RefuseInTransaction(call, add ? "sp_addsrvrolemember" : "sp_dropsrvrolemember");
  Instance& instance = call.state.instance;
  const std::string name = Text(args, "@loginame").value_or("");
  const std::string role = Text(args, "@rolename").value_or("");
  const uint32_t bit = ServerRoleBit(role);
  if (bit == 0) Raise(msg::NotFixedServerRole(role));
  RequireRoles(call, kSysadmin | bit);
  Login* login = instance.EditLogin(name);
  if (!login) Raise(msg::LoginDoesNotExist(name));
  if (!add && bit == kSysadmin && FoldCase(login->name) == "sa") Raise(msg::CannotDropSa());
  if (add) {
    login->xstatus |= bit;
  } else {
    login->xstatus &= ~bit;
  }
  login->updated_unix = UnixNow();
  call.state.Persist();
  call.out.Message(add ? msg::AddedToRole(name, role) : msg::DroppedFromRole(name, role));
  return 0;
}

const std::map<std::string, Procedure>& Procedures() {
  static const std::map<std::string, Procedure> kProcedures = {
      {"sp_databases", {{}, SpDatabases}},
      {"sp_who", {{{"@loginame", false}}, SpWho}},
      {"sp_attach_db",
       {{{"@dbname", true},
         {"@filename1", true},
         {"@filename2", false},
         {"@filename3", false},
         {"@filename4", false},
         {"@filename5", false},
         {"@filename6", false},
         {"@filename7", false},
         {"@filename8", false},
         {"@filename9", false},
         {"@filename10", false},
         {"@filename11", false},
         {"@filename12", false},
         {"@filename13", false},
         {"@filename14", false},
         {"@filename15", false},
         {"@filename16", false}},
        SpAttachDb}},
      {"sp_detach_db",
       {{{"@dbname", true}, {"@skipchecks", false}, {"@keepfulltextindexfile", false}},
        SpDetachDb}},
      {"sp_addlogin",
       {{{"@loginame", true},
         {"@passwd", false},
         {"@defdb", false},
         {"@deflanguage", false},
         {"@sid", false},
         {"@encryptopt", false}},
        SpAddLogin}},
      {"sp_droplogin", {{{"@loginame", true}}, SpDropLogin}},
      {"sp_password", {{{"@old", false}, {"@new", true}, {"@loginame", false}}, SpPassword}},
      {"sp_addsrvrolemember",
       {{{"@loginame", true}, {"@rolename", true}},
        [](Call& c, const Arguments& a) { return ChangeRole(c, a, true); }}},
      {"sp_dropsrvrolemember",
       {{{"@loginame", true}, {"@rolename", true}},
        [](Call& c, const Arguments& a) { return ChangeRole(c, a, false); }}},
  };
  return kProcedures;
}

Arguments Bind(const std::string& procedure, const std::vector<Parameter>& parameters,
               const std::vector<ProcArgument>& given) {
  Arguments bound;
  size_t position = 0;
  bool named_seen = false;
  for (const auto& argument : given) {
    std::string name;
    if (argument.name.empty()) {
      if (named_seen) {
        Raise(Error(119,
                    "Must pass parameter number " + std::to_string(position + 1) +
                        " and subsequent parameters as '@name = value'. After the form '@name "
                        "= value' has been used, all subsequent parameters must be passed in "
                        "the form '@name = value'.",
                    15));
      }
      if (position >= parameters.size()) Raise(msg::TooManyArguments(procedure));
      name = parameters[position++].name;
    } else {
      named_seen = true;
      const auto it = std::find_if(parameters.begin(), parameters.end(), [&](const Parameter& p) {
        return FoldCase(p.name) == FoldCase(argument.name);
      });
      if (it == parameters.end()) Raise(msg::NotAParameter(argument.name, procedure));
      name = it->name;
    }
    if (argument.is_default) {
      bound.erase(name);
    } else {
      bound[name] = argument.value;
    }
  }
  for (const auto& parameter : parameters) {
    if (parameter.required && bound.find(parameter.name) == bound.end()) {
      Raise(msg::ExpectsParameter(procedure, parameter.name));
    }
  }
  return bound;
}

}  // namespace

uint32_t CallerRoles(const Call& call) {
  const Login* login = call.state.instance.FindLogin(call.session.login);
  return login ? login->xstatus : 0;
}

bool IsSystemProcedure(const std::string& folded_name) {
  return Procedures().count(folded_name) > 0;
}

std::string ProcedureNameForId(uint16_t id) {
  static const char* kNames[] = {"",
                                 "sp_cursor",
                                 "sp_cursoropen",
                                 "sp_cursorprepare",
                                 "sp_cursorexecute",
                                 "sp_cursorprepexec",
                                 "sp_cursorunprepare",
                                 "sp_cursorfetch",
                                 "sp_cursoroption",
                                 "sp_cursorclose",
                                 "sp_executesql",
                                 "sp_prepare",
                                 "sp_execute",
                                 "sp_prepexec",
                                 "sp_prepexecrpc",
                                 "sp_unprepare"};
  return id < std::size(kNames) ? kNames[id] : "";
}

std::string LastNamePart(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

int32_t RunProcedure(Call& call, const std::vector<ProcArgument>& arguments) {
  const auto it = Procedures().find(call.procedure);
  if (it == Procedures().end()) Raise(msg::ProcedureNotFound(call.procedure));
  const Arguments bound = Bind(call.procedure, it->second.parameters, arguments);
  return it->second.run(call, bound);
}

}  // namespace quorvel_testserver
