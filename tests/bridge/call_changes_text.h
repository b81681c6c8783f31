#pragma once
// What a look of the call detector reported, as one line ("began 1 status 1"), for comparing with a case.

#include "call_detector.h"

#include <string>
#include <vector>

inline std::string Describe(const std::vector<CallChange>& changes) {
  std::string text;
  for (const CallChange& c : changes) {
    static const char* kinds[] = {"began", "status", "partner", "ended"};
    text += std::string(text.empty() ? "" : " ") + kinds[int(c.kind)] + " " + std::to_string(c.id);
  }
  return text;
}
