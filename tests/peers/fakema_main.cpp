// Command-line test media agent for trying an agent's data path by hand: serves one session
// (see fakema.h) for a backup agent, or with --serve FILE delivers a stored stream to a
// restore agent; prints "port P key K" once it listens, and the summary of what it saw
// when the session ends. Exit status 0 when nothing was wrong, 1 when the peer found
// faults, 2 for a usage or start failure. SIGINT and SIGTERM end the session cleanly (the
// segment is removed); SIGHUP releases blocks held back by --hold-after.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "fakema.h"

namespace {

// Prints the option list to stderr. main calls it for any argument it cannot take (an unknown
// option, a missing value or a value that does not parse) and then exits with status 2.
void Usage() {
  fprintf(stderr,
          "usage: fakema [options]\n"
          "  --mode direct|remote|local   data path served (default direct)\n"
          "  --port P                     listening port on 127.0.0.1 (default: any)\n"
          "  --bufsize N --bufnum N --bufoffset N --section N   geometry\n"
          "  --offer V                    protocol offer (repeatable, in order)\n"
          "  --no-frame                   do not require start and end records\n"
          "  --refuse-first               first message MSG_ABORT\n"
          "  --withhold-after N           acknowledge only the first N blocks\n"
          "  --close-after N              close after N blocks\n"
          "  --reset-after N              reset after N blocks (repeatable)\n"
          "  --reconnect                  accept a reconnection after a reset\n"
          "  --answer-stop                answer MSG_STOP with MSG_STOP\n"
          "  --mute                       accept the connection and never send anything\n"
          "  --store FILE                 append every block to FILE\n"
          "  --timeout S                  safety stop (default 3600)\n"
          "serving a restore:\n"
          "  --serve FILE                 deliver the stored stream in FILE (blocks back to back)\n"
          "  --no-check                   do not check the stored stream\n"
          "  --hold-after N               announce only the first N blocks until SIGHUP\n"
          "  --corrupt KIND@N             fault at stored block N (repeatable); KIND is one of\n"
          "                               bad-magic bad-version wrong-sequence repeat-block\n"
          "                               drop-block record-past-end bad-record-magic\n"
          "                               bad-record-version repeat-record skip-record\n"
          "  --close-on-close             close the connection on MSG_CLOSE\n"
          "  --reopen-from-start          a reopen serves from the first block again\n"
          "  --write-served OUT           write the blocks that would be served (with the\n"
          "                               faults, padded to the geometry's block size) to OUT\n"
          "                               and end: input for a restore's file mode\n"
          "  (--refuse-first, --close-after and --reset-after apply; the counts are blocks\n"
          "  announced)\n");
}

// "KIND@N".
bool FaultArg(int argc, char** argv, int* i, fakema::ServeFault* out) {
  // Takes the next argument as the value and advances *i past it. It fails when no argument
  // follows, so "--corrupt" at the end of the line is a usage error.
  if (*i + 1 >= argc) return false;
  const std::string a = argv[++*i];
  const size_t at = a.find('@');
  // The text before '@' must be one of the names ParseCorruption knows. For example,
  // "drop-block@3" yields kind kDropBlock at stored block 3.
  if (at == std::string::npos || !fakema::ParseCorruption(a.substr(0, at), &out->kind))
    return false;
  char* end = nullptr;
  const long v = strtol(a.c_str() + at + 1, &end, 10);
  // The whole rest after '@' must be a decimal number from 0 to 1000000000, which also keeps the
  // cast to int below in range. "drop-block@" fails because nothing was read, "drop-block@3x"
  // fails on the trailing character, and "drop-block@-1" fails on the range.
  if (end == a.c_str() + at + 1 || *end != '\0' || v < 0 || v > 1000000000) return false;
  out->block = int(v);
  return true;
}

// Reads the next argument as a decimal int into *out and advances *i past it. A value with
// trailing characters, such as "12x", is refused.
bool IntArg(int argc, char** argv, int* i, int* out) {
  if (*i + 1 >= argc) return false;
  char* end = nullptr;
  const long v = strtol(argv[++*i], &end, 10);
  if (*end != '\0') return false;
  *out = int(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fakema::Options opt;
  std::string writeServed;
  // The command-line peer keeps no blocks in memory; blocks are kept only when --store names a
  // file to append them to.
  opt.keepBlocks = false;
  // The safety stop defaults to an hour here, not the library's 300 seconds, which matches the
  // default the usage text shows.
  opt.timeoutSeconds = 3600;
  // Each option that takes a value consumes it by advancing i. An unknown option, or --mode,
  // --store, --serve or --write-served as the last argument, falls through to ok = false.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    int v = 0;
    bool ok = true;
    if (a == "--mode" && i + 1 < argc) {
      const std::string m = argv[++i];
      if (m == "direct") {
        opt.mode = fakema::Mode::kDirect;
      } else if (m == "remote") {
        opt.mode = fakema::Mode::kNetRemote;
      } else if (m == "local") {
        opt.mode = fakema::Mode::kNetLocal;
      } else {
        ok = false;
      }
    } else if (a == "--port") {
      ok = IntArg(argc, argv, &i, &opt.port);
    } else if (a == "--bufsize") {
      ok = IntArg(argc, argv, &i, &opt.bufSize);
    } else if (a == "--bufnum") {
      ok = IntArg(argc, argv, &i, &opt.bufNum);
    } else if (a == "--bufoffset") {
      ok = IntArg(argc, argv, &i, &opt.bufOffset);
    } else if (a == "--section") {
      ok = IntArg(argc, argv, &i, &opt.section);
    } else if (a == "--offer") {
      ok = IntArg(argc, argv, &i, &v);
      opt.protocolOffers.push_back(v);
    } else if (a == "--no-frame") {
      opt.checkStreamFrame = false;
    } else if (a == "--refuse-first") {
      opt.refuseFirst = true;
    } else if (a == "--withhold-after") {
      ok = IntArg(argc, argv, &i, &opt.withholdAcksAfter);
    } else if (a == "--close-after") {
      ok = IntArg(argc, argv, &i, &opt.closeAfterBlocks);
    } else if (a == "--reset-after") {
      ok = IntArg(argc, argv, &i, &v);
      opt.resetAfterBlocks.push_back(v);
    } else if (a == "--reconnect") {
      opt.acceptReconnect = true;
    } else if (a == "--answer-stop") {
      opt.answerStop = true;
    } else if (a == "--mute") {
      opt.mute = true;
    } else if (a == "--store" && i + 1 < argc) {
      opt.storePath = argv[++i];
    } else if (a == "--timeout") {
      ok = IntArg(argc, argv, &i, &opt.timeoutSeconds);
    } else if (a == "--serve" && i + 1 < argc) {
      opt.serve = true;
      opt.servePath = argv[++i];
    } else if (a == "--no-check") {
      opt.checkServed = false;
    } else if (a == "--hold-after") {
      ok = IntArg(argc, argv, &i, &opt.holdAfterBlocks);
    } else if (a == "--corrupt") {
      fakema::ServeFault f;
      ok = FaultArg(argc, argv, &i, &f);
      opt.serveFaults.push_back(f);
    } else if (a == "--close-on-close") {
      opt.closeOnClose = true;
    } else if (a == "--reopen-from-start") {
      opt.reopenFromStart = true;
    } else if (a == "--write-served" && i + 1 < argc) {
      writeServed = argv[++i];
    } else {
      ok = false;
    }
    if (!ok) {
      Usage();
      return 2;
    }
  }

  // With --write-served, the planned stream (faults applied, blocks padded) is written and the
  // program ends without listening. It needs --serve as the source and exits with 0 on success, or
  // 2 with a reason.
  if (!writeServed.empty()) {
    std::string why;
    if (!opt.serve || !fakema::WriteServedFile(opt, writeServed, &why)) {
      fprintf(stderr, "fakema: %s\n", opt.serve ? why.c_str() : "--write-served needs --serve");
      return 2;
    }
    return 0;
  }

  // The signals are taken by a thread of their own; the peer's thread inherits the mask.
  sigset_t set;
  // The signals are blocked before the Peer is built and started, so the session's thread inherits
  // the mask. The signals then reach only sigwait in the waiter thread instead of killing the
  // process with the segment still in place.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIGUSR1 is not for the user: main sends it to the waiter to wake it once the session has ended
  // by itself.
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakema::Peer peer(opt);
  std::string why;
  if (!peer.Start(&why)) {
    fprintf(stderr, "fakema: %s\n", why.c_str());
    return 2;
  }
  // A driving script reads this line to learn where to connect. The key is -1 when the mode has no
  // segment. The flush makes the line visible at once even when stdout is a pipe.
  printf("port %d key %d\n", peer.port(), peer.shmKey());
  fflush(stdout);

  // Each SIGHUP releases blocks held back by --hold-after and waits again. SIGINT or SIGTERM calls
  // Stop, which makes Wait return. SIGUSR1 ends the loop without calling Stop, because the session
  // is already over.
  std::thread waiter([&peer, set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0 && sig == SIGHUP) peer.Release();
    if (sig != SIGUSR1) peer.Stop();
  });
  const fakema::Result r = peer.Wait();
  // The wake-up must come after Wait and before join; without it the waiter would stay in sigwait
  // and join would never return.
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  fputs(r.Dump().c_str(), stdout);
  // Exit status 1 when the peer recorded any protocol, framing or stream error, 0 otherwise.
  return r.Clean() ? 0 : 1;
}
