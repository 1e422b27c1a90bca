#pragma once

// What a TDS 7.1 client can read: the server's side of one connection checked packet by packet
// and token by token, independently of the server's own encoder. Every packet is a reply packet
// with a true length, no larger than the packet size in force and full unless it ends its
// message; every message after the PRELOGIN reply is a token stream whose tokens' lengths match
// their content, and which ends with a DONE or DONEPROC without the "more" bit (only an
// attention acknowledgement may follow it).

#include <string>
#include <string_view>

namespace quorvel_fuzz {

struct StreamCheck {
  std::string fault;  // empty when the stream is well-formed
  int messages = 0;
  bool logged_in = false;
};

// `ended_early`: the connection may stop inside a message (the server dropped it on purpose).
StreamCheck CheckServerStream(std::string_view bytes, bool ended_early = false);

}  // namespace quorvel_fuzz
