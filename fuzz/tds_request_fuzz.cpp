// The test server's request decoders on any bytes: PRELOGIN, LOGIN7, SQL batch, RPC, packet
// framing and the text conversions under them. The first byte picks the decoder. Beyond "no
// read past the data" (the sanitizers' part), decoded names and text must be valid UTF-8, and a
// LOGIN7 written by the tests' own client must read back as it was written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "testserver/tds_test_support.h"
#include "wire/packet.h"
#include "wire/requests.h"
#include "wire/text.h"

namespace {

namespace wire = quorvel_testserver::wire;

// Decoded text is UTF-8 already, so converting it to UTF-16 and back changes nothing.
void CheckDecodedText(const std::string& text, const char* what) {
  const std::string again = wire::Utf16LeToUtf8(wire::Utf8ToUtf16Le(text));
  FUZZ_CHECK(again == text, "%s is no valid UTF-8 (%zu bytes, %zu after a round trip)", what,
             text.size(), again.size());
  FUZZ_CHECK(wire::Utf16Length(text) * 2 == wire::Utf8ToUtf16Le(text).size(),
             "%s: UTF-16 length disagrees with the conversion", what);
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  for (char c : latin1) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Three fields of a login, split at the first two NUL bytes.
std::vector<std::string> Fields(std::string_view data) {
  std::vector<std::string> fields(3);
  size_t field = 0;
  for (char c : data) {
    if (c == '\0' && field < 2) {
      ++field;
    } else {
      fields[field].push_back(c);
    }
  }
  return fields;
}

void Framing(std::string_view stream) {
  wire::MessageAssembler assembler(64 * 1024);
  std::string error;
  while (stream.size() >= wire::kHeaderSize) {
    wire::PacketHeader header;
    if (!wire::ParseHeader(stream, &header)) return;
    FUZZ_CHECK(header.length >= wire::kHeaderSize && header.length <= wire::kMaxPacketSize,
               "accepted packet length %u", header.length);
    if (header.length > stream.size()) return;
    const std::string_view body =
        stream.substr(wire::kHeaderSize, header.length - wire::kHeaderSize);
    if (assembler.Add(header, body, &error) == wire::MessageAssembler::Result::kComplete) {
      FUZZ_CHECK(assembler.TakePayload().size() <= 64 * 1024, "message past its bound");
    }
    stream.remove_prefix(header.length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  switch (data[0] % 7) {
    case 0:
      wire::ValidatePrelogin(payload, &error);
      break;
    case 1: {
      wire::Login7 login;
      if (wire::ParseLogin7(payload, &login, &error)) {
        for (const std::string* text :
             {&login.host_name, &login.user_name, &login.password, &login.app_name,
              &login.server_name, &login.library_name, &login.language, &login.database}) {
          CheckDecodedText(*text, "a LOGIN7 string");
        }
      }
      break;
    }
    case 2: {
      std::string sql;
      if (wire::DecodeSqlBatch(payload, &sql, &error)) CheckDecodedText(sql, "the batch text");
      break;
    }
    case 3: {
      std::vector<quorvel_testserver::RpcCall> calls;
      if (wire::DecodeRpcRequest(payload, &calls, &error)) {
        for (const auto& call : calls) {
          CheckDecodedText(call.procedure, "an RPC procedure name");
          for (const auto& parameter : call.parameters) {
            // Values are not checked: a binary parameter's value holds its bytes as they came.
            CheckDecodedText(parameter.name, "an RPC parameter name");
          }
        }
      }
      break;
    }
    case 4:
      Framing(payload);
      break;
    case 5: {
      // The tests' client writes Latin-1 characters as UCS-2; the server reads them back.
      if (payload.size() > 20000) break;  // the writer's offsets are 16 bits
      const std::vector<std::string> fields = Fields(payload);
      wire::Login7 login;
      const std::string written = qts_test::Login7Payload(fields[0], fields[1], fields[2]);
      FUZZ_CHECK(wire::ParseLogin7(written, &login, &error), "a written LOGIN7 is refused: %s",
                 error.c_str());
      FUZZ_CHECK(login.user_name == Latin1ToUtf8(fields[0]) &&
                     login.password == Latin1ToUtf8(fields[1]) &&
                     login.database == Latin1ToUtf8(fields[2]),
                 "a LOGIN7 does not read back as written");
      break;
    }
    case 6: {
      const std::string once = wire::Utf16LeToUtf8(wire::Utf8ToUtf16Le(payload));
      CheckDecodedText(once, "converted text");
      CheckDecodedText(wire::Utf16LeToUtf8(payload), "text from UTF-16");
      CheckDecodedText(wire::Cp1252ToUtf8(payload), "text from Windows-1252");
      break;
    }
  }
  return 0;
}
