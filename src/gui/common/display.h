#pragma once
// How the desktop shows host times and byte counts. One set of routines for every page and
// the audit trail, free of widgets so tables can test them.
//
// Host times are ISO-8601 texts. A time with an offset is shown in the computer's local time
// zone (TZ); a time without one is taken as local already; a text that is not a time is shown
// as it stands; an empty text shows "—". The fraction of a second is dropped, never rounded,
// so 23:59:59.9999 stays on its own day.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/text.h"

namespace ravlo::gui {

inline constexpr const char* EMPTY_VALUE = "—";

// "31/01/2026 23:30:00" (day/month/year, 24-hour clock, with seconds).
std::string local_time(std::string_view host_time);
// The same without seconds: "31/01/2026 23:30" (the Waiting, Archive and Attention pages).
std::string local_time_minutes(std::string_view host_time);
// A JSON value as the host sent it: a text as above; null or absent shows "—"; anything else
// is shown as text.
std::string local_time(const Json& host_time);
std::string local_time_minutes(const Json& host_time);

// A byte count: below 1024 "1023 B"; otherwise divided by 1024 per step through KB, MB and GB
// until under 1024 (or GB is reached) and written with one decimal: "1.5 KB", "1024.0 KB"
// (the unit is chosen before rounding), "5120.0 GB".
std::string human_size(double bytes);
// A JSON byte count: a number as it is, null, absent or anything else as 0.
std::string human_size(const Json& bytes);

// A member of a host record as display text (as_text): "" when the record is not an object,
// has no such member or holds null there.
std::string member_text(const Json& record, const char* key);
// The same for a count the host sends: "0" where member_text gives "".
std::string member_count_text(const Json& record, const char* key);

}  // namespace ravlo::gui
