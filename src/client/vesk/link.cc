#include "client/vesk/link.h"

#include <fmt/format.h>

namespace quarn::client {

namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kRange = "input is out of range";

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void bump() { ++i_; }

  // Exactly `n` ASCII digits.
  std::expected<int, std::string_view> digits(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (done()) return std::unexpected(kShort);
      const char c = s_[i_];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }
  std::expected<void, std::string_view> expect(char a, char b = '\0') {
    if (done()) return std::unexpected(kShort);
    if (s_[i_] != a && (b == '\0' || s_[i_] != b)) return std::unexpected(kInvalid);
    ++i_;
    return {};
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

#define QUARN_SCAN(lhs, expr)                              \
  auto QUARN_CONCAT(_scan_, __LINE__) = (expr);            \
  if (!QUARN_CONCAT(_scan_, __LINE__))                     \
    return std::unexpected(std::string(QUARN_CONCAT(_scan_, __LINE__).error())); \
  lhs = *QUARN_CONCAT(_scan_, __LINE__)

#define QUARN_SCAN_VOID(expr)                                        \
  do {                                                               \
    auto _scan_v = (expr);                                           \
    if (!_scan_v) return std::unexpected(std::string(_scan_v.error())); \
  } while (false)

}  // namespace

std::expected<DateTimeWithOffset, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Scanner s(text);
  QUARN_SCAN(const int year, s.digits(4));
  QUARN_SCAN_VOID(s.expect('-'));
  QUARN_SCAN(const int month, s.digits(2));
  QUARN_SCAN_VOID(s.expect('-'));
  QUARN_SCAN(const int day, s.digits(2));
  if (s.done()) return std::unexpected(std::string(kShort));
  if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ') {
    return std::unexpected(std::string(kInvalid));
  }
  s.bump();
  QUARN_SCAN(const int hour, s.digits(2));
  QUARN_SCAN_VOID(s.expect(':'));
  QUARN_SCAN(const int minute, s.digits(2));
  QUARN_SCAN_VOID(s.expect(':'));
  QUARN_SCAN(const int second, s.digits(2));
  std::int64_t nanos = 0;
  if (!s.done() && s.peek() == '.') {
    s.bump();
    int count = 0;
    while (!s.done() && s.peek() >= '0' && s.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + (s.peek() - '0');
      ++count;
      s.bump();
    }
    if (count == 0) return std::unexpected(std::string(s.done() ? kShort : kInvalid));
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  if (s.done()) return std::unexpected(std::string(kShort));
  minutes offset{0};
  if (s.peek() == 'Z' || s.peek() == 'z') {
    s.bump();
  } else if (s.peek() == '+' || s.peek() == '-') {
    const bool negative = s.peek() == '-';
    s.bump();
    QUARN_SCAN(const int oh, s.digits(2));
    QUARN_SCAN_VOID(s.expect(':'));
    QUARN_SCAN(const int om, s.digits(2));
    if (oh > 23 || om > 59) return std::unexpected(std::string(kRange));
    offset = minutes(oh * 60 + om);
    if (negative) offset = -offset;
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  if (!s.done()) return std::unexpected(std::string("trailing input"));

  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(std::string(kRange));
  }
  const auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  DateTimeWithOffset out;
  out.utc = time_point_cast<nanoseconds>(local - offset) + nanoseconds(nanos);
  out.offset = offset;
  return out;
}

Result<SkyHaulLink> SkyHaulLink::from_external_link(const ExternalLink& link) {
  auto expiration = parse_rfc3339(link.expiration);
  if (!expiration) {
    auto err = QuarnError::invalid_argument();
    err.message = fmt::format("Invalid expiration timestamp: {}", expiration.error());
    return fail(std::move(err));
  }
  SkyHaulLink out;
  out.url = link.external_link;
  out.expiration = *expiration;
  out.chunk_index = link.chunk_index;
  out.row_offset = link.row_offset;
  out.row_count = link.row_count;
  out.byte_count = link.byte_count;
  out.next_chunk_index = link.next_chunk_index;
  if (link.http_headers) out.http_headers = *link.http_headers;
  return out;
}

}  // namespace quarn::client
