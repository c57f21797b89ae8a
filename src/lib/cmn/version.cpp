// Product identity (see version.h): the build's product name, version, build id and date,
// the long and short version texts, dotted-version comparison with the component
// compatibility tables, and the platform table.
// Callers: the agents' version option and hello messages, trace headers, the protocol
// check. Rule: every text is formatted with snprintf into the caller's size; the brand
// texts come from the brand library (GetBrandString) and may be empty.
#include "cmn/version.h"

#include <string.h>

#include <string_view>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/str.h"
#include "marque/marque.h"

CMN_SOURCE_ID("lib/cmn/version.cpp");

#ifndef VEXA_PRODUCT_NAME
#define VEXA_PRODUCT_NAME "Vexa Client Agents"
#endif
#ifndef VEXA_PRODUCT_VERSION
#define VEXA_PRODUCT_VERSION "A.01.00"
#endif
#ifndef VEXA_BUILD_ID
#define VEXA_BUILD_ID "VCA_A0100_0001"
#endif
#ifndef VEXA_BUILD_DATE
#define VEXA_BUILD_DATE 0
#endif

namespace {

// Only ASCII digits count. It stays constexpr because the static_assert below calls it through
// IsProductVersion at compile time.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letter, dot, two digits, dot, two digits.
constexpr bool IsProductVersion(std::string_view v) {
  // Example: "A.01.00" has size 7, a letter first, dots at 1 and 4 and digits at 2, 3, 5 and 6, so
  // it passes; "A.1.00" fails on its size of 6.
  return v.size() == 7 && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) &&
         v[1] == '.' && IsDigit(v[2]) && IsDigit(v[3]) && v[4] == '.' && IsDigit(v[5]) &&
         IsDigit(v[6]);
}
// A configured version of any other shape stops the build instead of reaching productID.
static_assert(IsProductVersion(VEXA_PRODUCT_VERSION),
              "VEXA_PRODUCT_VERSION must read letter.dd.dd, as A.01.00");
// sizeof a string literal counts its terminator, so 256 allows 255 characters plus NUL in the
// 256-byte productName and bldNoStr arrays.
static_assert(sizeof(VEXA_PRODUCT_NAME) <= 256 && sizeof(VEXA_BUILD_ID) <= 256,
              "product name and build id fit their 255 characters");

// Component compatibility: the first row whose own and peer components are empty or
// equal to the caller's decides the minimum version of both sides. Components: "DA" disk
// agents, "CS" session manager, "?MA" media agents.
struct CompatRow {
  const char* own;
  const char* peer;
  const char* minimum;
};

// Order matters: MinimumFor takes the first row that fits, so the DA/CS row must come before the
// all-empty catch-all row. The null row ends the scan.
constexpr CompatRow kCompatTable[] = {
    {"DA", "CS", "A.01.00"},
    {"", "", "A.01.00"},
    {nullptr, nullptr, nullptr},
};

// A DA peer other than BMA or RMA, or any other own component, falls to the catch-all row.
constexpr CompatRow kAmsCompatTable[] = {
    {"DA", "BMA", "A.01.00"},
    {"DA", "RMA", "A.01.00"},
    {"", "", "A.01.00"},
    {nullptr, nullptr, nullptr},
};

// An empty row text fits any caller text, including null, which StrOrEmpty turns into "" before
// the comparison.
bool Fits(const char* rowText, const char* text) {
  return rowText[0] == '\0' || strcmp(rowText, StrOrEmpty(text)) == 0;
}

// Returns "" when no row fits. Both tables end in an all-empty row, so with them a minimum is
// always found.
const char* MinimumFor(const CompatRow* table, const char* own, const char* peer) {
  for (const CompatRow* row = table; row->minimum; ++row) {
    if (Fits(row->own, own) && Fits(row->peer, peer)) return row->minimum;
  }
  return "";
}

// The next component of a dotted version: false when none is left.
bool NextComponent(std::string_view* rest, bool* done, std::string_view* component) {
  // Once the last component has been given out, done blocks further calls. The caller marks an
  // empty text done from the start, so "" yields no component.
  if (*done) return false;
  const size_t dot = rest->find('.');
  if (dot == std::string_view::npos) {
    *component = *rest;
    *done = true;
  } else {
    *component = rest->substr(0, dot);
    // Example: "A.01.00" yields "A", "01" and "00". A trailing dot as in "1." leaves rest empty
    // but not done, so it yields "1" and then one empty component.
    rest->remove_prefix(dot + 1);
  }
  return true;
}

int CompareVersions(std::string_view restA, std::string_view restB) {
  bool doneA = restA.empty();
  bool doneB = restB.empty();
  for (;;) {
    std::string_view compA;
    std::string_view compB;
    const bool hasA = NextComponent(&restA, &doneA, &compA);
    const bool hasB = NextComponent(&restB, &doneB, &compB);
    if (!hasA || !hasB) {
      // Both ran out on the same step, after equal components, so the versions are equal.
      if (hasA == hasB) return 0;
      return hasA ? -1 : 1;  // the version that ran out first compares greater
    }
    // string_view::compare orders bytes, so "10" < "9" and "01" < "1". The fixed two-digit fields
    // of product versions keep text order equal to numeric order.
    const int c = compA.compare(compB);
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

// Splits "prefix version" at the last blank. False when there is no blank.
bool SplitVersionText(const char* text, std::string_view* prefix, std::string_view* version) {
  const std::string_view s(StrOrEmpty(text));
  // The last blank splits, so "X Y A.01.00" gives prefix "X Y" and version "A.01.00". A trailing
  // blank gives an empty version.
  const size_t blank = s.rfind(' ');
  if (blank == std::string_view::npos) return false;
  *prefix = s.substr(0, blank);
  *version = s.substr(blank + 1);
  return true;
}

int CheckCompatible(const CompatRow* table, bool peerMayBeBare, const char* ownComponent,
                    const char* ownVersion, const char* peerComponent, const char* peerVersion) {
  std::string_view ownPrefix;
  std::string_view own;
  std::string_view peerPrefix;
  std::string_view peer;
  bool ok = SplitVersionText(ownVersion, &ownPrefix, &own);
  // The peer is parsed only after the own text split. An own text without a blank fails at once.
  if (ok && !SplitVersionText(peerVersion, &peerPrefix, &peer)) {
    // A bare peer text is the version itself, with no prefix to compare.
    peer = StrOrEmpty(peerVersion);
    // Copying the own prefix makes the prefix test below pass for a bare peer.
    peerPrefix = ownPrefix;
    // Only IsAmsCompatible passes true here. An empty peer text is still refused.
    ok = peerMayBeBare && !peer.empty();
  }
  if (ok) ok = ownPrefix == peerPrefix;
  if (ok) {
    const std::string_view minimum = MinimumFor(table, ownComponent, peerComponent);
    // Example: own "P A.01.05", peer "P A.01.00", minimum "A.01.00": both compare >= 0, so the
    // result is 1. Peer "P A.00.09" gives -1 against the minimum, so the result is 0.
    ok = CompareVersions(own, minimum) >= 0 && CompareVersions(peer, minimum) >= 0;
  }
  if (ok) return 1;
  DBG_PLAIN(-2, "Version mismatch:\n%s %s\n%s %s\n", StrOrNullText(ownComponent),
            StrOrNullText(ownVersion), StrOrNullText(peerComponent), StrOrNullText(peerVersion));
  return 0;
}

}  // namespace

extern "C" {

KZ2ProductId productID = {VEXA_PRODUCT_NAME, VEXA_PRODUCT_VERSION};
char bldNoStr[256] = VEXA_BUILD_ID;
time_t bldDate = VEXA_BUILD_DATE;
// Each check reads this global. With 0, both checks return 1 after their debug log and before any
// parsing.
int glCheckVersions = 1;

// CvtStrToPlatformId returns the id of the first row that matches, and PlatOff returns the first
// row holding an id. Several rows share one id, so row order decides both results.
const KZ2Platform kz2Platforms[] = {
    {"qw", "vt30", "tarnos", 2, "10.20 10.30"},
    {"qw", "vt40", "tarnos", 2, "10.20 10.30"},
    {"qw", "vt30", "tarnos", 18, "11."},
    {"qw", "vt40", "tarnos", 18, "11."},
    {"qw", "vt30", "tarnos", 20, "11."},
    {"qw", "vt40", "tarnos", 20, "11."},
    {"qw", "vt30", "tarnos", 1, "10."},
    {"qw", "vt40", "tarnos", 1, "10."},
    {"qw", "ia64", "tarnos", 22, "11."},
    {"sgi", "mips", "irix", 4, "5."},
    {"sgi", "mips", "irix", 16, "6.2 6.3 6.4"},
    {"ibm", "rs6000", "aix", 17, "4.2"},
    {"ibm", "rs6000", "aix", 9, "4.3"},
    {"ibm", "rs6000", "aix", 7, "4.3"},
    {"ibm", "rs6000", "aix", 10, "5.1"},
    {"ibm", "rs6000", "aix", 23, "5.3"},
    {"sun", "sparc", "solaris", 6, "5."},
    {"sun", "sparc", "solaris", 19, "5.6."},
    {"sun", "sparc", "solaris", 5, "5.7. 5.8."},
    {"dec", "alpha", "osf1", 15, "4. 5."},
    {"dec", "alpha", "osf1", 8, "5."},
    {"gpl", "i386", "linux", 3, "2."},
    {"gpl", "i686", "linux", 3, "2."},
    {"gpl", "ia64", "linux", 3, "2."},
    {"gpl", "x86_64", "linux", 3, "2."},
    {"public", "i386", "linux", 3, "2."},
    {"public", "i686", "linux", 3, "2."},
    {"public", "ia64", "linux", 3, "2."},
    {"public", "x86_64", "linux", 3, "2."},
    {"sco", "i386", "sco_sv", 11, "3.2"},
    {"sco", "i386", "unixware", 21, "5."},
    {"ncr", "i386", "ncr_sv", 14, "3."},
    {"sequent", "i386", "DYNIX", 12, ""},
    {"siemens", "r400", "sinix", 13, "5.4"},
    {"novell", "i386", "netware", 50, "3."},
    {"novell", "i386", "netware", 51, "4. 5."},
    {"microsoft", "i386", "wNT", 100, "3.51 4. 5. 6."},
    {"microsoft", "ia64", "wNT", 100, "5. 6."},
    {"microsoft", "amd64", "wNT", 100, "5. 6."},
    {"microsoft", "x64", "wNT", 100, "6."},
    {"microsoft", "i386", "w95", 110, "4."},
    {"microsoft", "Alpha", "wNT", 101, "3.51 4. 5."},
    {"additional", "VQ", "hostname", 200, "0.0"},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

char* MakeVersionString(size_t size, char* buffer) {
  // A null buffer or a zero size is returned untouched.
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  const char* const brand = StrOrEmpty(GetBrandString(MARQUE_BRAND_NAME));
  const char* const release = StrOrEmpty(GetBrandString(MARQUE_BRAND_RELEASE));
  // The blanks are trimmed only in the view, so the name is printed with %.*s and its trimmed
  // length.
  std::string_view program(CmnGetProgname());
  while (!program.empty() && program.front() == ' ') program.remove_prefix(1);
  while (!program.empty() && program.back() == ' ') program.remove_suffix(1);
  char date[128] = "-";
  // The date starts as "-". It is set back to "-" when the formatting returns 0 but leaves an
  // empty text.
  if (StrFromTimeEx(date, sizeof date, 5, bldDate) == 0 && date[0] == '\0') {
    snprintf(date, sizeof date, "-");
  }
  // The 31 counts the format's fixed characters: 1 for the blank, 2 for ": ", 17 for ", internal
  // build " and 11 for ", built on ". Neither the build id nor the terminator is counted; snprintf
  // still cuts the text at size.
  if (size < program.size() + strlen(date) + strlen(brand) + strlen(release) + 31) return buffer;
  // The "" argument fills the third %s with nothing.
  snprintf(buffer, size, "%s %s%s: %.*s, internal build %s, built on %s", brand, release, "",
           static_cast<int>(program.size()), program.data(), bldNoStr, date);
  return buffer;
}

char* MakeShortVersionString(size_t size, char* buffer) {
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  // Example: a 10-character name and the 7-character version need a size of at least 23, else the
  // text stays empty.
  if (size < strlen(productID.productName) + strlen(productID.productVersion) + 6) return buffer;
  snprintf(buffer, size, "%s %s", productID.productName, productID.productVersion);
  return buffer;
}

int VersionCmp(const char* a, const char* b) {
  // Null becomes "", which has no components. So VersionCmp(nullptr, "1") returns 1 by the run-out
  // rule.
  return CompareVersions(StrOrEmpty(a), StrOrEmpty(b));
}

int IsCompatible(const char* ownComponent, const char* ownVersion, const char* peerComponent,
                 const char* peerVersion) {
  DBG_PLAIN(7, "IsCompatible called with:\n%s - %s\n%s - %s\n", StrOrNullText(ownComponent),
            StrOrNullText(ownVersion), StrOrNullText(peerComponent), StrOrNullText(peerVersion));
  if (!glCheckVersions) return 1;
  return CheckCompatible(kCompatTable, false, ownComponent, ownVersion, peerComponent, peerVersion);
}

int IsAmsCompatible(const char* ownComponent, const char* ownVersion, const char* peerComponent,
                    const char* peerVersion) {
  DBG_PLAIN(7, "IsAmsCompatible called with:\n%s - %s\n%s - %s\n", StrOrNullText(ownComponent),
            StrOrNullText(ownVersion), StrOrNullText(peerComponent), StrOrNullText(peerVersion));
  if (!glCheckVersions) return 1;
  // Skipping the first character matches any three-character "?MA" such as "BMA" or "RMA". "MA"
  // alone has tail "A" and does not match.
  const bool mediaAgent = peerComponent && peerComponent[0] && strcmp(peerComponent + 1, "MA") == 0;
  return CheckCompatible(mediaAgent ? kAmsCompatTable : kCompatTable, true, ownComponent,
                         ownVersion, peerComponent, peerVersion);
}

int CvtStrToPlatformId(const char* description) {
  if (!description) return -1;
  const std::string_view text(description);
  for (const KZ2Platform* row = kz2Platforms; row->vendor; ++row) {
    char prefix[128];
    // The prefix reads "vendor architecture system-", and the version follows the dash.
    const int n =
        snprintf(prefix, sizeof prefix, "%s %s %s-", row->vendor, row->architecture, row->system);
    // A row whose prefix would not fit the 128 bytes is skipped rather than compared truncated.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof prefix || !text.starts_with(prefix)) continue;
    const std::string_view rest = text.substr(static_cast<size_t>(n));
    std::string_view versions(StrOrEmpty(row->versions));
    // An empty version list accepts any text after the dash.
    if (versions.empty()) return row->id;
    while (!versions.empty()) {
      const size_t blank = versions.find(' ');
      const std::string_view version = versions.substr(0, blank);
      // The versions are prefixes: a row listing "11." matches a description ending "-11.31".
      if (!version.empty() && rest.starts_with(version)) return row->id;
      if (blank == std::string_view::npos) break;
      versions.remove_prefix(blank + 1);
    }
  }
  return -1;
}

int PlatOff(int platformId) {
  for (int i = 0; kz2Platforms[i].vendor; ++i) {
    if (kz2Platforms[i].id == platformId) return i;
  }
  // -1 is reached only if ERH_ASSERT returns.
  ERH_ASSERT("PlatOff", false);
  return -1;
}

int CvtPlatformIdToObjectType(int platformId) {
  // Any id not listed gives 2, including the -1 of a failed CvtStrToPlatformId.
  switch (platformId) {
    case 100:
    case 101:
    case 110:
      return 6;
    case 50:
    case 51:
      return 8;
    default:
      return 2;
  }
}

}  // extern "C"
