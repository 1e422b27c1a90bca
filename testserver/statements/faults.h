#pragma once

// The faults tests inject (library API only) and how one applies to the statement it matches.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvel_testserver/server.h"
#include "statements/engine.h"

namespace quorvel_testserver {

// Its own lock, so every statement's short visit never waits for the readers of the model.
class FaultTable {
 public:
  void Add(const Fault& fault);
  void Clear();
  // The first fault whose pattern is the statement's keyword or procedure (letter case ignored;
  // an EXEC in a batch also matches "exec" and "execute"), taken off the table when it applies
  // once.
  std::optional<Fault> Take(const std::string& keyword, bool is_exec);

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
};

// What a fault leaves for the statement when it runs after all.
struct FaultEffects {
  std::optional<int32_t> forced_count;  // reported in the statement's last DONE
  bool empty_result = false;            // its result sets without their rows
};

enum class FaultStep {
  kRun,     // go on (after a delay, or with effects)
  kStop,    // the answer ends here: dropped, or cancelled during the delay
  kFailed,  // the fault's errors are sent; only the closing tokens remain
};

// Applies a fault before its statement. `before_output` runs before anything is sent.
FaultStep ApplyFault(const std::optional<Fault>& fault, OutputSink& out, FaultEffects* effects,
                     const std::function<void()>& before_output);

}  // namespace quorvel_testserver
