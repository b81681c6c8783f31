#pragma once
// How long something lasted, as every text for a person writes it.

#include <QString>

#include <cstdint>

// Whole seconds (the rest dropped, as a running clock shows them): "0:07", "12:30", "1:02:03"; with
// `withHours` the hours always show ("0:01:05"). A negative length reads as none.
QString DurationText(std::int64_t ms, bool withHours = false);
