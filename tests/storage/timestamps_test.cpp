/*
 * Tests the timestamp helpers: parsing ISO stamps to epoch milliseconds, formatting seconds as
 * dash-separated id stamps, the four-character short id taken from the clock, and the run-name
 * helpers. Each test that fixes the wall clock through set_wall_clock_for_tests puts it back to
 * nullopt at the end, because the override is shared with every later test.
 */
#include "storage/timestamps.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/clock.hpp"

namespace qm {
namespace {

struct ParseCase {
  const char* stamp;
  std::optional<int64_t> ms;
};

TEST(IsoDeltaMs, ParsesStampsInBothFormsAndRefusesTheRest) {
  // Colons or dashes may separate the time fields. The Z and a trailing -05:00 are optional and
  // ignored, and a fraction is cut to milliseconds (.123456 gives 123). Out-of-range months and
  // hours roll forward, so month 13 of 2024 becomes 2025-01-01 and hour 24 becomes the next
  // midnight. A +00:00, missing seconds, no separators, a space or a non-digit makes the stamp
  // unreadable.
  const ParseCase cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645000},
      {"2024-01-02T03-04-05Z", 1704164645000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2000-02-29T12:00:00", 951825600000},
      {"2024-01-02T03:04:05.1Z", 1704164645100},
      {"2024-01-02T03:04:05.123456Z", 1704164645123},
      {"2024-01-02T03:04:05ZZ", 1704164645000},
      {"2024-13-01T00:00:00Z", 1735689600000},
      {"2024-01-02T03:04:05-05:00", 1704164645000},
      {"2024-01-02T24:00:00Z", 1704240000000},
      {"+2024-01-02T03:04:05Z", 1704164645000},
      {"2024-01-02T03:04:05+00:00", std::nullopt},
      {"2024-01-02T03:04Z", std::nullopt},
      {"20240102T030405Z", std::nullopt},
      {"2024-01-02 03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05.1\xC3\xA9Z", std::nullopt},
      {"", std::nullopt},
      {"-T::", std::nullopt},
      {"2024-01-02T03:04:xxZ", std::nullopt},
      // Fields that overflow, and sums that would overflow, are unreadable.
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
      {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T9223372036854775807:00:00Z", std::nullopt},
      {"2024-01-01T00:00:9223372036854775807Z", std::nullopt},
      {"-9223372036854775808-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_delta_ms::parse(c.stamp), c.ms) << c.stamp;
  }
}

TEST(Stamps, FormatAGivenSecondAsAnIdStamp) {
  // UINT64_MAX cannot be formatted and yields the fixed text unknown-time.
  EXPECT_EQ(iso_z_at(0), "1970-01-01T00-00-00Z");
  EXPECT_EQ(iso_z_at(1704164645), "2024-01-02T03-04-05Z");
  EXPECT_EQ(iso_z_at(UINT64_MAX), "unknown-time");
}

TEST(Stamps, NowFollowsTheClock) {
  set_wall_clock_for_tests(WallTime{false, 1704164645, 0});
  EXPECT_EQ(iso_z(), "2024-01-02T03-04-05Z");
  EXPECT_EQ(iso_z_full(), "2024-01-02T03:04:05Z");
  EXPECT_TRUE(is_iso_z_id(iso_z()));
  set_wall_clock_for_tests(std::nullopt);
}

TEST(ShortId, IsDerivedFromTheClockWithTheFixedAlphabet) {
  set_wall_clock_for_tests(WallTime{true, 0, 0});
  EXPECT_EQ(short_id(), "ty4r");
  set_wall_clock_for_tests(WallTime{false, 1704164645, 123456789});
  std::string a = short_id();
  std::string b = short_id();
  EXPECT_EQ(a, b) << "same instant, same id";
  EXPECT_EQ(a.size(), 4u);
  for (char c : a) EXPECT_NE(std::string(kShortIdAlphabet).find(c), std::string::npos);
  // One nanosecond later must give another id, so the sub-second part feeds the seed.
  set_wall_clock_for_tests(WallTime{false, 1704164645, 123456790});
  EXPECT_NE(short_id(), a);
  // A hand-computed value: seed = (1 << 32) | 0.
  set_wall_clock_for_tests(WallTime{false, 1, 0});
  // The seed puts the seconds in the high 32 bits and the sub-second field in the low 32 bits.
  // Each of the four rounds steps a 64-bit linear congruential generator and picks a character
  // from its high 32 bits modulo 31.
  uint64_t x = uint64_t(1) << 32;
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    expected.push_back(kShortIdAlphabet[uint32_t(x >> 32) % 31]);
  }
  EXPECT_EQ(short_id(), expected);
  set_wall_clock_for_tests(std::nullopt);
}

TEST(RunNames, DigitsIdsShortIdsAndTimeKeys) {
  // The 14 digits of a full id-stamp prefix are kept and anything after is ignored. A date alone
  // is too short.
  EXPECT_EQ(iso_digits("2024-01-02T03-04-05Z-k7qm"), "20240102030405");
  EXPECT_EQ(iso_digits("2024-01-02"), std::nullopt);

  EXPECT_TRUE(is_iso_z_id("2024-01-02T03-04-05Z"));
  // Only the shape is checked: dashes in the time, two digits per field and nothing after Z, so
  // month 99 passes.
  EXPECT_TRUE(is_iso_z_id("2024-99-02T03-04-05Z"));
  EXPECT_FALSE(is_iso_z_id("2024-01-02T03-04-5Z"));
  EXPECT_FALSE(is_iso_z_id("2024-01-02T03-04-05Z-"));
  EXPECT_FALSE(is_iso_z_id("2024-01-02T03:04:05Z"));

  // The id is the last four characters after a dash, or the whole name when it has exactly four.
  // Five characters, a 1 or a NUL byte are refused.
  EXPECT_EQ(short_id_from_run_name("2024-01-02T03-04-05Z-k7qm"), "k7qm");
  EXPECT_EQ(short_id_from_run_name("run-k7qmz"), std::nullopt);
  EXPECT_EQ(short_id_from_run_name("run-k1qm"), std::nullopt);
  EXPECT_EQ(short_id_from_run_name("k7qm"), "k7qm");
  EXPECT_EQ(short_id_from_run_name(std::string("run-k7\0m", 8)), std::nullopt);

  // Only the first 14 characters are read. Fewer, or a non-digit among them, give empty text.
  EXPECT_EQ(run_time_key_to_rfc3339("20240102030405"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(run_time_key_to_rfc3339("2024010203040599"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(run_time_key_to_rfc3339("2024010203040"), "");
  EXPECT_EQ(run_time_key_to_rfc3339("2024010203040a"), "");
}

}  // namespace
}  // namespace qm
