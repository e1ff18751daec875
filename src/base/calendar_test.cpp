/*
 * Checks daysFromCivil and civilFromDays against known day counts, then walks four centuries day
 * by day. Each date must map back to its own count, and each next count must land on the next
 * calendar day.
 */
#include "base/calendar.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Calendar, DaysAndDatesBothWays) {
  const struct {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      // a leap day of a century divisible by 400
      {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},
      // 1900 has no 29 February
      {1900, 3, 1, -25508},
      {2024, 2, 29, 19782},
      {2038, 1, 19, 24855},
      {1600, 2, 29, -135081},
      {1, 1, 1, -719162},
      {9999, 12, 31, 2932896},
  };
  // Each case is checked in both directions, so a fault in only one of the two functions still
  // shows.
  for (const auto& c : cases) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    const CivilDate d = civilFromDays(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
  }
}

TEST(Calendar, ConsecutiveDaysAcrossFourCenturies) {
  // Every day from 1600-01-01 on for 400 years: the next day has the next count.
  std::int64_t days = daysFromCivil(1600, 1, 1);
  // 146097 is the number of days in 400 Gregorian years, one full leap cycle, so every kind of
  // month end and leap rule is met once.
  for (int i = 0; i < 146097; ++i, ++days) {
    const CivilDate d = civilFromDays(days);
    ASSERT_EQ(daysFromCivil(d.year, d.month, d.day), days);
    const CivilDate next = civilFromDays(days + 1);
    const bool sameMonth = next.year == d.year && next.month == d.month && next.day == d.day + 1;
    // A new month must start on day 1, either as the following month of the same year or as
    // January after December, with the year one higher.
    const bool newMonth =
        next.day == 1 && (next.month == d.month + 1 ||
                          (d.month == 12 && next.month == 1 && next.year == d.year + 1));
    ASSERT_TRUE(sameMonth || newMonth) << d.year << "-" << d.month << "-" << d.day;
  }
}

}  // namespace
}  // namespace vexa
