// Named catalogue messages: the id of a message (its set and number), and packing and
// reporting by id. The ids themselves (kMsg<Name>) are generated at build time from the
// message table (src/lib/cmn/cat/messages.txt) into cmn/cat/msgids.h, which includes this.
// Rules: code names its catalogue messages only through the generated ids, so that a
// message the table lacks cannot be named at all; the arguments follow the table's text.
#pragma once

#include <stdarg.h>

#include "cmn/cat/nlscat.h"
#include "cmn/erh.h"
#include "cmn/nls.h"

struct NlsMsgId {
  int set;
  int number;
};

// NlsPackMessage of a named message.
inline const char* NlsPackId(NlsMsgId id, ...) {
  va_list args;
  va_start(args, id);
  const char* const packed = NlsPackMessageNestedVA(id.set, id.number, 0, args);
  va_end(args);
  return packed;
}

// NlsPackMessageNested of a named message.
inline const char* NlsPackIdNested(NlsMsgId id, unsigned nested, ...) {
  va_list args;
  va_start(args, nested);
  const char* const packed = NlsPackMessageNestedVA(id.set, id.number, nested, args);
  va_end(args);
  return packed;
}

// NlsGetMessage of a named message.
inline const char* NlsGetId(NlsMsgId id, ...) {
  va_list args;
  va_start(args, id);
  const char* const text = NlsGetMessageVA(id.set, id.number, args);
  va_end(args);
  return text;
}

// Reports the named message `id` with its arguments (ERH_FULL_REPORT_PACKED of its packed
// form): the one way the code reports a catalogue message of its own.
#define ERH_REPORT_MSG(function, level, id, ...)                                              \
  ErhFullReportPackedM((function), (level), NlsPackId((id)__VA_OPT__(, ) __VA_ARGS__), rcsId, \
                       __LINE__)
