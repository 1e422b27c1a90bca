#pragma once

// TDS packets: the 8-byte header, reassembly of a request message from its packets and the
// splitting of a reply message into packets of the negotiated size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_testserver::wire {

enum PacketType : uint8_t {
  kPacketSqlBatch = 0x01,
  kPacketRpc = 0x03,
  kPacketReply = 0x04,
  kPacketAttention = 0x06,
  kPacketBulkLoad = 0x07,
  kPacketLogin7 = 0x10,
  kPacketSspi = 0x11,
  kPacketPrelogin = 0x12,
};

inline constexpr size_t kHeaderSize = 8;
inline constexpr uint8_t kStatusEndOfMessage = 0x01;
// No packet in either direction is larger than this, whatever a client asks for.
inline constexpr size_t kMaxPacketSize = 32768;
inline constexpr size_t kMinPacketSize = 512;
inline constexpr size_t kDefaultPacketSize = 4096;

struct PacketHeader {
  uint8_t type = 0;
  uint8_t status = 0;
  uint16_t length = 0;  // including the header
  uint16_t spid = 0;
  uint8_t packet_id = 0;
  uint8_t window = 0;
};

// Reads the 8 header bytes; false when the length cannot be that of a packet we accept.
bool ParseHeader(std::string_view bytes, PacketHeader* header);
std::string EncodeHeader(const PacketHeader& header);

// Collects the packets of one request message. Packet ids are not checked: clients do not count.
class MessageAssembler {
 public:
  enum class Result { kNeedMore, kComplete, kError };

  explicit MessageAssembler(size_t max_message_bytes) : max_bytes_(max_message_bytes) {}

  // body is the packet without its header. On kError *error says why.
  Result Add(const PacketHeader& header, std::string_view body, std::string* error);
  uint8_t type() const { return type_; }
  // The whole payload once Add returned kComplete; the assembler then starts afresh.
  std::string TakePayload();
  // Forgets a message in progress (the client gave it up with ATTENTION).
  void Reset() {
    started_ = false;
    payload_.clear();
  }

 private:
  size_t max_bytes_;
  bool started_ = false;
  uint8_t type_ = 0;
  std::string payload_;
};

// Splits a reply into packets as it grows: full packets go out at once (without the end bit),
// the rest on Finish. A send function that returns false marks the writer broken.
class PacketWriter {
 public:
  using SendFn = std::function<bool(std::string_view)>;

  PacketWriter(SendFn send, size_t packet_size) : send_(std::move(send)) {
    set_packet_size(packet_size);
  }

  void set_packet_size(size_t size);
  size_t packet_size() const { return packet_size_; }
  void set_spid(uint16_t spid) { spid_ = spid; }

  // Token bytes are appended here; call Flush() now and then to send full packets.
  std::string& buffer() { return buffer_; }
  bool Flush();
  // Sends what is buffered with the end-of-message bit (an empty message is one header).
  bool Finish();
  // Marks the end of a token: Discard never cuts a token that has been partly sent.
  void EndToken() { boundaries_.push_back(buffer_.size()); }
  // Drops what has not been sent yet, except the rest of a token whose start went out already.
  void Discard();
  bool broken() const { return broken_; }

 private:
  bool SendPacket(std::string_view payload, bool last);

  SendFn send_;
  size_t packet_size_ = kDefaultPacketSize;
  uint16_t spid_ = 0;
  uint8_t packet_id_ = 1;
  std::string buffer_;
  std::vector<size_t> boundaries_;  // token ends inside buffer_
  size_t keep_ = 0;                 // bytes at the front of buffer_ that end a sent token
  bool broken_ = false;
};

}  // namespace quorvel_testserver::wire
