// Reports captured from the library's report hooks, read back as catalogue ids or as the
// formatted texts: the option tests of the backup and the restore agents share it. One log
// per test program (`reports`), cleared by the fixture that installs CaptureReport.
#pragma once

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "cmn/nls.h"
#include "cmn/safemem.h"

namespace vexa_test {

using Ids = std::vector<std::pair<int, int>>;

inline std::vector<std::string> reports;

// A report hook that keeps every text in `reports`.
inline int CaptureReport(const char* text) {
  reports.emplace_back(text ? text : "");
  return 1;
}

// Catalogue ids of the messages inside a packed report, outermost (the header 12/1) first.
inline Ids IdsOf(const std::string& packed) {
  Ids ids;
  static const std::string kLead = "\x07\x01[";
  for (size_t at = packed.find(kLead); at != std::string::npos; at = packed.find(kLead, at + 1)) {
    int set = 0;
    int number = 0;
    char close = 0;
    if (sscanf(packed.c_str() + at + kLead.size(), "%d:%d%c", &set, &number, &close) == 3 &&
        close == ']')
      ids.emplace_back(set, number);
  }
  return ids;
}

// The reported messages (header left out), in order.
inline Ids Reported() {
  Ids all;
  for (const std::string& r : reports) {
    Ids ids = IdsOf(r);
    if (!ids.empty() && ids[0] == std::make_pair(12, 1)) ids.erase(ids.begin());
    all.insert(all.end(), ids.begin(), ids.end());
  }
  return all;
}

// A packed report as the catalogue formats it.
inline std::string Formatted(const std::string& packed) {
  std::string copy = packed;
  char* const text = NlsFormatPackedMessage(copy.data());
  std::string out = text ? text : "";
  if (text) safe_free(text, "tests/reportlog.h", __LINE__);
  return out;
}

// Every report formatted, one a line.
inline std::string AllFormatted() {
  std::string out;
  for (const std::string& r : reports) out += Formatted(r) + "\n";
  return out;
}

// Every report on standard error, one line each as "set/number text" (the header 12/1 left
// out, new lines made blanks), for a death test to match before the process ends.
inline void PrintReportsToStderr() {
  for (const std::string& r : reports) {
    const Ids ids = IdsOf(r);
    std::string line = ids.empty() ? "-" : "";
    for (const auto& id : ids)
      if (id != std::make_pair(12, 1))
        line += std::to_string(id.first) + "/" + std::to_string(id.second) + " ";
    std::string text = Formatted(r);
    for (char& ch : text)
      if (ch == '\n') ch = ' ';
    fprintf(stderr, "%s%s\n", line.c_str(), text.c_str());
  }
  fflush(stderr);
}

}  // namespace vexa_test
