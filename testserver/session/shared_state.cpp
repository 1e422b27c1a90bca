#include "session/shared_state.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quorvel_testserver {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool MentionsPassword(const std::string& text) {
  const std::string l = Lower(text);
  return l.find("sp_addlogin") != std::string::npos || l.find("sp_password") != std::string::npos ||
         l.find("passw") != std::string::npos;
}

std::string ValueForLog(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return "N'" + *s + "'";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (std::holds_alternative<DateTimeValue>(v)) return "{datetime}";
  return "NULL";
}

// Long statements are cut in the log; a line per statement is what it is for.
std::string Shorten(std::string text) {
  constexpr size_t kMaxLogged = 2000;
  if (text.size() > kMaxLogged) {
    text.resize(kMaxLogged);
    text += "... (" + std::to_string(text.size()) + " bytes shown)";
  }
  return text;
}

}  // namespace

void SessionShared::Log(const std::string& line) {
  static std::mutex log_mu;
  std::lock_guard lock(log_mu);
  std::fprintf(stderr, "quorvel-testserver: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string DefaultServerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "LOCALHOST";
  std::string name(buf);
  name = name.substr(0, name.find('.'));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::string RedactForLog(const std::string& statement) {
  if (!MentionsPassword(statement)) return Shorten(statement);
  std::string out;
  bool in_literal = false;
  for (size_t i = 0; i < statement.size(); ++i) {
    const char c = statement[i];
    if (!in_literal) {
      out.push_back(c);
      if (c == '\'') {
        in_literal = true;
        out += "***";
      }
    } else if (c == '\'') {
      if (i + 1 < statement.size() && statement[i + 1] == '\'') {
        ++i;  // doubled quote inside the literal
      } else {
        in_literal = false;
        out.push_back(c);
      }
    }
  }
  return Shorten(out);
}

std::string DescribeRpcForLog(const RpcCall& call) {
  std::string text =
      "RPC " + (call.procedure.empty() ? "#" + std::to_string(call.procedure_id) : call.procedure);
  // A password may sit in any parameter once the procedure or its statement text is about one.
  bool secret = MentionsPassword(call.procedure);
  for (const RpcParameter& p : call.parameters) {
    secret = secret || MentionsPassword(p.name) ||
             (std::holds_alternative<std::string>(p.value) &&
              MentionsPassword(std::get<std::string>(p.value)));
  }
  text += "(";
  for (size_t i = 0; i < call.parameters.size(); ++i) {
    const RpcParameter& p = call.parameters[i];
    if (i) text += ", ";
    if (!p.name.empty()) text += p.name + "=";
    text += secret ? "***" : ValueForLog(p.value);
  }
  return Shorten(text + ")");
}

}  // namespace quorvel_testserver
