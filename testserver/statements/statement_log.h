#pragma once

// The statement log tests read and --verbose prints, and the masking that keeps every password
// out of it.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vocabulary/values.h"

namespace quorvel_testserver {

// Bounded, so a flood of large requests cannot exhaust memory. Its own lock, like the faults'.
class StatementLog {
 public:
  explicit StatementLog(bool verbose) : verbose_(verbose) {}

  // Keeps an entry and prints it when verbose. The entry must already have its passwords masked.
  void Add(int spid, std::string entry);
  std::vector<std::string> Entries() const;
  void Clear();

 private:
  const bool verbose_;
  mutable std::mutex mutex_;
  std::deque<std::string> entries_;
};

// A batch as the log keeps it: every literal that reaches a password parameter masked, however
// the batch spells the call and whether or not it parses.
std::string MaskedBatch(const std::string& sql);
// "RPC name(@p1=value, ...)", its passwords masked.
std::string MaskedRpc(const RpcCall& call);

}  // namespace quorvel_testserver
