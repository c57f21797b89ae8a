// Received message texts and packed messages. The input is one received payload (NULs
// and all), in a buffer of exactly its size: it is parsed as a message text within that
// size (fields, typed fields), then taken as a packed message the way the receivers take
// one (MSG_MSG flattened and formatted, the session-manager forms, SKprintf, float and
// literal fields). Then the packing side: texts of the input packed as arguments, alone,
// nested in another packed message and in positional formats, must come back unchanged
// when the receiver formats them (an argument is always data).
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmn/nls.h"
#include "cmn/strmsg.h"
#include "da/dacmn/datapath.h"
#include "fuzzutil.h"
#include "received.h"

namespace {

FILE* devNull = nullptr;

// A heap copy of the bytes with `nuls` NULs after them.
char* Copy(std::string_view bytes, size_t nuls) {
  char* const copy = static_cast<char*>(malloc(bytes.size() + nuls));
  memcpy(copy, bytes.data(), bytes.size());
  memset(copy + bytes.size(), 0, nuls);
  return copy;
}

void ParseFields(char* text, size_t size) {
  StrMsg view;
  StrMsgInitL(&view);
  vexa_fuzz::WalkReceived(&view, text, size);
  // Typed fields as the agents read them from peers.
  static const char* const kFormats[] = {"%d%d%d%d%d%d%d", "%u%l%O%f", "%S%S%S", "%p%d%S"};
  for (const char* format : kFormats) {
    if (DpStartView(&view, text, size) < 0) break;
    int i[7] = {};
    unsigned u = 0;
    unsigned long l = 0;
    uint32_t o[2] = {};
    double f = 0;
    char s1[16], s2[64], s3[1024];
    void* p = nullptr;
    switch (format[1]) {
      case 'd':
        StrParseMessageFL(&view, format, &i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &i[6]);
        break;
      case 'u':
        StrParseMessageFL(&view, format, &u, &l, o, &f);
        break;
      case 'S':
        StrParseMessageFL(&view, format, s1, sizeof s1, s2, sizeof s2, s3, sizeof s3);
        break;
      default:
        StrParseMessageFL(&view, format, &p, &i[0], s2, sizeof s2);
        break;
    }
  }
  if (DpStartView(&view, text, size) >= 0) {
    char* fields[8] = {};
    StrParseMessageL(&view, 8, fields);
  }
  StrMsgFreeL(&view);
}

// The receivers' ways with a packed message.
void FormatReceived(std::string_view input) {
  // A media agent's MSG_MSG: flattened within its size, then formatted.
  char* text = Copy(input, 1);
  DpFlatten(text, input.size());
  free(NlsFormatPackedMessage(text));
  free(text);
  // A whole message or a flattened one from the session manager.
  text = Copy(input, 2);
  NlsGetSingleFromSM(text);
  free(text);
  text = Copy(input, 1);
  NlsExtractFromSM(text);
  free(text);
  text = Copy(input, 2);
  free(SKprintf(text));
  free(text);
  text = Copy(input, 2);  // a message text ends with two NULs
  FPrintPackedMessage(devNull, text);
  free(text);
  text = Copy(input, 1);
  StrFromFloat(text);
  NlsFormatLiteral(text);
  isformat(text);
  free(text);
}

// A packed message formatted by the receiver.
std::string Formatted(const char* packed) {
  char* const copy = strdup(packed);
  char* const text = NlsFormatPackedMessage(copy);
  std::string result = text ? text : "(null)";
  free(text);
  free(copy);
  return result;
}

void Expect(const std::string& got, const std::string& want, const char* what) {
  if (got != want)
    vexa_fuzz::Fail("a packed argument did not come back as it was sent",
                    std::string(what) + ": got \"" + got + "\", sent \"" + want + "\"");
}

// Texts of the input packed as arguments come back unchanged (12/2 "%s", 12/6 "%s\nSystem
// error: %s", 12/1 with six positional arguments out of order), whatever their form: an
// argument text is data unless the sender nests it. A text is cut to 150 bytes (escaped,
// six of them still fit one packed message).
void PackRoundTrip(std::string_view input) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= input.size() && parts.size() < 6;) {
    const size_t nul = input.find('\0', at);
    const size_t end = nul == std::string_view::npos ? input.size() : nul;
    parts.emplace_back(input.substr(at, std::min<size_t>(end - at, 150)));
    at = end + 1;
  }
  while (parts.size() < 6) parts.emplace_back();
  const std::string& a = parts[0];
  Expect(Formatted(NlsPackMessage(12, 2, a.c_str())), a, "12/2");

  const std::string inner = NlsPackMessage(12, 2, a.c_str());
  Expect(Formatted(NlsPackMessageNested(12, 6, NLS_NESTED(0), inner.c_str(), parts[1].c_str())),
         a + "\nSystem error: " + parts[1], "12/2 nested in 12/6");

  // [%1$s] From: %3$s@%4$s "%6$s"  Time: %2$s\n%5$s
  Expect(Formatted(NlsPackMessage(12, 1, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                                  parts[3].c_str(), parts[4].c_str(), parts[5].c_str())),
         "[" + parts[0] + "] From: " + parts[2] + "@" + parts[3] + " \"" + parts[5] +
             "\"  Time: " + parts[1] + "\n" + parts[4],
         "12/1");
}

// The bytes of a message built with the product's message buffer.
std::string Built(int number, const char* format, ...) {
  StrMsg msg;
  StrMsgInitL(&msg);
  StrMsgStartExL(&msg, nullptr, 0, number, 0);
  va_list args;
  va_start(args, format);
  if (format) StrMsgFAppendVAL(&msg, format, args);
  va_end(args);
  const char* const text = StrMsgGetBufL(&msg);
  std::string bytes(text, StrMsgTSize(text));
  StrMsgFreeL(&msg);
  return bytes;
}

// A packed message as it arrives (its 0x03 back to NULs) and as it is flattened.
void PackedSeeds(const std::string& name, const char* packed) {
  std::string flat = std::string(packed) + '\0';
  vexa_fuzz::WriteSeed(name + "-flattened", flat);
  std::string received = flat + '\0';
  for (char& c : received)
    if (c == NLS_NEST) c = '\0';
  vexa_fuzz::WriteSeed(name, received);
}

void WriteSeeds() {
  vexa_fuzz::WriteSeed("listen", Built(10, "%d%d%d%d%d%d", 1711276032, 524288, 0, 64, 8192, 0));
  vexa_fuzz::WriteSeed("data", Built(24, "%d%d", 4711, 5));
  vexa_fuzz::WriteSeed("status", Built(33, "%d%d%d%d%d%d%O%O", 1, 2, 0, 3, 4, 5, uint32_t(7),
                                       uint32_t(1), uint32_t(123456), uint32_t(0)));
  vexa_fuzz::WriteSeed("fields", Built(269, "%s%s%u%f", "-trees", "/home/a b", 42u, 2.5));
  PackedSeeds("packed-option-file", NlsPackMessage(12, 1033, "/etc/opts", "No such file"));
  PackedSeeds("packed-header",
              NlsPackMessage(12, 1, "Warning", "12:00", "volrestore", "host", "text", "id"));
  const std::string inner = NlsPackMessage(12, 2, "inner \x10\x03\x07 text");
  PackedSeeds("packed-nested", NlsPackMessageNested(12, 6, NLS_NESTED(0), inner.c_str(), "outer"));
  const std::string literal = NlsPackLiteral(2001);
  const std::string time = NlsPackTime(1700000000);
  const std::string number = NlsPackFloat(2.5, "%.1f");
  PackedSeeds("packed-typed",
              NlsPackMessageNested(12, 1, NLS_NESTED(0) | NLS_NESTED(1) | NLS_NESTED(2),
                                   literal.c_str(), time.c_str(), number.c_str(), "h", "t", "i"));
  PackedSeeds("packed-missing", NlsPackMessage(250, 1, "no text in the catalogue"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  devNull = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The received text in a buffer of exactly its size.
  char* const received = Copy(input, 0);
  ParseFields(received, size);
  free(received);
  FormatReceived(input);
  PackRoundTrip(input);
  return 0;
}
