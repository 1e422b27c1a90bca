#pragma once

// Drives the statements layer directly: an Engine over a fresh data dir, a logged-in session and
// a recording sink, no network.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "instance/files.h"
#include "statements/engine.h"
#include "statements/recording_sink.h"

namespace quorvel_testserver {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTemporaryDirectory("quorvel-engine-test");
    ASSERT_FALSE(dir_.empty());
    engine_ = MakeEngine();
    session_ = OpenAs("sa", "secret");
  }

  void TearDown() override {
    engine_.reset();
    RemoveTree(dir_);
  }

  std::unique_ptr<Engine> MakeEngine(Generation generation = Generation::k2000) {
    EngineOptions options;
    options.generation = generation;
    options.data_dir = dir_;
    options.server_name = "QVHOST";
    options.sa_password = "secret";
    options.sample_name = "Harvix";
    auto engine = std::make_unique<Engine>(options);
    std::string error;
    EXPECT_TRUE(engine->Initialize(&error)) << error;
    return engine;
  }

  // The same data dir served again as the given generation, with a fresh sa session.
  void Become(Generation generation) {
    engine_.reset();
    engine_ = MakeEngine(generation);
    session_ = OpenAs("sa", "secret");
  }

  SessionContext OpenAs(const std::string& login, const std::string& password,
                        Engine* engine = nullptr) {
    Engine& e = engine ? *engine : *engine_;
    const LoginOutcome outcome = e.Authenticate(login, password, "");
    EXPECT_TRUE(outcome.ok) << login;
    SessionContext session;
    session.login = login;
    session.host = "WS-TEST";
    session.program = "engine test";
    session.database = outcome.database;
    session.spid = e.OpenSession(session);
    return session;
  }

  RecordingSink Run(const std::string& sql, SessionContext* session = nullptr) {
    RecordingSink sink;
    engine_->ExecuteBatch(session ? *session : session_, sql, sink);
    return sink;
  }

  RecordingSink Rpc(const std::string& procedure, std::vector<RpcParameter> parameters,
                    SessionContext* session = nullptr) {
    RecordingSink sink;
    RpcCall call;
    call.procedure = procedure;
    call.parameters = std::move(parameters);
    engine_->ExecuteRpc(session ? *session : session_, call, true, sink);
    return sink;
  }

  static std::vector<int32_t> Numbers(const RecordingSink& sink) {
    std::vector<int32_t> numbers;
    for (const auto& m : sink.Messages()) numbers.push_back(m.number);
    return numbers;
  }

  static std::string Text(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    return "<null>";
  }

  static std::string Path(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
  }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
  SessionContext session_;
};

}  // namespace quorvel_testserver
