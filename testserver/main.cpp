// quorvel-testserver: serves one SQL Server 2000 instance over TDS 7.1 (or, with --generation
// 7.0, a SQL Server 7.0 instance over TDS 7.0) until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "quorvel_testserver/server.h"

namespace {

void Usage() {
  std::fprintf(
      stderr,
      "usage: quorvel-testserver [--listen ADDR:PORT] [--port PORT] [--data-dir DIR]\n"
      "                          [--server-name NAME] [--sa-password-file FILE]\n"
      "                          [--sample NAME] [--max-connections N]\n"
      "                          [--generation 2000|7.0] [--verbose]\n"
      "  --data-dir \"\" keeps everything in memory.\n"
      "  --generation 7.0 behaves as SQL Server 7.0 (TDS 7.0, no PRELOGIN); default 2000.\n");
}

std::string DefaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/quorvel-testserver";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.local/share/quorvel-testserver";
  }
  return "quorvel-testserver-data";
}

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(text);
  return *port <= 65535;
}

// "HOST:PORT", "[v6]:PORT" or ":PORT".
bool ParseListen(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || !ParsePort(text.substr(colon + 1), port)) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h.empty() ? "127.0.0.1" : h;
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string* password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, *password);
  while (!password->empty() && (password->back() == '\r' || password->back() == '\n')) {
    password->pop_back();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel_testserver::ServerOptions options;
  options.data_dir = DefaultDataDir();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg == "--listen" && value(&v)) {
      if (!ParseListen(v, &options.listen_host, &options.port)) {
        std::fprintf(stderr, "quorvel-testserver: bad --listen '%s' (want ADDR:PORT)\n", v.c_str());
        return 2;
      }
    } else if (arg == "--port" && value(&v)) {
      if (!ParsePort(v, &options.port)) {
        std::fprintf(stderr, "quorvel-testserver: bad --port '%s'\n", v.c_str());
        return 2;
      }
    } else if (arg == "--data-dir" && value(&v)) {
      options.data_dir = v;
    } else if (arg == "--server-name" && value(&v)) {
      options.server_name = v;
    } else if (arg == "--generation" && value(&v)) {
      const auto generation = quorvel_testserver::ParseGeneration(v);
      if (!generation) {
        std::fprintf(stderr, "quorvel-testserver: bad --generation '%s' (want 2000 or 7.0)\n",
                     v.c_str());
        return 2;
      }
      options.generation = *generation;
    } else if (arg == "--sample" && value(&v)) {
      options.sample_name = v;
    } else if (arg == "--max-connections" && value(&v)) {
      options.max_connections = std::atoi(v.c_str());
      if (options.max_connections <= 0) {
        std::fprintf(stderr, "quorvel-testserver: bad --max-connections '%s'\n", v.c_str());
        return 2;
      }
    } else if (arg == "--sa-password-file" && value(&v)) {
      if (!ReadPasswordFile(v, &options.sa_password)) {
        std::fprintf(stderr, "quorvel-testserver: cannot read the sa password file '%s'\n",
                     v.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "quorvel-testserver: unknown or incomplete argument '%s'\n",
                   arg.c_str());
      Usage();
      return 2;
    }
  }
  if (options.sa_password.empty()) {
    std::fprintf(stderr,
                 "quorvel-testserver: warning: sa has an empty password "
                 "(give one with --sa-password-file)\n");
  }

  // Every thread inherits the blocked signals; only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  quorvel_testserver::Server server(options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "quorvel-testserver: %s\n", error.c_str());
    return 1;
  }
  const bool v6 = options.listen_host.find(':') != std::string::npos;
  std::printf("listening on %s%s%s:%u\n", v6 ? "[" : "", options.listen_host.c_str(), v6 ? "]" : "",
              server.port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "quorvel-testserver: stopping (signal %d)\n", sig);
  server.Stop();
  return 0;
}
