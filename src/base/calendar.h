// Dates of the proleptic Gregorian calendar as day counts from 1970-01-01 (H. Hinnant's
// days_from_civil and civil_from_days), for the time formats read and written on the wire.
#pragma once

#include <cstdint>

namespace vexa {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
};

// Days since 1970-01-01 of a date (negative before it). The month must be 1 to 12; the day is
// not checked against the month.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);

// The date `days` days after 1970-01-01.
CivilDate civilFromDays(std::int64_t days);

}  // namespace vexa
