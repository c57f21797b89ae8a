// The one report capture of the tests: the library's report and console hooks keep every
// report (`reports`, with the error level marked when it was made in `reportLevels`) and
// every console text (`consoleTexts`), read back as catalogue ids, tags or formatted texts.
// One log per test program, cleared by CaptureReports (or by the fixture that installs the
// hooks). A death test sets `echoReports` so that the dying child's reports reach its stderr.
#pragma once

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"

namespace vexa_test {

using Ids = std::vector<std::pair<int, int>>;

inline std::vector<std::string> reports;
inline std::vector<int> reportLevels;  // ErhErrnoLevel() when each report was made
inline std::vector<std::string> consoleTexts;
inline bool echoReports = false;  // each report also on stderr: "report: " and the text

// A report hook that keeps every text in `reports`.
inline int CaptureReport(const char* text) {
  reports.emplace_back(text ? text : "");
  reportLevels.push_back(ErhErrnoLevel());
  if (echoReports) {
    fprintf(stderr, "report: %s\n", text ? text : "");
    fflush(stderr);
  }
  return 1;
}

// A console hook that keeps every text in `consoleTexts`.
inline int CaptureConsole(const char* text) {
  consoleTexts.emplace_back(text ? text : "");
  return 1;
}

// Empties the logs.
inline void ClearReports() {
  reports.clear();
  reportLevels.clear();
  consoleTexts.clear();
}

// Empties the logs and puts both capture hooks in; the hooks they replace go to `previous`
// (may be null).
inline void CaptureReports(ErhHooks* previous = nullptr) {
  ClearReports();
  ErhSetHooks(previous, CaptureReport, CaptureConsole);
}

// For a death test, in the dying child: every report and console text is kept and also
// written on stderr as it comes, for the test to match before the process ends.
inline void EchoReports() {
  echoReports = true;
  ErhSetHooks(nullptr, CaptureReport, CaptureReport);
}

inline bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The tag a packed report holds for catalogue message set:number ("[84:109]").
inline std::string MessageTag(int set, int number) {
  return "[" + std::to_string(set) + ":" + std::to_string(number) + "]";
}

// The reports of catalogue message set:number.
inline std::vector<std::string> ReportsOf(int set, int number) {
  std::vector<std::string> found;
  for (const std::string& text : reports)
    if (Holds(text, MessageTag(set, number))) found.push_back(text);
  return found;
}

// Those of them whose text holds `part` (an argument that tells one use of a message from
// another).
inline std::vector<std::string> ReportsOf(int set, int number, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& text : ReportsOf(set, number))
    if (Holds(text, part)) found.push_back(text);
  return found;
}

// True when a report holds `part`.
inline bool Reported(const std::string& part) {
  for (const std::string& text : reports)
    if (Holds(text, part)) return true;
  return false;
}

// How many reports hold `part`.
inline size_t CountReports(const std::string& part) {
  size_t n = 0;
  for (const std::string& text : reports) n += Holds(text, part) ? 1 : 0;
  return n;
}

// The report level a packed report carries in its header (the packed literal 200n), or -1.
inline int LevelOf(const std::string& report) {
  for (int level = 0; level <= 4; ++level) {
    const std::string literal = "\x02[" + std::to_string(2000 + level) + "]";
    if (Holds(report, literal)) return level;
  }
  return -1;
}

// True when a report names catalogue message set:number (at report level `level` when it is
// given).
inline bool Reported(int set, int number, int level = -1) {
  for (const std::string& text : ReportsOf(set, number))
    if (level < 0 || LevelOf(text) == level) return true;
  return false;
}

// Every report, one a line, as it came.
inline std::string AllReports() {
  std::string all;
  for (const std::string& r : reports) all += r + "\n";
  return all;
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

// True when a packed report holds catalogue message set:number as a message of its own
// (not as text inside an argument).
inline bool Names(const std::string& packed, int set, int number) {
  for (const auto& id : IdsOf(packed))
    if (id == std::make_pair(set, number)) return true;
  return false;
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
