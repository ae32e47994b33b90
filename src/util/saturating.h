// Integer arithmetic that pins a result beyond the type's range to the end of
// the range it ran past, instead of wrapping (signed overflow would be
// undefined behaviour). The semantics of C++26's add_sat, sub_sat, mul_sat and
// saturate_cast, which this toolchain does not have yet.
//
// Both operands have the same type on purpose: mixing widths or signedness is
// left to the caller (saturating_cast), so no conversion happens unseen.
#pragma once

#include <concepts>
#include <limits>
#include <utility>

namespace quarn::util {

template <class T>
concept SaturatingInteger = std::integral<T> && !std::same_as<T, bool>;

template <SaturatingInteger T>
constexpr T saturating_add(T a, T b) noexcept {
  T out{};
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum can only leave the range on the side `b` points to.
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <SaturatingInteger T>
constexpr T saturating_sub(T a, T b) noexcept {
  T out{};
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <SaturatingInteger T>
constexpr T saturating_mul(T a, T b) noexcept {
  T out{};
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  // An overflowing product is never zero, so its sign is the operands'.
  return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// `v` in type To, pinned to To's range.
template <SaturatingInteger To, SaturatingInteger From>
constexpr To saturating_cast(From v) noexcept {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

}  // namespace quarn::util
