// The message catalogue reader: the input is a catalogue file. It is opened both ways the
// reader has (mapped, and read into memory when mapping fails), every entry of its table
// and a few that are not there are looked up, and the texts found are scanned as formats.
// Then it serves as the language catalogue (the build's catalogue as the default one) for
// the formatting that trusts catalogue texts least: local messages with their arguments,
// literals and keywords, and packed messages formatted by a receiver.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "cmn/cat/nlscat.h"
#include "cmn/nls.h"
#include "fuzzutil.h"

namespace {

std::string path;

void LookUp(int descriptor, const uint8_t* data, size_t size) {
  // The entries the table names (as far as the input has them), and some it does not.
  uint32_t count = 0;
  if (size >= NLS_CAT_HEADER_SIZE) memcpy(&count, data + 4, 4);
  const size_t present = (size - std::min<size_t>(size, NLS_CAT_HEADER_SIZE)) / NLS_CAT_ENTRY_SIZE;
  const size_t entries = std::min({size_t(count), present, size_t(512)});
  NlsFormatScan scan;
  for (size_t i = 0; i < entries; ++i) {
    NlsCatalogEntry e;
    memcpy(&e, data + NLS_CAT_HEADER_SIZE + i * NLS_CAT_ENTRY_SIZE, sizeof e);
    const char* const text = KZ2_catgets(descriptor, int(e.set), int(e.number), "default");
    if (!text) vexa_fuzz::Fail("a look-up gave no text");
    NlsScanFormat(text, &scan);
  }
  for (const int set : {-1, 0, 11, 12, 255, 256}) {
    for (const int number : {-1, 0, 1, 2, 1033, 2000}) {
      if (!KZ2_catgets(descriptor, set, number, "default"))
        vexa_fuzz::Fail("a look-up gave no text");
    }
  }
}

// Formatting with the input as the language catalogue.
void FormatWith(int descriptor) {
  const int savedCatd = catd;
  const int savedDefault = defaultCatd;
  defaultCatd = savedCatd;
  catd = descriptor;
  NlsGetMessage(12, 1, "Warning", "12:00", "prog", "host", "text", "id");
  NlsGetMessage(12, 5, "src/file.cpp", 42);
  NlsGetMessage(12, 6, "a text", "a system text");
  NlsGetLiteral(2000);
  NlsGetLiteralEn(2001);
  int index = -1;
  NlsGetDefine(&index, 2000, "Major", 0);
  NlsFormatLiteral("[2003]");
  char* const packed = strdup(NlsPackMessage(12, 1033, "/a/file", "No such file"));
  free(NlsFormatPackedMessage(packed));
  free(packed);
  const std::string inner = NlsPackMessage(12, 2, "inner");
  char* const nested = strdup(NlsPackMessageNested(12, 6, NLS_NESTED(0), inner.c_str(), "outer"));
  free(NlsFormatPackedMessage(nested));
  free(nested);
  catd = savedCatd;
  defaultCatd = savedDefault;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  path = vexa_fuzz::Work() + "/input.cat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (!vexa_fuzz::WriteWhole(path, data, size)) vexa_fuzz::Fail("cannot write the input", path);
  for (const int forceRead : {0, 1}) {
    nlsCatForceRead = forceRead;
    const int descriptor = KZ2_catopen(path.c_str());
    nlsCatForceRead = 0;
    if (descriptor < 0) continue;
    LookUp(descriptor, data, size);
    if (forceRead == 0) FormatWith(descriptor);
    KZ2_catclose(descriptor);
  }
  return 0;
}
