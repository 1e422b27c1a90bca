#include "statements/faults.h"

#include <chrono>
#include <thread>

#include "instance/model.h"
#include "statements/messages.h"

namespace quorvel_testserver {

void FaultTable::Add(const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void FaultTable::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<Fault> FaultTable::Take(const std::string& keyword, bool is_exec) {
  // A procedure's name comes as the batch spelt it.
  const std::string folded = FoldCase(keyword);
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const std::string pattern = FoldCase(it->pattern);
    if (pattern == folded || (is_exec && (pattern == "exec" || pattern == "execute"))) {
      Fault fault = *it;
      if (fault.once) faults_.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

FaultStep ApplyFault(const std::optional<Fault>& fault, OutputSink& out, FaultEffects* effects,
                     const std::function<void()>& before_output) {
  if (!fault) return FaultStep::kRun;
  switch (fault->action) {
    case FaultAction::kDropConnection:
      out.DropConnection();
      return FaultStep::kStop;
    case FaultAction::kDelay: {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delay_ms);
      while (std::chrono::steady_clock::now() < until && !out.Cancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return out.Cancelled() ? FaultStep::kStop : FaultStep::kRun;
    }
    case FaultAction::kFail:
      before_output();
      out.Message(Error(fault->error_number, fault->error_text, fault->error_class));
      for (const auto& [number, text] : fault->extra_errors) out.Message(Error(number, text));
      return FaultStep::kFailed;
    case FaultAction::kReportCount:
      effects->forced_count = fault->row_count;
      return FaultStep::kRun;
    case FaultAction::kEmptyResult:
      effects->empty_result = true;
      return FaultStep::kRun;
  }
  return FaultStep::kRun;
}

}  // namespace quorvel_testserver
