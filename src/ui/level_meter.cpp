#include "ui/level_meter.h"

TMeterReading MeterReading(std::uint32_t) { return {}; }
int MeterBarWidth(int, float) { return 0; }
