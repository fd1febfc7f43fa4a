/*
 * Makes and reads UTC stamps and the pieces of run ids. Stamps come from format_utc in an id form
 * with hyphens in the time and a full form with colons, falling back to "unknown-time";
 * iso_delta_ms::parse reads either form back to milliseconds with every arithmetic step
 * overflow-checked. A run id is an id stamp, a hyphen and a four-character short_id from
 * kShortIdAlphabet, which is_run_id_form and short_id_from_run_name take apart.
 */
#include "storage/timestamps.hpp"

#include <cstring>
#include <vector>

#include "platform/clock.hpp"

namespace qm {

namespace {
// A failed or empty format both give kUnknownTime, so the result is never empty.
std::string stamp_of(int64_t seconds, const char* pattern) {
  auto s = format_utc(seconds, pattern);
  if (!s || s->empty()) return kUnknownTime;
  return *s;
}
}  // namespace

std::string iso_z() {
  WallTime w = wall_now();
  return stamp_of(static_cast<int64_t>(w.seconds), "%Y-%m-%dT%H-%M-%SZ");
}

std::string iso_z_full() {
  WallTime w = wall_now();
  return stamp_of(static_cast<int64_t>(w.seconds), "%Y-%m-%dT%H:%M:%SZ");
}

std::string iso_z_at(uint64_t unix_seconds) {
  if (unix_seconds > static_cast<uint64_t>(INT64_MAX)) return kUnknownTime;
  return stamp_of(static_cast<int64_t>(unix_seconds), "%Y-%m-%dT%H-%M-%SZ");
}

namespace iso_delta_ms {
namespace {

// An optional sign then at least one digit; a negative value is built by subtracting digits, so
// INT64_MIN reads. "" and "-" give nothing.
std::optional<int64_t> field(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (neg ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

// Always at least one part; empty pieces are kept: "a--b" gives a, "", b.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool mul(int64_t a, int64_t b, int64_t& r) { return !__builtin_mul_overflow(a, b, &r); }
bool add(int64_t a, int64_t b, int64_t& r) { return !__builtin_add_overflow(a, b, &r); }
bool sub(int64_t a, int64_t b, int64_t& r) { return !__builtin_sub_overflow(a, b, &r); }

}  // namespace

std::optional<int64_t> parse(std::string_view stamp) {
  while (!stamp.empty() && stamp.back() == 'Z') stamp.remove_suffix(1);
  size_t t = stamp.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = stamp.substr(0, t);
  std::string time(stamp.substr(t + 1));

  auto dparts = split(date, '-');
  // Parts beyond the third are ignored.
  if (dparts.size() < 3) return std::nullopt;
  auto year = field(dparts[0]), month = field(dparts[1]), day = field(dparts[2]);
  if (!year || !month || !day) return std::nullopt;

  int64_t millis = 0;
  // A fraction is cut or zero-padded to three digits: ".5" is 500 ms, ".123456" is 123 ms.
  if (size_t dot = time.find('.'); dot != std::string::npos) {
    std::string frac = time.substr(dot + 1);
    time.resize(dot);
    if (frac.size() < 3) frac.append(3 - frac.size(), '0');
    frac.resize(3);
    auto ms = field(frac);
    if (!ms) return std::nullopt;
    millis = *ms;
  }
  // So the id form HH-MM-SS and the full form HH:MM:SS read alike.
  for (char& c : time)
    if (c == '-') c = ':';
  auto tparts = split(time, ':');
  if (tparts.size() < 3) return std::nullopt;
  auto hours = field(tparts[0]), minutes = field(tparts[1]), seconds = field(tparts[2]);
  if (!hours || !minutes || !seconds) return std::nullopt;

  // Days from the civil date (proleptic Gregorian), every step checked for overflow.
  int64_t y = *year, m = *month, d = *day, r;
  // Months count from March, so January and February belong to the year before; era floors
  // negative years (y = -1 gives era -1, yoe 399).
  if (m <= 2 && !sub(y, 1, y)) return std::nullopt;
  int64_t era;
  if (y >= 0) {
    era = y / 400;
  } else {
    if (!sub(y, 399, r)) return std::nullopt;
    era = r / 400;
  }
  int64_t yoe, tmp;
  if (!mul(era, 400, tmp) || !sub(y, tmp, yoe)) return std::nullopt;
  int64_t mp;
  if (m > 2) {
    if (!sub(m, 3, mp)) return std::nullopt;
  } else if (!add(m, 9, mp)) {
    return std::nullopt;
  }
  int64_t doy;
  if (!mul(153, mp, tmp) || !add(tmp, 2, tmp)) return std::nullopt;
  tmp /= 5;
  if (!add(tmp, d, doy) || !sub(doy, 1, doy)) return std::nullopt;
  int64_t days, part;
  if (!mul(era, 146097, days)) return std::nullopt;
  if (!mul(yoe, 365, part) || !add(days, part, days)) return std::nullopt;
  if (!add(days, yoe / 4, days) || !sub(days, yoe / 100, days)) return std::nullopt;
  // For the epoch, January moves to 1969: era 4, yoe 369, mp 10, doy 306, and the sum here is
  // 719468, so the epoch is day 0.
  if (!add(days, doy, days) || !sub(days, 719468, days)) return std::nullopt;

  int64_t total;
  if (!mul(days, 86400, total)) return std::nullopt;
  if (!mul(*hours, 3600, part) || !add(total, part, total)) return std::nullopt;
  if (!mul(*minutes, 60, part) || !add(total, part, total)) return std::nullopt;
  if (!add(total, *seconds, total)) return std::nullopt;
  if (!mul(total, 1000, total) || !add(total, millis, total)) return std::nullopt;
  return total;
}

}  // namespace iso_delta_ms

// The first 14 ASCII digits anywhere in the text, or nothing if there are fewer.
std::optional<std::string> iso_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (digits.size() == 14) return digits;
    }
  }
  return std::nullopt;
}

bool is_iso_z_id(std::string_view s) {
  // Shape only: YYYY-MM-DDTHH-MM-SSZ in 20 bytes, fields not range-checked.
  if (s.size() != 20) return false;
  static constexpr int digit_pos[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int p : digit_pos)
    if (s[p] < '0' || s[p] > '9') return false;
  return s[4] == '-' && s[7] == '-' && s[13] == '-' && s[16] == '-' && s[10] == 'T' && s[19] == 'Z';
}

std::string short_id() {
  WallTime w = wall_now();
  // Seconds fill the high 32 bits and nanoseconds the low; each of four rounds takes a 64-bit
  // linear congruential step and picks from the high half modulo 31, the alphabet's length.
  uint64_t x = (w.seconds << 32) | w.nanos;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // Before the epoch the first round uses a fixed value instead of the time.
    if (i == 0 && w.before_epoch) {
      x = 0xA6C875F062C5A252ULL;
    } else {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    uint32_t hi = static_cast<uint32_t>(x >> 32);
    out.push_back(kShortIdAlphabet[hi % 31]);
  }
  return out;
}

bool is_run_id_form(std::string_view name) {
  // The last four bytes are the short id and the byte before them a hyphen, so "unknown-time-abcd"
  // passes.
  if (name.size() < 6 || name[name.size() - 5] != '-') return false;
  std::string_view stamp = name.substr(0, name.size() - 5);
  if (stamp != kUnknownTime && !is_iso_z_id(stamp)) return false;
  // strchr matches the terminator for '\0', so that byte is rejected separately.
  for (char c : name.substr(name.size() - 4))
    if (c == '\0' || std::strchr(kShortIdAlphabet, c) == nullptr) return false;
  return true;
}

std::optional<std::string> short_id_from_run_name(std::string_view name) {
  size_t dash = name.rfind('-');
  std::string_view tail = dash == std::string_view::npos ? name : name.substr(dash + 1);
  if (tail.size() != 4) return std::nullopt;
  for (char c : tail)
    if (std::strchr(kShortIdAlphabet, c) == nullptr || c == '\0') return std::nullopt;
  return std::string(tail);
}

std::string run_time_key_to_rfc3339(std::string_view key) {
  // At least 14 bytes, all digits, of which the first 14 are used: "12345678901234" gives
  // "1234-56-78T90:12:34Z"; otherwise "".
  if (key.size() < 14) return "";
  for (char c : key)
    if (c < '0' || c > '9') return "";
  return std::string(key.substr(0, 4)) + "-" + std::string(key.substr(4, 2)) + "-" + std::string(key.substr(6, 2)) +
         "T" + std::string(key.substr(8, 2)) + ":" + std::string(key.substr(10, 2)) + ":" +
         std::string(key.substr(12, 2)) + "Z";
}

}  // namespace qm
