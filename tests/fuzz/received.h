// A received message text walked as the data path walks one: within its received size
// (DpStartView), field by field, each field inside the text.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cmn/strmsg.h"
#include "da/dacmn/datapath.h"
#include "fuzzutil.h"

namespace vexa_fuzz {

// The fields of the `size` bytes at `text`; `view` is left on the text (for further parses).
inline void WalkReceived(StrMsg* view, char* text, size_t size) {
  // A text in UTF-16 (byte-order mark first) is parsed from its converted copy.
  const bool converted = size >= 2 && ((uint8_t(text[0]) == 0xFF && uint8_t(text[1]) == 0xFE) ||
                                       (uint8_t(text[0]) == 0xFE && uint8_t(text[1]) == 0xFF));
  if (DpStartView(view, text, size) < 0) return;
  for (int i = 0; i < 100000; ++i) {
    const char* const field = StrParseNextL(view);
    if (!field) break;
    if (!converted && (field < text || field + strlen(field) >= text + size))
      Fail("a parsed field lies outside the received text");
  }
}

}  // namespace vexa_fuzz
