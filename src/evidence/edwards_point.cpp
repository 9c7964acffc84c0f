#include "evidence/edwards_point.h"

namespace cw {
namespace {

using u128 = unsigned __int128;

// An integer below 2^256 in four little-endian limbs, standing for its
// residue modulo p = 2^255 - 19.
struct Fe {
  std::uint64_t v[4];
};

constexpr Fe kP = {{0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}};
// d = -121665 / 121666 mod p.
constexpr Fe kD = {{0x75eb4dca135978a3ull, 0x00700a4d4141d8abull, 0x8cc740797779e898ull, 0x52036cee2b6ffe73ull}};
// (p - 1) / 2 = 2^254 - 10: Euler's criterion.
constexpr Fe kHalfPMinusOne = {
    {0xFFFFFFFFFFFFFFF6ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x3FFFFFFFFFFFFFFFull}};
constexpr Fe kOne = {{1, 0, 0, 0}};

bool geq(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b.v[i]) return a.v[i] > b.v[i];
  }
  return true;
}

// a - b over 256 bits; returns the borrow.
std::uint64_t sub_raw(Fe& r, const Fe& a, const Fe& b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
    r.v[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// The representative below p. Every value below 2^256 is below 3p.
Fe canonical(Fe a) {
  while (geq(a, kP)) sub_raw(a, a, kP);
  return a;
}

// a + carry * 2^256, folded with 2^256 = 38 (mod p), below 2^256.
Fe fold(const std::uint64_t lo[4], std::uint64_t carry) {
  Fe r = {{lo[0], lo[1], lo[2], lo[3]}};
  while (carry != 0) {
    u128 acc = static_cast<u128>(carry) * 38;
    carry = 0;
    for (int i = 0; i < 4; ++i) {
      acc += r.v[i];
      r.v[i] = static_cast<std::uint64_t>(acc);
      acc >>= 64;
    }
    carry = static_cast<std::uint64_t>(acc);
  }
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  std::uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 cur = static_cast<u128>(a.v[i]) * b.v[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(cur);
      carry = cur >> 64;
    }
    t[i + 4] = static_cast<std::uint64_t>(carry);
  }
  // t = lo + hi * 2^256 = lo + 38 hi.
  std::uint64_t lo[4];
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 cur = static_cast<u128>(t[i + 4]) * 38 + t[i] + carry;
    lo[i] = static_cast<std::uint64_t>(cur);
    carry = cur >> 64;
  }
  return fold(lo, static_cast<std::uint64_t>(carry));
}

Fe add(const Fe& a, const Fe& b) {
  std::uint64_t lo[4];
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 cur = static_cast<u128>(a.v[i]) + b.v[i] + carry;
    lo[i] = static_cast<std::uint64_t>(cur);
    carry = cur >> 64;
  }
  return fold(lo, static_cast<std::uint64_t>(carry));
}

// a - b modulo p.
Fe sub(const Fe& a, const Fe& b) {
  const Fe x = canonical(a), y = canonical(b);
  Fe r;
  if (sub_raw(r, x, y) != 0) {
    // x - y + p lies in (0, p); the wrap-around of both steps cancels.
    Fe w;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 cur = static_cast<u128>(r.v[i]) + kP.v[i] + carry;
      w.v[i] = static_cast<std::uint64_t>(cur);
      carry = static_cast<std::uint64_t>(cur >> 64);
    }
    r = w;
  }
  return r;
}

Fe power(const Fe& base, const Fe& exponent) {
  Fe result = kOne;
  for (int i = 255; i >= 0; --i) {
    result = mul(result, result);
    if ((exponent.v[i / 64] >> (i % 64)) & 1) result = mul(result, base);
  }
  return result;
}

bool is_zero(const Fe& a) {
  const Fe c = canonical(a);
  return (c.v[0] | c.v[1] | c.v[2] | c.v[3]) == 0;
}

bool is_one(const Fe& a) {
  const Fe c = canonical(a);
  return c.v[0] == 1 && (c.v[1] | c.v[2] | c.v[3]) == 0;
}

}  // namespace

bool ed25519_point_decodes(const std::uint8_t bytes[32]) {
  Fe y{};
  for (int i = 0; i < 32; ++i) y.v[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
  const bool x_negative = (bytes[31] & 0x80) != 0;
  y.v[3] &= 0x7FFFFFFFFFFFFFFFull;  // the sign bit of x
  const Fe y2 = mul(y, y);
  const Fe u = sub(y2, kOne);           // y^2 - 1
  const Fe v = add(mul(kD, y2), kOne);  // d y^2 + 1, never 0: -1/d is not a square
  // u / v is a square exactly when u v is: zero, or a residue by Euler.
  const Fe uv = mul(u, v);
  // x = 0 (y = 1 or y = -1) has no negative: with the sign bit set the bytes
  // name no point.
  if (is_zero(uv)) return !x_negative;
  return is_one(power(uv, kHalfPMinusOne));
}

}  // namespace cw
