// Key texts and curve points, against libsodium as an independent reference
// where it is one: its base64 decoder for ASCII texts, and its point
// decoding (reached through crypto_core_ed25519_add, which decodes both
// operands and judges nothing else).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <sodium.h>

#include "evidence/edwards_point.h"
#include "evidence/keys.h"
#include "lib/error.h"

namespace {

bool sodium_accepts(const std::string& text) {
  std::vector<unsigned char> out(text.size() + 1);
  std::size_t n = 0;
  return sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                           sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0;
}

TEST(KeyText, RuleAgreesWithLibsodiumOnAsciiTexts) {
  ASSERT_GE(sodium_init(), 0);
  const std::string pool = "AQgw_-09zZ=+/ \n.";  // symbols with and without unused bits, and strangers
  std::mt19937_64 rng(11);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 14, 'A');
    for (char& c : text) c = pool[rng() % pool.size()];
    const bool rule = !cw::base64_key_text_fault(text).has_value();
    ASSERT_EQ(rule, sodium_accepts(text)) << '"' << text << '"';
    if (!rule) continue;
    ++accepted;
    // An accepted text is the one text of its bytes.
    std::vector<std::uint8_t> bytes;
    ASSERT_FALSE(cw::base64_decode_to_vec(text, bytes).has_value());
    EXPECT_EQ(cw::base64_encode(bytes.data(), bytes.size()), text);
  }
  EXPECT_GT(accepted, 500);
}

// libsodium's decoder reads signed chars and takes these bytes as symbols;
// the rule refuses them before it decodes.
TEST(KeyText, BytesAbove0x7FAreRefused) {
  for (int b = 0x80; b < 0x100; ++b) {
    const std::string text = std::string("A") + static_cast<char>(b) + "AA";
    std::vector<std::uint8_t> bytes;
    const auto fault = cw::base64_decode_to_vec(text, bytes);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, cw::Base64Failure::Kind::InvalidSymbol);
    EXPECT_EQ(fault->symbol, b);
    EXPECT_EQ(fault->offset, 1u);
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(KeyText, FirstBrokenRuleWins) {
  struct Case {
    const char* text;
    cw::Base64Failure::Kind kind;
    int symbol;
    int offset;
  };
  using K = cw::Base64Failure::Kind;
  const Case cases[] = {
      {"AAAA+", K::InvalidSymbol, '+', 4},  // the last of 4n+1 is named first
      {"+AAAA", K::InvalidSymbol, '+', 0},    {"AAAAA", K::InvalidLength, 0, 0},
      {"AAAA=", K::InvalidSymbol, '=', 4},    {"AA==", K::InvalidPadding, 0, 0},
      {"AAA=", K::InvalidPadding, 0, 0},      {"A===", K::InvalidSymbol, '=', 1},
      {"AA=A", K::InvalidSymbol, '=', 2},     {"AAA==", K::InvalidSymbol, '=', 3},
      {"AB", K::InvalidLastSymbol, 'B', 1},   {"AAB", K::InvalidLastSymbol, 'B', 2},
      {"AA\nAAA", K::InvalidSymbol, '\n', 2},
  };
  for (const Case& c : cases) {
    const auto fault = cw::base64_key_text_fault(c.text);
    ASSERT_TRUE(fault.has_value()) << c.text;
    EXPECT_EQ(fault->kind, c.kind) << c.text;
    if (c.kind == K::InvalidLength) {
      EXPECT_EQ(fault->length, 5u);
    }
    if (c.kind == K::InvalidSymbol || c.kind == K::InvalidLastSymbol) {
      EXPECT_EQ(fault->symbol, c.symbol) << c.text;
      EXPECT_EQ(fault->offset, static_cast<std::uint64_t>(c.offset)) << c.text;
    }
  }
  EXPECT_FALSE(cw::base64_key_text_fault("").has_value());
  EXPECT_FALSE(cw::base64_key_text_fault("AQ").has_value());
}

TEST(KeyText, SecretMessagesQuoteNothing) {
  for (const char* text : {"AAAA+AAA", "AB"}) {
    try {
      (void)cw::decode_signing_key(text);
      FAIL();
    } catch (const cw::EngineError& e) {
      EXPECT_EQ(e.display().find_first_of("0123456789"), std::string::npos) << e.display();
    }
  }
}

bool sodium_decodes(const std::uint8_t p[32]) {
  // The base point, which always decodes.
  static const std::uint8_t kBase[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  std::uint8_t sum[32];
  return crypto_core_ed25519_add(sum, p, kBase) == 0;
}

// x = 0 (y = 1 or y = -1, or y = p + 1 unreduced) with the sign bit set:
// libsodium's decoding takes it as x = 0, RFC 8032 refuses it.
bool x_zero_negative(const std::uint8_t p[32]) {
  if ((p[31] & 0x80) == 0) return false;
  bool zeros = (p[31] & 0x7f) == 0, ones = (p[31] & 0x7f) == 0x7f;
  for (int i = 1; i < 31; ++i) {
    zeros = zeros && p[i] == 0;
    ones = ones && p[i] == 0xff;
  }
  return (zeros && p[0] == 1) || (ones && (p[0] == 0xec || p[0] == 0xee));
}

TEST(EdwardsPoint, DecodingAgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(5);
  int decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::uint8_t p[32];
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    // Some near the top of the field, where y is not reduced.
    if (round % 10 == 0) {
      for (int i = 1; i < 31; ++i) p[i] = 0xff;
      p[31] = static_cast<std::uint8_t>(0x7f | (rng() & 0x80));
      p[0] = static_cast<std::uint8_t>(0xe0 | (rng() & 0x1f));
    }
    const bool ours = cw::ed25519_point_decodes(p);
    ASSERT_EQ(ours, sodium_decodes(p) && !x_zero_negative(p)) << round;
    decoded += ours;
  }
  EXPECT_GT(decoded, 1500);
  EXPECT_LT(decoded, 2500);
}

TEST(EdwardsPoint, XZeroWithTheSignBitSetIsNoPoint) {
  ASSERT_GE(sodium_init(), 0);
  std::uint8_t identity[32] = {1};
  std::uint8_t minus_one[32], unreduced_one[32];
  std::fill(std::begin(minus_one), std::end(minus_one), 0xff);
  minus_one[0] = 0xec;
  std::copy(std::begin(minus_one), std::end(minus_one), std::begin(unreduced_one));
  unreduced_one[0] = 0xee;
  for (std::uint8_t* p : {identity, minus_one, unreduced_one}) {
    p[31] &= 0x7f;
    EXPECT_TRUE(cw::ed25519_point_decodes(p));
    p[31] |= 0x80;
    ASSERT_TRUE(x_zero_negative(p));
    EXPECT_FALSE(cw::ed25519_point_decodes(p));
    EXPECT_TRUE(sodium_decodes(p));  // why libsodium is no reference here
  }
}

TEST(EdwardsPoint, PublicKeysOfSeedsDecode) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 200; ++round) {
    std::uint8_t seed[32];
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    const cw::SigningKey key(seed);
    EXPECT_TRUE(cw::ed25519_point_decodes(key.public_key().data()));
  }
}

TEST(Receipts, ClockIsMillisecondsSinceTheEpoch) {
  const std::uint64_t before = static_cast<std::uint64_t>(time(nullptr)) * 1000;
  const std::uint64_t now = cw::now_unix_millis();
  EXPECT_GE(now + 1000, before);
  EXPECT_LE(now, before + 2000);
}

}  // namespace
