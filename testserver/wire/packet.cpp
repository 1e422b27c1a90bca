#include "wire/packet.h"

#include <algorithm>

#include "wire/bytes.h"

namespace quorvel_testserver::wire {

bool ParseHeader(std::string_view bytes, PacketHeader* header) {
  if (bytes.size() < kHeaderSize) return false;
  ByteReader r(bytes);
  header->type = r.U8();
  header->status = r.U8();
  header->length = r.U16Be();
  header->spid = r.U16Be();
  header->packet_id = r.U8();
  header->window = r.U8();
  return header->length >= kHeaderSize && header->length <= kMaxPacketSize;
}

std::string EncodeHeader(const PacketHeader& header) {
  std::string out;
  ByteWriter w(&out);
  w.U8(header.type);
  w.U8(header.status);
  w.U16Be(header.length);
  w.U16Be(header.spid);
  w.U8(header.packet_id);
  w.U8(header.window);
  return out;
}

MessageAssembler::Result MessageAssembler::Add(const PacketHeader& header, std::string_view body,
                                               std::string* error) {
  if (!started_) {
    started_ = true;
    type_ = header.type;
    payload_.clear();
  } else if (header.type != type_) {
    *error = "packet type changed inside a message";
    started_ = false;
    return Result::kError;
  }
  if (payload_.size() + body.size() > max_bytes_) {
    *error = "request message larger than " + std::to_string(max_bytes_) + " bytes";
    started_ = false;
    payload_.clear();
    return Result::kError;
  }
  payload_.append(body);
  if (header.status & kStatusEndOfMessage) {
    started_ = false;
    return Result::kComplete;
  }
  return Result::kNeedMore;
}

std::string MessageAssembler::TakePayload() {
  std::string out;
  out.swap(payload_);
  return out;
}

void PacketWriter::set_packet_size(size_t size) {
  packet_size_ = std::clamp(size, kMinPacketSize, kMaxPacketSize);
}

bool PacketWriter::SendPacket(std::string_view payload, bool last) {
  if (broken_) return false;
  PacketHeader h;
  h.type = kPacketReply;
  h.status = last ? kStatusEndOfMessage : 0;
  h.length = static_cast<uint16_t>(payload.size() + kHeaderSize);
  h.spid = spid_;
  h.packet_id = packet_id_++;
  std::string packet = EncodeHeader(h);
  packet.append(payload);
  if (!send_(packet)) broken_ = true;
  return !broken_;
}

bool PacketWriter::Flush() {
  const size_t room = packet_size_ - kHeaderSize;
  // Keep at least one byte back so that Finish always has something to end the message with.
  size_t sent = 0;
  while (buffer_.size() - sent > room) {
    if (!SendPacket(std::string_view(buffer_).substr(sent, room), false)) break;
    sent += room;
  }
  if (sent > 0) {
    std::vector<size_t> rest;
    for (size_t b : boundaries_) {
      if (b >= sent) rest.push_back(b - sent);
    }
    keep_ = rest.empty() ? buffer_.size() - sent : rest.front();
    boundaries_ = std::move(rest);
    buffer_.erase(0, sent);
  }
  return !broken_;
}

void PacketWriter::Discard() {
  buffer_.resize(std::min(keep_, buffer_.size()));
  boundaries_.clear();
  if (!buffer_.empty()) boundaries_.push_back(buffer_.size());
}

bool PacketWriter::Finish() {
  Flush();
  const bool ok = SendPacket(buffer_, true);
  buffer_.clear();
  boundaries_.clear();
  keep_ = 0;
  return ok;
}

}  // namespace quorvel_testserver::wire
