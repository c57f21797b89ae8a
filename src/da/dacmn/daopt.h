// Pieces of the agents' option modules that the backup side (bdaopt) and the restore side
// (rdaopt) share: record texts, the argument cursor, the option rows with the parse of one
// level of arguments through them and the usage text they make, the early options OptInit
// takes before the library starts, the version printing, the parse of collected option
// words, the identification exchange with the session manager and the quick exit before the
// agent has started. What differs between the agents (handles, buffers, tables, their
// handlers and OptFreeAll) comes in as parameters; nothing here refers to an agent's record.
#pragma once

#include <ctype.h>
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
  // The argument that follows is an option word ('-' and a letter): in a value's place it
  // means the value was left out ("-input -into /x"). "-" alone and "-5" are values.
  bool OptionFollows() const {
    return HasAny() && argv[i + 1][0] == '-' && isalpha(static_cast<unsigned char>(argv[i + 1][1]));
  }
  // The option in hand has no value where it needs one.
  void Missing() const {
    if (missing) missing(argv[option]);
  }
  // TakeValue and TakeAny of a value the option cannot do without (NeedAny: an option word
  // that follows is no value).
  const char* NeedValue() {
    if (!HasValue()) Missing();
    return TakeValue();
  }
  const char* NeedAny() {
    if (!HasAny() || OptionFollows()) Missing();
    return TakeAny();
  }
  // True when `count` value arguments follow (they are not taken).
  bool NeedValues(int count) {
    if (Values(count) == count) return true;
    Missing();
    return false;
  }
  // The rest of the level is not parsed.
  void EndLevel() { i = argc; }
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

// An agent that takes itself to be run by a session manager (`con`: "/dev/tty" cannot be
// opened) needs the session manager's connection, a socket, on descriptors 0 and 1. One
// started by nobody (cron, a systemd unit, `setsid cmd </dev/null >log 2>&1`) has neither:
// it says so in plain text on standard error, and the process ends with 4 (after freeAll,
// the agent's OptFreeAll) before it has read or written anything. Otherwise nothing.
void DaOptRefuseStartWithoutController(int con, void (*freeAll)(void));
// The same for an agent that only a session manager runs (dirbrowse, which has no terminal
// mode): without the session manager's connection on descriptors 0 and 1, from a terminal
// too, it says so in plain text on standard error and the process ends with 4, before it
// has written anything to descriptor 1.
void DaOptRefuseStartWithoutSessionManager(void (*freeAll)(void));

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

// ---- Option rows ---------------------------------------------------------------------------
// An agent keeps its options in one X-macro list (BDA_OPTIONS, RDA_OPTIONS), one row per
// option: X(Name, id, keyword, effect, usage). From it the agent's module makes the id
// kIdName, its row of optTab, its DaOptRow, its lines of the usage text and the row count.
// The keyword is a CliKeyword pattern, "[no_]" before it when the "no_" form is allowed.
// Rows may share an id (two spellings of one option) only with the same effect.
//
// An effect is one of these kinds. "A value follows": the next argument exists and does
// not begin with '-'; where a value or an argument must follow and none does, the
// cursor's `missing` ends the agent.
enum {
  DA_OPT_NONE = 0,       // accepted, no effect
  DA_OPT_UNKNOWN,        // known to the table (abbreviations stay unambiguous), refused as an
                         // unknown option
  DA_OPT_SET,            // *number = on, or off when given as "no_..."
  DA_OPT_NO_FORM,        // *number = 1 when given as "no_..."; the plain form does nothing
  DA_OPT_INT,            // a value follows: *number = DaOptToInt(value)
  DA_OPT_INT_ANY,        // an argument follows, whatever it is: *number = DaOptToInt(it)
  DA_OPT_INT_LAST,       // one or more values follow: *number = DaOptToInt(the last)
  DA_OPT_TEXT,           // a value follows: *text = a heap copy of it
  DA_OPT_TEXT_ANY,       // an argument follows, whatever it is: *text = a heap copy of it
  DA_OPT_PATH,           // as TEXT, the copy cleaned as a path name (StrCleanPathnameEx)
  DA_OPT_PATH_ANY,       // as TEXT_ANY, the copy cleaned as a path name
  DA_OPT_SKIP_VALUE,     // a value follows and is passed over
  DA_OPT_SKIP_ANY,       // an argument follows, whatever it is, and is passed over
  DA_OPT_SKIP_LIST,      // one or more values follow and are passed over
  DA_OPT_SKIP_OPTIONAL,  // the values that follow, if any and at most `most`, are passed over
  DA_OPT_CALL,           // the agent's handler `call` applies it
};

struct DaOptRow;
// Applies the option of `row` at the cursor (c.i on the option word; moves c.i past what it
// takes); negated is 1 for the "no_" form. May read its targets from row.effect.
typedef void (*DaOptHandler)(DaOptCursor& c, const DaOptRow& row, int negated);

// What the parser does with an option; the fields a kind does not use stay at their defaults.
struct DaOptEffect {
  int kind = DA_OPT_NONE;       // DA_OPT_*
  int32_t* number = nullptr;    // SET, NO_FORM, INT*
  int32_t on = 1;               // SET
  int32_t off = 0;              // SET
  char** text = nullptr;        // TEXT*, PATH*
  ArgvVector* list = nullptr;   // a handler's own
  int most = INT32_MAX;         // SKIP_OPTIONAL
  DaOptHandler call = nullptr;  // CALL
  constexpr bool operator==(const DaOptEffect&) const = default;
};

// One option as the row list gives it.
struct DaOptRow {
  int id;
  const char* pattern;  // CliKeyword pattern (without "[no_]")
  int flags;            // CLI_KW_NEGATABLE when the keyword had "[no_]"
  DaOptEffect effect;
  const char* usage;  // its lines of the usage text, each ended by "\n"; "" for none
};

// An agent's table: optTab and its rows, row k of both being the same option.
struct DaOptTable {
  const CliKeyword* keywords;
  const DaOptRow* rows;
  int count;
  // Ends the agent: an option (as written) without the value it needs.
  void (*missing)(const char* option);
  // An argument where an option is due, a word no row has or a DA_OPT_UNKNOWN row's word
  // (as written); may end the agent, else parsing goes on with the next argument.
  void (*unknown)(const char* argument);
};

// Applies `effect` at the cursor as a row of that effect would be applied.
void DaOptApply(DaOptCursor& c, const DaOptRow& row, const DaOptEffect& effect, int negated);

// Applies argv[1..argc) (argv[0] the program name) through the table, in order: traces
// every argument, looks each word up (CliKwLookup) and applies the first row of its id.
void DaOptParseLevel(int argc, char** argv, const DaOptTable& table);

// "Options:" and a new line, then the usage texts of the rows in row order, as one text on
// standard output.
void DaOptPrintUsage(const DaOptRow* rows, int count);

// The keyword column of a row: the pattern and the flags of optTab.
constexpr bool DaOptNegatable(const char* keyword) {
  const char prefix[] = "[no_]";
  for (int k = 0; k < 5; ++k)
    if (keyword[k] != prefix[k]) return false;
  return true;
}
constexpr const char* DaOptPattern(const char* keyword) {
  return DaOptNegatable(keyword) ? keyword + 5 : keyword;
}
constexpr int DaOptFlags(const char* keyword) {
  return DaOptNegatable(keyword) ? CLI_KW_NEGATABLE : 0;
}

// True when rows that share an id have the same effect and no two rows the same pattern:
// checked at compile time over each agent's rows.
constexpr bool DaOptRowsAgree(const DaOptRow* rows, int count) {
  const auto same = [](const char* a, const char* b) {
    for (; *a && *a == *b; ++a) ++b;
    return *a == *b;
  };
  for (int a = 0; a < count; ++a)
    for (int b = a + 1; b < count; ++b) {
      if (rows[a].id == rows[b].id && !(rows[a].effect == rows[b].effect)) return false;
      if (same(rows[a].pattern, rows[b].pattern)) return false;
    }
  return true;
}

// Effects of the shared kinds.
constexpr DaOptEffect DaOptNone() { return {}; }
constexpr DaOptEffect DaOptUnknown() { return {.kind = DA_OPT_UNKNOWN}; }
constexpr DaOptEffect DaOptFlag(int32_t* number) { return {.kind = DA_OPT_SET, .number = number}; }
// *number = value in either form.
constexpr DaOptEffect DaOptSet(int32_t* number, int32_t value) {
  return {.kind = DA_OPT_SET, .number = number, .on = value, .off = value};
}
// *number = on, or off for the "no_" form.
constexpr DaOptEffect DaOptChoice(int32_t* number, int32_t on, int32_t off) {
  return {.kind = DA_OPT_SET, .number = number, .on = on, .off = off};
}
constexpr DaOptEffect DaOptNoForm(int32_t* number) {
  return {.kind = DA_OPT_NO_FORM, .number = number};
}
constexpr DaOptEffect DaOptInt(int32_t* number) { return {.kind = DA_OPT_INT, .number = number}; }
constexpr DaOptEffect DaOptIntAny(int32_t* number) {
  return {.kind = DA_OPT_INT_ANY, .number = number};
}
constexpr DaOptEffect DaOptIntLast(int32_t* number) {
  return {.kind = DA_OPT_INT_LAST, .number = number};
}
constexpr DaOptEffect DaOptText(char** text) { return {.kind = DA_OPT_TEXT, .text = text}; }
constexpr DaOptEffect DaOptTextAny(char** text) { return {.kind = DA_OPT_TEXT_ANY, .text = text}; }
constexpr DaOptEffect DaOptPath(char** text) { return {.kind = DA_OPT_PATH, .text = text}; }
constexpr DaOptEffect DaOptPathAny(char** text) { return {.kind = DA_OPT_PATH_ANY, .text = text}; }
constexpr DaOptEffect DaOptSkipValue() { return {.kind = DA_OPT_SKIP_VALUE}; }
constexpr DaOptEffect DaOptSkipAny() { return {.kind = DA_OPT_SKIP_ANY}; }
constexpr DaOptEffect DaOptSkipList() { return {.kind = DA_OPT_SKIP_LIST}; }
constexpr DaOptEffect DaOptSkipOptional(int most = INT32_MAX) {
  return {.kind = DA_OPT_SKIP_OPTIONAL, .most = most};
}
constexpr DaOptEffect DaOptCall(DaOptHandler call, ArgvVector* list = nullptr) {
  return {.kind = DA_OPT_CALL, .list = list, .call = call};
}

// The rows of an X-macro list: X(Name, id, keyword, effect, usage) as optTab and DaOptRow
// initialisers, and as a count.
#define DA_OPT_KEYWORD(name, id, keyword, effect, usage) \
  {id, DaOptPattern(keyword), DaOptFlags(keyword)},
#define DA_OPT_ROW(name, id, keyword, effect, usage) \
  {id, DaOptPattern(keyword), DaOptFlags(keyword), effect, usage},
#define DA_OPT_ID(name, id, keyword, effect, usage) kId##name = id,
#define DA_OPT_ONE(...) +1
