// The wire layer on its own: text conversions, packet framing, request decoding and token
// encoding, against byte strings written out by hand from the protocol.

#include <gtest/gtest.h>

#include <random>

#include "wire/packet.h"
#include "wire/requests.h"
#include "wire/text.h"
#include "wire/tokens.h"

namespace {

using namespace quorvel_testserver;
using namespace quorvel_testserver::wire;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string U16(uint16_t v) { return Bytes({v & 0xFF, v >> 8}); }
std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }
std::string Ucs2(const std::string& utf8) { return Utf8ToUtf16Le(utf8); }
const std::string kColl = Bytes({0x09, 0x04, 0xD0, 0x00, 0x34});

// ---------------------------------------------------------------- text

TEST(WireText, ConvertsBetweenUtf8AndUtf16IncludingSurrogates) {
  const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // shalom
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (const std::string& s : {std::string("plain"), hebrew, cyrillic, emoji}) {
    EXPECT_EQ(Utf16LeToUtf8(Utf8ToUtf16Le(s)), s);
  }
  EXPECT_EQ(Utf8ToUtf16Le(emoji), Bytes({0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(Utf16Length(emoji + "a"), 3u);
  // Broken input is replaced, never read past.
  EXPECT_EQ(Utf16LeToUtf8(Bytes({0x00, 0xD8, 'a', 0})),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(Utf8ToUtf16Le("\xE2\x82"), Bytes({0xFD, 0xFF, 0xFD, 0xFF}));
  EXPECT_EQ(Utf16LeToUtf8(Bytes({'a', 0, 'b'})), "a");
}

TEST(WireText, Windows1252CoversTheEuroAndReplacesWhatItLacks) {
  EXPECT_EQ(Cp1252ToUtf8(Bytes({0x80, 0xE9})), "\xE2\x82\xAC\xC3\xA9");
  EXPECT_EQ(Utf8ToCp1252("\xE2\x82\xAC\xC3\xA9"), Bytes({0x80, 0xE9}));
  EXPECT_EQ(Utf8ToCp1252("\xD7\xA9"), "?");
}

// ---------------------------------------------------------------- packets

struct Sent {
  std::vector<PacketHeader> headers;
  std::vector<std::string> bodies;
  std::string Joined() const {
    std::string s;
    for (const auto& b : bodies) s += b;
    return s;
  }
};

PacketWriter::SendFn Recorder(Sent* sent) {
  return [sent](std::string_view packet) {
    PacketHeader h;
    EXPECT_TRUE(ParseHeader(packet, &h));
    EXPECT_EQ(h.length, packet.size());
    sent->headers.push_back(h);
    sent->bodies.emplace_back(packet.substr(kHeaderSize));
    return true;
  };
}

TEST(WirePacket, ReplySplitsIntoPacketsOfTheNegotiatedSizeWithTheSpid) {
  Sent sent;
  PacketWriter w(Recorder(&sent), 512);
  w.set_spid(53);
  std::string tokens;
  for (int i = 0; i < 1500; ++i) tokens.push_back(static_cast<char>(i));
  w.buffer() = tokens;
  w.EndToken();
  ASSERT_TRUE(w.Flush());
  ASSERT_TRUE(w.Finish());
  ASSERT_EQ(sent.headers.size(), 3u);  // 504 + 504 + 492
  for (size_t i = 0; i < sent.headers.size(); ++i) {
    EXPECT_EQ(sent.headers[i].type, kPacketReply);
    EXPECT_EQ(sent.headers[i].spid, 53);
    EXPECT_EQ(sent.headers[i].status, i + 1 == sent.headers.size() ? 1 : 0);
    EXPECT_LE(sent.headers[i].length, 512);
  }
  EXPECT_EQ(sent.Joined(), tokens);

  // A reply of exactly one packet's room ends in that packet, not in an empty one after it.
  Sent exact;
  PacketWriter e(Recorder(&exact), 512);
  e.buffer() = std::string(504, 'x');
  e.Flush();
  e.Finish();
  ASSERT_EQ(exact.headers.size(), 1u);
  EXPECT_EQ(exact.headers[0].status, 1);
}

TEST(WirePacket, DiscardKeepsTheTailOfATokenThatWentOutPartly) {
  Sent sent;
  PacketWriter w(Recorder(&sent), 512);
  const std::string first(300, 'a');   // token 1
  const std::string second(400, 'b');  // token 2: cut by the first packet
  const std::string third(100, 'c');   // token 3: never sent
  w.buffer() += first;
  w.EndToken();
  w.buffer() += second;
  w.EndToken();
  w.Flush();
  w.buffer() += third;
  w.EndToken();
  w.Discard();
  w.buffer() += "D";
  w.Finish();
  // The client sees whole tokens only: 1, 2, then what came after the discard.
  EXPECT_EQ(sent.Joined(), first + second + "D");
}

TEST(WirePacket, HeaderAndAssemblerRefuseWhatNoClientMaySend) {
  PacketHeader h;
  EXPECT_FALSE(ParseHeader(Bytes({1, 1, 0, 4, 0, 0, 1, 0}), &h));        // shorter than a header
  EXPECT_FALSE(ParseHeader(Bytes({1, 1, 0xFF, 0xFF, 0, 0, 1, 0}), &h));  // past 32 KiB
  EXPECT_FALSE(ParseHeader(Bytes({1, 1, 0}), &h));
  ASSERT_TRUE(ParseHeader(Bytes({1, 0, 0x10, 0x00, 0, 0, 1, 0}), &h));
  EXPECT_EQ(h.length, 4096);

  std::string error;
  MessageAssembler a(100);
  PacketHeader part{1, 0, 68, 0, 1, 0};
  PacketHeader end{1, 1, 68, 0, 1, 0};
  EXPECT_EQ(a.Add(part, std::string(60, 'x'), &error), MessageAssembler::Result::kNeedMore);
  EXPECT_EQ(a.Add(end, std::string(60, 'x'), &error), MessageAssembler::Result::kError);
  EXPECT_EQ(a.Add(part, std::string(60, 'x'), &error), MessageAssembler::Result::kNeedMore);
  PacketHeader other{3, 1, 18, 0, 1, 0};
  EXPECT_EQ(a.Add(other, "0123456789", &error), MessageAssembler::Result::kError);
  EXPECT_EQ(a.Add(end, "abc", &error), MessageAssembler::Result::kComplete);
  EXPECT_EQ(a.TakePayload(), "abc");
}

// ---------------------------------------------------------------- LOGIN7

std::string BuildLogin7(uint32_t version, const std::vector<std::string>& strings,
                        size_t fixed_size = 86) {
  std::string fixed = U32(0) + U32(version) + U32(8192) + U32(7) + U32(99) + U32(0) +
                      Bytes({0xE0, 0x03, 0, 0}) + U32(0) + U32(0x409);
  std::string data;
  uint16_t offset = static_cast<uint16_t>(fixed_size);
  for (size_t i = 0; i < 9; ++i) {
    std::string s = i < strings.size() ? Ucs2(strings[i]) : std::string();
    if (i == 2) s = ObfuscatePassword(s);
    fixed += U16(offset) + U16(static_cast<uint16_t>(s.size() / 2));
    data += s;
    offset = static_cast<uint16_t>(offset + s.size());
  }
  fixed += std::string(6, '\0') + U16(offset) + U16(0) + U16(offset) + U16(0);
  if (fixed_size == 94) fixed += U16(offset) + U16(0) + U32(0);
  std::string payload = fixed + data;
  const std::string len = U32(static_cast<uint32_t>(payload.size()));
  payload.replace(0, 4, len);
  return payload;
}

TEST(WireLogin7, ReadsEveryStringAndTheClearPassword) {
  const std::vector<std::string> strings = {"WS01", "sa",   "p\xC3\xA4ss'w0rd", "app", "srv",
                                            "",     "ODBC", "us_english",       "pubs"};
  for (auto [version, fixed] : {std::pair{0x70000000u, size_t{86}},
                                {0x71000001u, size_t{86}},
                                {0x72090002u, size_t{94}},
                                {0x74000004u, size_t{94}}}) {
    Login7 login;
    std::string error;
    ASSERT_TRUE(ParseLogin7(BuildLogin7(version, strings, fixed), &login, &error)) << error;
    EXPECT_EQ(login.tds_version, version);
    EXPECT_EQ(login.packet_size, 8192u);
    EXPECT_EQ(login.host_name, "WS01");
    EXPECT_EQ(login.user_name, "sa");
    EXPECT_EQ(login.password, "p\xC3\xA4ss'w0rd");
    EXPECT_EQ(login.app_name, "app");
    EXPECT_EQ(login.library_name, "ODBC");
    EXPECT_EQ(login.language, "us_english");
    EXPECT_EQ(login.database, "pubs");
  }
}

TEST(WireLogin7, RefusesOffsetsAndLengthsPastThePacketAndEveryTruncation) {
  const std::string good =
      BuildLogin7(0x71000001, {"h", "sa", "pw", "app", "s", "", "lib", "", ""});
  std::string error;
  Login7 login;
  for (size_t pair = 0; pair < 9; ++pair) {
    std::string bad = good;
    bad.replace(36 + 4 * pair, 4, U16(0xFFF0) + U16(4));  // offset past the end
    EXPECT_FALSE(ParseLogin7(bad, &login, &error)) << pair;
    bad = good;
    bad.replace(36 + 4 * pair + 2, 2, U16(0x7FFF));  // character count past the end
    EXPECT_FALSE(ParseLogin7(bad, &login, &error)) << pair;
  }
  std::string long_length = good;
  long_length.replace(0, 4, U32(100000));
  EXPECT_FALSE(ParseLogin7(long_length, &login, &error));
  // A 7.2 login must carry its longer fixed part.
  EXPECT_FALSE(ParseLogin7(BuildLogin7(0x72090002, {}, 86).substr(0, 90), &login, &error));
  for (size_t n = 0; n < good.size(); ++n) {
    Login7 l;
    // Either refused or read within bounds; the strings at the end go first.
    if (ParseLogin7(good.substr(0, n), &l, &error)) ADD_FAILURE() << "accepted at " << n;
  }
}

// ---------------------------------------------------------------- batches and RPC

std::string AllHeaders() {
  // Transaction descriptor header as 7.2+ clients send it.
  return U32(22) + U32(18) + U16(2) + std::string(8, '\0') + U32(1);
}

TEST(WireBatch, SkipsAllHeadersOnlyWhenTheyArePresent) {
  std::string sql;
  std::string error;
  ASSERT_TRUE(DecodeSqlBatch(Ucs2("SELECT 1"), &sql, &error));
  EXPECT_EQ(sql, "SELECT 1");
  ASSERT_TRUE(DecodeSqlBatch(AllHeaders() + Ucs2("SELECT 2"), &sql, &error));
  EXPECT_EQ(sql, "SELECT 2");
  // Text that only looks like a length at first stays text.
  ASSERT_TRUE(DecodeSqlBatch(Ucs2("\x08\x01 x"), &sql, &error));
  EXPECT_EQ(sql, "\x08\x01 x");
}

std::string Param(const std::string& name, uint8_t status, const std::string& type_and_value) {
  std::string p = Bytes({static_cast<int>(Utf16Length(name))}) + Ucs2(name);
  p.push_back(static_cast<char>(status));
  return p + type_and_value;
}

std::string NText(const std::string& utf8) {
  const std::string u = Ucs2(utf8);
  return Bytes({0x63}) + U32(0x7FFFFFFF) + kColl + U32(static_cast<uint32_t>(u.size())) + u;
}

// sp_executesql as FreeTDS sends a statement with bound parameters, then a procedure by name.
std::string SampleRpc() {
  std::string r = U16(0xFFFF) + U16(10) + U16(0);
  r += Param("", 0, NText("SELECT * FROM t WHERE a = @P1 AND b = @P2"));
  r += Param("", 0, NText("@P1 VARCHAR(10), @P2 INT"));
  r += Param("@P1", 0,
             Bytes({0xA7}) + U16(8000) + kColl + U16(5) + Bytes({'O', '\'', 0x80, 'r', 0xE9}));
  r += Param("@P2", 0, Bytes({0x26, 4, 4}) + U32(static_cast<uint32_t>(-7)));
  r += Param("@P3", 1, Bytes({0x26, 4, 0}));                                // NULL, output
  r += Param("@P4", 0, Bytes({0xE7}) + U16(8000) + kColl + U16(0xFFFF));    // NULL nvarchar
  r += Param("@P5", 0, Bytes({0x68, 1, 1, 1}));                             // BIT
  r += Param("@P6", 0, Bytes({0x7F}) + U32(0) + U32(1));                    // INT8 2^32
  r += Param("@P7", 0, Bytes({0x6A, 17, 10, 2, 5, 1}) + U32(12345));        // 123.45
  r += Param("@P8", 0, Bytes({0x6D, 8, 8, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));  // 1.5
  r += Param("@P9", 0, Bytes({0x3D}) + U32(36524) + U32(300));              // 2000-01-01 +1s
  r += Param("@PA", 0, Bytes({0x23}) + U32(100) + kColl + U32(3) + "abc");  // TEXT
  const std::string hebrew = Ucs2("\xD7\xA9\xD7\x9C");
  r += Param("@PB", 0,
             Bytes({0xE7}) + U16(0xFFFF) + kColl +  // nvarchar(max)
                 U32(4) + U32(0) + U32(2) + hebrew.substr(0, 2) + U32(2) + hebrew.substr(2) +
                 U32(0));
  r += Param("@PC", 0, Bytes({0x3C}) + U32(0) + U32(25000));  // MONEY 2.5
  r.push_back(static_cast<char>(0x80));
  r += U16(7) + Ucs2("sp_who2") + U16(0);
  r += Param("", 0, Bytes({0xE7}) + U16(256) + kColl + U16(4) + Ucs2("sa"));
  return r;
}

TEST(WireRpc, DecodesParametersAsFreeTdsAndPytdsSendThem) {
  std::vector<RpcCall> calls;
  std::string error;
  ASSERT_TRUE(DecodeRpcRequest(SampleRpc(), &calls, &error)) << error;
  ASSERT_EQ(calls.size(), 2u);
  const RpcCall& e = calls[0];
  EXPECT_EQ(e.procedure, "");
  EXPECT_EQ(e.procedure_id, 10);
  ASSERT_EQ(e.parameters.size(), 14u);
  auto text = [&](int i) { return std::get<std::string>(e.parameters[i].value); };
  auto num = [&](int i) { return std::get<int64_t>(e.parameters[i].value); };
  EXPECT_EQ(text(0), "SELECT * FROM t WHERE a = @P1 AND b = @P2");
  EXPECT_TRUE(e.parameters[0].unicode);
  EXPECT_EQ(text(2), "O'\xE2\x82\xACr\xC3\xA9");
  EXPECT_FALSE(e.parameters[2].unicode);
  EXPECT_EQ(e.parameters[2].name, "@P1");
  EXPECT_EQ(num(3), -7);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(e.parameters[4].value));
  EXPECT_TRUE(e.parameters[4].output);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(e.parameters[5].value));
  EXPECT_EQ(num(6), 1);
  EXPECT_EQ(num(7), int64_t{1} << 32);
  EXPECT_EQ(text(8), "123.45");
  EXPECT_EQ(text(9), "1.5");
  const auto dt = std::get<DateTimeValue>(e.parameters[10].value);
  EXPECT_EQ(dt.days, 36524);
  EXPECT_EQ(dt.ticks, 300u);
  EXPECT_EQ(text(11), "abc");
  EXPECT_EQ(text(12), "\xD7\xA9\xD7\x9C");
  EXPECT_EQ(text(13), "2.5000");
  EXPECT_EQ(calls[1].procedure, "sp_who2");
  ASSERT_EQ(calls[1].parameters.size(), 1u);
  EXPECT_EQ(std::get<std::string>(calls[1].parameters[0].value), "sa");
}

TEST(WireRpc, ALongValueAndAllHeadersArriveWhole) {
  const std::string value(4000, 'q');
  std::string r = AllHeaders() + U16(11) + Ucs2("sp_addlogin") + U16(0);
  const std::string u = Ucs2(value);
  r += Param("@loginame", 0, Bytes({0xE7}) + U16(8000) + kColl + U16(8000) + u);
  std::vector<RpcCall> calls;
  std::string error;
  ASSERT_TRUE(DecodeRpcRequest(r, &calls, &error)) << error;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].procedure, "sp_addlogin");
  EXPECT_EQ(std::get<std::string>(calls[0].parameters[0].value), value);
}

// A 7.0 client sends sp_executesql by name and its text types without a collation.
TEST(WireRpc, DecodesTds70ParametersWithoutCollations) {
  std::string r = U16(13) + Ucs2("sp_executesql") + U16(0);
  r += Param("", 0, Bytes({0x63}) + U32(0x7FFFFFFF) + U32(16) + Ucs2("SELECT 1"));  // NTEXT
  r += Param("@P1", 0, Bytes({0xE7}) + U16(8) + U16(4) + Ucs2("sa"));               // NVARCHAR
  r += Param("@P2", 0, Bytes({0xA7}) + U16(10) + U16(2) + "ok");                    // VARCHAR
  r += Param("@P3", 0, Bytes({0x23}) + U32(100) + U32(3) + "abc");                  // TEXT
  std::vector<RpcCall> calls;
  std::string error;
  ASSERT_TRUE(DecodeRpcRequest(r, &calls, &error, TdsVersion::k70)) << error;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].procedure, "sp_executesql");
  ASSERT_EQ(calls[0].parameters.size(), 4u);
  const char* expected[] = {"SELECT 1", "sa", "ok", "abc"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::get<std::string>(calls[0].parameters[i].value), expected[i]) << i;
  }
  // Read as 7.1 the same bytes do not decode.
  EXPECT_FALSE(DecodeRpcRequest(r, &calls, &error, TdsVersion::k71));
}

TEST(WireRpc, TruncatedOrScrambledRequestsAreRefusedWithoutReadingPastThem) {
  const std::string good = SampleRpc();
  std::vector<RpcCall> calls;
  std::string error;
  // Every cut that ends inside a parameter is refused.
  int refused = 0;
  for (size_t n = 0; n < good.size(); ++n) {
    if (!DecodeRpcRequest(good.substr(0, n), &calls, &error)) ++refused;
  }
  EXPECT_GT(refused, static_cast<int>(good.size()) * 9 / 10);
  EXPECT_FALSE(DecodeRpcRequest(U16(0xFFFF) + U16(10) + U16(0) + Param("", 0, Bytes({0x62})),
                                &calls, &error));
  EXPECT_NE(error.find("0x62"), std::string::npos);
  // Random bytes flipped in place: decoding either fails or succeeds, within bounds.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string bad = good;
    for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    DecodeRpcRequest(bad, &calls, &error);
  }
}

// ---------------------------------------------------------------- tokens

TEST(WireTokens, BothSpeakTheLowerOfTheClientsVersionAndTheProducts) {
  const struct {
    uint32_t asked;
    const Product& product;
    TdsVersion spoken;
  } cases[] = {
      {0x70000000, kSqlServer2000, TdsVersion::k70}, {0x71000001, kSqlServer2000, TdsVersion::k71},
      {0x74000004, kSqlServer2000, TdsVersion::k71}, {0x70000000, kSqlServer70, TdsVersion::k70},
      {0x71000001, kSqlServer70, TdsVersion::k70},   {0x74000004, kSqlServer70, TdsVersion::k70},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpokenVersion(c.asked, c.product), c.spoken)
        << std::hex << c.asked << " to " << GenerationName(c.product.generation);
  }
}

TEST(WireTokens, LoginAckAndDoneAreLaidOutAsTds70And71ClientsReadThem) {
  const struct {
    const Product& product;
    TdsVersion version;
    std::string tds_bytes;
    std::string product_version;
  } cases[] = {
      {kSqlServer2000, TdsVersion::k71, Bytes({0x71, 0, 0, 1}), Bytes({8, 0, 0x07, 0xF7})},
      {kSqlServer2000, TdsVersion::k70, Bytes({0x07, 0, 0, 0}), Bytes({8, 0, 0x07, 0xF7})},
      {kSqlServer70, TdsVersion::k70, Bytes({0x07, 0, 0, 0}), Bytes({7, 0, 0x04, 0x27})},
  };
  const std::string name = Ucs2("Microsoft SQL Server");
  std::string out;
  for (const auto& c : cases) {
    out.clear();
    EncodeLoginAck(&out, c.product, c.version);
    EXPECT_EQ(out, Bytes({0xAD}) + U16(10 + 40) + Bytes({1}) + c.tds_bytes + Bytes({20}) + name +
                       c.product_version);
  }
  out.clear();
  EncodeDone(&out, DoneKind::kDoneProc, kDoneCount | kDoneMore, 0xE0, 3);
  EXPECT_EQ(out, Bytes({0xFE, 0x11, 0, 0xE0, 0, 3, 0, 0, 0}));
  out.clear();
  EncodeDone(&out, DoneKind::kDone, kDoneError, 0, 0, TdsVersion::k72);
  EXPECT_EQ(out.size(), 13u);
}

TEST(WireTokens, MessagesCarryTheirNumberClassAndServer) {
  MessageInfo m;
  m.number = 2812;
  m.state = 62;
  m.cls = 16;
  m.text = "Could not find stored procedure 'x'.";
  m.line = 1;
  std::string out;
  EncodeMessage(&out, m, "SRV");
  const std::string body = U32(2812) + Bytes({62, 16}) + U16(36) + Ucs2(m.text) + Bytes({3}) +
                           Ucs2("SRV") + Bytes({0}) + U16(1);
  EXPECT_EQ(out, Bytes({0xAA}) + U16(static_cast<uint16_t>(body.size())) + body);
  m.cls = 10;
  out.clear();
  EncodeMessage(&out, m, "");
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xAB);  // class 10 and below is INFO

  // A text past what the token's USHORT length can state is cut to fit, whole characters only.
  for (const TdsVersion version : {TdsVersion::k71, TdsVersion::k72}) {
    m.text = std::string(70000, 'x') + "\xF0\x9F\x98\x80";
    m.procedure = std::string(300, 'p');
    out.clear();
    EncodeMessage(&out, m, std::string(300, 's'), version);
    const size_t length = static_cast<uint8_t>(out[1]) | (static_cast<uint8_t>(out[2]) << 8);
    EXPECT_EQ(out.size(), 3 + length);
    EXPECT_GE(length, 65530u);
    const size_t text_units = static_cast<uint8_t>(out[9]) | (static_cast<uint8_t>(out[10]) << 8);
    EXPECT_EQ(static_cast<uint8_t>(out[11 + 2 * text_units]), 255);  // the server name, cut
  }
}

TEST(WireTokens, RowsPadFixedTextCutLongTextAndMarkNulls) {
  const std::vector<Column> cols = {
      {"status", ColumnType::kNChar, 4, true},  {"blk", ColumnType::kChar, 5, true},
      {"name", ColumnType::kNVarChar, 3, true}, {"spid", ColumnType::kSmallInt, 0, false},
      {"n", ColumnType::kIntN, 4, true},        {"d", ColumnType::kDateTimeN, 8, true},
      {"v", ColumnType::kVarChar, 10, true}};
  std::string meta;
  EncodeColMetadata(&meta, cols);
  EXPECT_EQ(meta.substr(0, 3), Bytes({0x81, 7, 0}));
  // First column: user type, nullable flag, NCHAR with its byte size and the collation.
  EXPECT_EQ(meta.substr(3, 2 + 2 + 1 + 2 + 5), U16(0) + U16(1) + Bytes({0xEF}) + U16(8) + kColl);
  // At 7.0 the same columns come without collations: each of the four text columns five bytes
  // shorter.
  std::string meta70;
  EncodeColMetadata(&meta70, cols, TdsVersion::k70);
  EXPECT_EQ(meta70.substr(3, 2 + 2 + 1 + 2 + 1 + 12),
            U16(0) + U16(1) + Bytes({0xEF}) + U16(8) + Bytes({6}) + Ucs2("status"));
  EXPECT_EQ(meta70.size(), meta.size() - 4 * 5);

  std::string row;
  EncodeRow(&row, cols,
            {std::string("ab"), std::string("0"), std::string("abcdef"), int64_t{51}, Value{},
             Value{}, std::string("\xE2\x82\xAC")});
  const std::string expected = Bytes({0xD1}) + U16(8) + Ucs2("ab  ") + U16(5) + "0    " + U16(6) +
                               Ucs2("abc") + U16(51) + Bytes({0}) + Bytes({0}) + U16(1) +
                               Bytes({0x80});
  EXPECT_EQ(row, expected);

  row.clear();
  EncodeRow(&row, cols, {Value{}, Value{}, Value{}, int64_t{1}, int64_t{-2}, DateTimeValue{1, 2}});
  EXPECT_EQ(row, Bytes({0xD1}) + U16(0xFFFF) + U16(0xFFFF) + U16(0xFFFF) + U16(1) + Bytes({4}) +
                     U32(static_cast<uint32_t>(-2)) + Bytes({8}) + U32(1) + U32(2) + U16(0xFFFF));
}

TEST(WireTokens, FixedAndSizedNumbersAndDatesTakeTheirWireWidths) {
  struct Case {
    Column column;
    Value value;
    std::string type_info;  // after the user type and flags
    std::string row_bytes;  // after the ROW token byte
  };
  const std::vector<Case> cases = {
      {{"i", ColumnType::kInt, 0, false}, int64_t{-2}, Bytes({0x38}), U32(0xFFFFFFFE)},
      {{"t", ColumnType::kIntN, 1, true}, int64_t{200}, Bytes({0x26, 1}), Bytes({1, 200})},
      {{"s", ColumnType::kIntN, 2, true}, int64_t{-1}, Bytes({0x26, 2}), Bytes({2, 0xFF, 0xFF})},
      {{"b", ColumnType::kIntN, 8, true},
       int64_t{1} << 40,
       Bytes({0x26, 8}),
       Bytes({8}) + U32(0) + U32(0x100)},
      {{"d", ColumnType::kDateTime, 0, false},
       DateTimeValue{36524, 300},
       Bytes({0x3D}),
       U32(36524) + U32(300)},
      {{"n", ColumnType::kIntN, 4, true},
       std::string("42"),
       Bytes({0x26, 4}),
       Bytes({4}) + U32(42)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column.name);
    std::string meta;
    EncodeColMetadata(&meta, {c.column});
    const std::string flags = U16(c.column.nullable ? 1 : 0);
    EXPECT_EQ(meta, Bytes({0x81, 1, 0}) + U16(0) + flags + c.type_info + Bytes({1}) +
                        Ucs2(c.column.name));
    std::string row;
    EncodeRow(&row, {c.column}, {c.value});
    EXPECT_EQ(row, Bytes({0xD1}) + c.row_bytes);
  }
}

TEST(WireTokens, EnvChangesAndPreloginReply) {
  std::string out;
  EncodeEnvChange(&out, kEnvDatabase, "pubs", "master");
  EXPECT_EQ(out, Bytes({0xE3}) + U16(1 + 1 + 8 + 1 + 12) + Bytes({1, 4}) + Ucs2("pubs") +
                     Bytes({6}) + Ucs2("master"));
  out.clear();
  EncodeCollationEnvChange(&out);
  EXPECT_EQ(out, Bytes({0xE3, 8, 0, 7, 5}) + kColl + Bytes({0}));
  out.clear();
  EncodeSortOrderEnvChanges(&out, TdsVersion::k71);
  EXPECT_EQ(out, Bytes({0xE3, 8, 0, 7, 5}) + kColl + Bytes({0}));
  // TDS 7.0: the Unicode locale id and the comparison style, each with an empty old value.
  out.clear();
  EncodeSortOrderEnvChanges(&out, TdsVersion::k70);
  EXPECT_EQ(out, Bytes({0xE3}) + U16(1 + 1 + 8 + 1) + Bytes({5, 4}) + Ucs2("1033") + Bytes({0}) +
                     Bytes({0xE3}) + U16(1 + 1 + 12 + 1) + Bytes({6, 6}) + Ucs2("196609") +
                     Bytes({0}));
  EXPECT_EQ(PreloginReply(kSqlServer2000),
            Bytes({0, 0, 0x15, 0, 6, 1,    0, 0x1B, 0, 1,    2, 0, 0x1C, 0, 1,
                   3, 0, 0x1D, 0, 0, 0xFF, 8, 0,    7, 0xF7, 0, 0, 2,    0}));
  std::string error;
  EXPECT_TRUE(ValidatePrelogin(PreloginReply(kSqlServer2000), &error));
  EXPECT_FALSE(ValidatePrelogin(Bytes({0, 0, 0x15, 0, 6}), &error));           // no terminator
  EXPECT_FALSE(ValidatePrelogin(Bytes({0, 0x7F, 0x00, 0, 6, 0xFF}), &error));  // past the end
}

}  // namespace
