// Stream lister: prints what a backup data stream holds (a file written by an agent's
// network child in file mode, or the blocks the test media agent stored): the start record,
// one line per object (type, permissions, size, data bytes, data records, state, flags,
// name), the end record and totals. Decoding is streamdec's, which shares no code with the
// agents. Exit status 0 for a well-formed stream, 1 when the stream has faults (they go to
// standard error after the listing), 2 for a usage error.
#include <stdio.h>
#include <string.h>

#include <string>

#include "streamdec.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: streamls [-v] FILE\n"
          "  FILE  a stored backup stream; - reads standard input\n"
          "  -v    also list every record of each object\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool records = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-v") == 0) {
      records = true;
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      Usage();
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      fprintf(stderr, "streamls: unknown option %s\n", argv[i]);
      Usage();
      return 2;
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      Usage();
      return 2;
    }
  }
  if (path == nullptr) {
    Usage();
    return 2;
  }

  // Objects are printed as they complete, so a long stream needs no memory per object.
  streamdec::Options opt;
  opt.keepObjects = false;
  opt.keepRecords = records;
  bool headDone = false;
  opt.onObject = [&](const streamdec::Object& o, const streamdec::Listing& sofar) {
    if (!headDone) {
      fputs(streamdec::FormatHead(sofar).c_str(), stdout);
      headDone = true;
    }
    fputs(streamdec::FormatObject(o).c_str(), stdout);
    if (records)
      for (const streamdec::Record& r : o.records)
        fputs(streamdec::FormatRecord(r).c_str(), stdout);
  };
  const streamdec::Listing l = streamdec::DecodeFile(path, opt);
  const bool readable = l.totals.blocks > 0;
  if (readable) {
    if (!headDone) fputs(streamdec::FormatHead(l).c_str(), stdout);
    fputs(streamdec::FormatTail(l).c_str(), stdout);
  }
  fflush(stdout);
  for (const std::string& e : l.errors) fprintf(stderr, "streamls: %s: %s\n", path, e.c_str());
  if (!l.Clean()) {
    fprintf(stderr, "streamls: %s: %zu format error%s\n", path, l.errors.size(),
            l.errors.size() == 1 ? "" : "s");
    return 1;
  }
  return 0;
}
