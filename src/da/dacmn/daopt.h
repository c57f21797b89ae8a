// Pieces of the agents' option modules that the backup side (bdaopt) and the restore side
// (rdaopt) share: record texts, the argument cursor, the early options OptInit takes before
// the library starts, the version and usage printing, the parse of collected option words,
// the identification exchange with the session manager and the quick exit before the agent
// has started. What differs between the agents (handles, buffers, tables, their parser and
// OptFreeAll) comes in as parameters; nothing here refers to an agent's own record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cmn/argv.h"
#include "cmn/clikw.h"

// Walks one level's arguments; `i` is the argument in hand. Used by the agents' parsers.
// An option (at `option`, which the parser sets before it applies one) whose value is
// missing is handed to `missing` as it was written; `missing` ends the agent. Without one,
// the Need calls return as the Take calls do.
struct DaOptCursor {
  int argc;
  char** argv;
  int i;
  void (*missing)(const char* option) = nullptr;
  int option = 0;

  // An argument follows and does not begin with '-'.
  bool HasValue() const { return i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-'; }
  const char* TakeValue() { return HasValue() ? argv[++i] : nullptr; }
  // An argument follows, whatever it is.
  bool HasAny() const { return i + 1 < argc && argv[i + 1]; }
  const char* TakeAny() { return HasAny() ? argv[++i] : nullptr; }
  // The option in hand has no value where it needs one.
  void Missing() const {
    if (missing) missing(argv[option]);
  }
  // TakeValue and TakeAny of a value the option cannot do without.
  const char* NeedValue() {
    if (!HasValue()) Missing();
    return TakeValue();
  }
  const char* NeedAny() {
    if (!HasAny()) Missing();
    return TakeAny();
  }
  // True when `count` value arguments follow (they are not taken).
  bool NeedValues(int count) {
    if (Values(count) == count) return true;
    Missing();
    return false;
  }
  void SkipAny() {
    if (HasAny()) ++i;
  }
  // How many value arguments follow, counting at most `most`.
  int Values(int most) const {
    int n = 0;
    while (n < most && i + 1 + n < argc && argv[i + 1 + n] && argv[i + 1 + n][0] != '-') ++n;
    return n;
  }
  // At most `most` value arguments skipped.
  void SkipValues(int most) { i += Values(most); }
  void SkipList() {
    while (HasValue()) ++i;
  }
};

extern "C" {

// Frees *field when it is set and leaves it null.
void DaOptFreeText(char** field);
// Replaces *field by a heap copy of value ("" for null).
void DaOptSetText(char** field, const char* value);
// A leading decimal number as atoi reads it, held to the 32-bit range instead of
// overflowing; 0 when no number starts the text.
int32_t DaOptToInt(const char* text);

// Remembers the base name of argv[0] (none when argc < 1 or argv[0] is null) for
// DaOptPrintVersion.
void DaOptSetProgBase(int argc, char** argv);
// Sets the program name to the remembered base name (when there is one) and prints the
// long version text and a newline on standard output.
void DaOptPrintVersion(void);
// Prints the lines, each followed by `separator`, as one text on standard output.
void DaOptPrintLines(const char* const* lines, size_t count, const char* separator);

// An agent that takes itself to be run by a session manager (`con`: "/dev/tty" cannot be
// opened) needs the session manager's connection, a socket, on descriptors 0 and 1. One
// started by nobody (cron, a systemd unit, `setsid cmd </dev/null >log 2>&1`) has neither:
// it says so in plain text on standard error, and the process ends with 4 (after freeAll,
// the agent's OptFreeAll) before it has read or written anything. Otherwise nothing.
void DaOptRefuseStartWithoutController(int con, void (*freeAll)(void));

// The early options of OptInit: where a row is given, its values are stored (each text a
// heap copy through DaOptSetText). A null field leaves that option alone.
typedef struct DaOptEarly {
  const CliKeyword* table;  // the agent's optTab
  int rows;
  int idDebug;  // -debug <ranges> <suffix> <select>
  char** debugRanges;
  char** debugSuffix;
  char** debugSelect;
  int idReport;  // -report <level>
  int32_t* reportLevel;
  int idName;  // -name <name>
  char** name;
} DaOptEarly;
void DaOptTakeEarly(int argc, char** argv, const DaOptEarly* early);

// Plain options: keywords whose whole effect is one of these on one field of the record.
enum {
  DA_OPT_PLAIN_NONE = 0,    // accepted, no effect
  DA_OPT_PLAIN_FLAG,        // *number = 1, or 0 when given as "no_..."
  DA_OPT_PLAIN_INT,         // a value follows: *number = DaOptToInt(value)
  DA_OPT_PLAIN_TEXT,        // a value follows: *text = a heap copy of it
  DA_OPT_PLAIN_SKIP_VALUE,  // a value that follows is passed over
  DA_OPT_PLAIN_SKIP_LIST,   // one or more values follow and are passed over
  DA_OPT_PLAIN_SKIP_ANY,    // the values that follow, if any, are passed over
};
// "A value follows": the next argument exists and does not begin with '-'. Where one must
// follow and none does, the cursor's `missing` ends the agent.
typedef struct DaOptPlain {
  int id;           // keyword id of the agent's optTab
  int kind;         // DA_OPT_PLAIN_*
  int32_t* number;  // FLAG, INT
  char** text;      // TEXT
} DaOptPlain;
// Applies keyword `id` at the cursor when one of the `count` rows has it and returns 1;
// returns 0, having done nothing, when none has.
int DaOptApplyPlain(DaOptCursor* c, const DaOptPlain* rows, size_t count, int id, int negated);

// One level of option arguments (argv[0] the program name) applied to the agent's record.
typedef void (*DaOptParser)(int argc, char** argv);
// Parses words[start..count) with `parse` over a copy of the item pointers, so that the
// parse may add to `words` (moving its item array) without harm. Nothing when start is not
// below the count.
void DaOptParseWords(ArgvVector* words, uint32_t start, DaOptParser parse);

// Ends the process before the agent has started: with con, tells the session manager the
// code on `handle` (MSG_ABORT with the code, or MSG_STOP for 0; built in `buffer` of
// `size` bytes, or in a buffer of its own when buffer is null or size is not positive) and
// closes the connection; failures are traced under "DaQuickExit" and cleared. Then
// freeAll (the agent's OptFreeAll), IpcExit when IPC is up, CmnExit; exit status 0.
[[noreturn]] void DaOptQuickExit(int handle, char* buffer, int size, int con, int code,
                                 void (*freeAll)(void));

// DaOptQuickExit for an agent that ends with `code` as its exit status: an option error
// before the agent has started.
[[noreturn]] void DaOptFailExit(int handle, char* buffer, int size, int con, int code,
                                void (*freeAll)(void));

// The identification exchange of an agent started with -msg_begin.
typedef struct DaOptIdentification {
  int handle;             // the controller connection
  char* buffer;           // its message buffer (DACMN_IPC_BUFSIZE bytes), or null
  int con;                // controller mode, passed to the quick exit
  const char* function;   // function named in the exchange's reports and traces
  const char* progName;   // put before the words of every options message
  ArgvVector* words;      // keeps the words of the options messages for the process
  DaOptParser parse;      // applies them
  void (*freeAll)(void);  // the agent's OptFreeAll, for the quick exit
} DaOptIdentification;
// Receives messages until MSG_BEGIN, waiting DaIdentificationTimeout() seconds for each:
// answers MSG_PROTOCOL, applies every MSG_OPTIONS, returns at MSG_BEGIN. Nothing received,
// a failed answer or an unknown message: 12/16000, 12/16003, 12/16004 at major level and
// DaOptQuickExit with 3; abort or stop: 12/16001, 12/16002 as a warning and
// DaOptQuickExit with 0.
void DaOptIdentificationLoop(const DaOptIdentification* id);

}  // extern "C"

// Rows of a plain-option table.
constexpr DaOptPlain DaOptNone(int id) { return {id, DA_OPT_PLAIN_NONE, nullptr, nullptr}; }
constexpr DaOptPlain DaOptFlag(int id, int32_t* number) {
  return {id, DA_OPT_PLAIN_FLAG, number, nullptr};
}
constexpr DaOptPlain DaOptInt(int id, int32_t* number) {
  return {id, DA_OPT_PLAIN_INT, number, nullptr};
}
constexpr DaOptPlain DaOptText(int id, char** text) {
  return {id, DA_OPT_PLAIN_TEXT, nullptr, text};
}
constexpr DaOptPlain DaOptSkipValue(int id) {
  return {id, DA_OPT_PLAIN_SKIP_VALUE, nullptr, nullptr};
}
constexpr DaOptPlain DaOptSkipList(int id) {
  return {id, DA_OPT_PLAIN_SKIP_LIST, nullptr, nullptr};
}
constexpr DaOptPlain DaOptSkipAny(int id) { return {id, DA_OPT_PLAIN_SKIP_ANY, nullptr, nullptr}; }
