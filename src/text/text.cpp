#include "text/text.h"

TDateTime Now() { return 0; }
std::string FormatMilliseconds(std::int32_t, std::string_view) { return {}; }
std::int64_t ElapsedWholeSeconds(TDateTime, TDateTime) { return 0; }
std::string FormatByteSize(std::int64_t) { return {}; }
