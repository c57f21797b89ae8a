// Restore options: the option record `opt` of the volume and raw restore agents, its
// lists of trees, sections and files, the keyword table `optTab` with its parser, the
// usage text, and the identification exchange with the session manager before a restore
// begins. Also the controller connection globals the restore modules share.
//
// Every text in the record is a heap copy owned by the record (OptFreeAll releases them
// all and may run more than once). OptInit runs before the library starts; OptParseOptions
// after the report hooks are installed; afterwards the record is read-only but for curTree
// (selection) and the fields the volume checks switch (touch, lock).
// Rule: nothing in this module calls into the record loop, selection or checkpoints; the
// checkpoint status reaches getCkpStatus through a hook.
#pragma once

#include <stdint.h>

#include "cmn/argv.h"
#include "cmn/clikw.h"
#include "da/dacmn/daopt.h"
#include "da/rda/rdaconflict.h"
#include "parse/avec.h"

// The options, one row each: X(Name, id, keyword, effect, usage) as daopt.h describes them.
// The row makes the keyword id kIdName, the row of optTab, what the parser does (a shared
// DaOpt* effect, or DaOptCall with a handler of rdaopt.cpp) and the row's lines of the usage
// text, which follows the row order. -help, -version, -name, -debug and -report are also
// taken by OptInit. A new option is a row here and, where it needs one, its field in
// RdaOptions (a default other than 0 in OptInit) and its handler in rdaopt.cpp.
#define RDA_OPTIONS(X)                                                                             \
  X(Help, 1, "help", DaOptNone(), "\t-help\t\t\t\tprint out option description\n")                 \
  X(Version, 2, "ver[sion", DaOptNone(), "\t-ver[sion\t\t\tprint out module build version\n\n")    \
  X(Name, 16, "name", DaOptSkipValue(), "\t-name <name>\t\t\trestore object name\n\n")             \
  X(Section, 70, "sect[ion", DaOptCall(ParseSections),                                             \
    "\t-sec[tion NewSection1=OldSection1|Section1 ...\n"                                           \
    "\t\t  NewSectionN=OldSectionN|SectionN]\n"                                                    \
    "\t\t\t\t\tname of section - for raw restore\n\n")                                             \
  X(Volume, 3, "vo[lume", DaOptText(&opt.volume),                                                  \
    "\t-vol[ume <pathname>\t\tfilesystem mountpoint\n")                                            \
  X(Trees, 37, "tr[ees", DaOptCall(ParseTrees), "\t-trees {<pathname>}\t\tstarting point(s)\n")    \
  X(Into, 34, "int[o", DaOptCall(ParseInto),                                                       \
    "\t-into {<pathname>}\t\twhere to put restored file\n")                                        \
  X(As, 30, "as", DaOptCall(ParseAs), "\t-as {<pathname>}\t\twhere to put restored file\n")        \
  X(Exclude, 31, "exclude", DaOptCall(ParsePatterns), "\t-exclude {<pathname>}\t\texclude\n")      \
  X(Only, 35, "only", DaOptCall(ParsePatterns),                                                    \
    "\t-only {<pattern>}\t\tinclusive pattern match\n")                                            \
  X(Skip, 32, "skip", DaOptCall(ParsePatterns),                                                    \
    "\t-skip {<pattern>}\t\texclusive pattern match\n\n")                                          \
  X(Variables, 24, "var[iables", DaOptCall(ParseVariable),                                         \
    "\t-var[iable <name=value>\t\tuser defined options\n\n")                                       \
  X(Lock, 55, "[no_]lock", DaOptFlag(&opt.lock),                                                   \
    "\t-[no_]lock\t\t\tforce shared locking during restore\n")                                     \
  X(Touch, 50, "[no_]touch", DaOptFlag(&opt.touch),                                                \
    "\t-[no_]touch\t\t\tdon't reset files' time attributes\n")                                     \
  X(Preview, 7, "[no_]preview", DaOptCall(ParsePreview),                                           \
    "\t-[no_]preview\t\t\tno physical restore, just fake\n")                                       \
  X(Verify, 27, "verify", DaOptCall(ParseVerify),                                                  \
    "\t-verify\t\t\tobject verification: -preview + BAR objects support\n")                        \
  X(Profile, 8, "[no_]pro[file", DaOptFlag(&opt.profile),                                          \
    "\t-[no_]profile\t\t\treport profiling statistics\n")                                          \
  X(Sparse, 36, "[no_]sp[arse", DaOptFlag(&opt.sparse),                                            \
    "\t-[no_]sparse\t\t\trestore sparse files\n")                                                  \
  X(Merge, 53, "merge", DaOptCall(ParseMerge), "\t-merge / [no_]overwrite\t\n")                    \
  X(Overwrite, 52, "[no_]ov[erwrite",                                                              \
    DaOptChoice(&opt.overwriteMode, RDA_OVERWRITE_ALL, RDA_OVERWRITE_NONE), "")                    \
  X(Slink, 57, "[no_]slink", DaOptFlag(&opt.followSlink),                                          \
    "\t-[no_]slink\t\t\tfollow existing softlinks\t\n")                                            \
  X(Full, 38, "full", DaOptCall(ParseFull), "\t-full \t\t\t\tfull restore\n")                      \
  X(MoveBusy, 56, "move[_busy", DaOptSet(&opt.moveBusy, 1), "\t-move \t\t\t\tmove busy files\n\n") \
  X(ErrLimit, 12, "err[_limit", DaOptUnknown(), "\t-err_limit\t\t\terror limit\n")                 \
  X(Ma, 5, "ma", DaOptCall(ParseMa), "\t-ma <host> <port>\t\trestore server listen address\n")     \
  X(Report, 10, "report", DaOptInt(&opt.reportLevel),                                              \
    "\t-report <level>\t\t\treport messages of level and above\n")                                 \
  X(Debug, 6, "[no_]debug", DaOptSkipOptional(RDA_OPT_DEBUG_VALUES),                               \
    "\t-debug <range> <suffix>\t\tenable debugging of given range\n")                              \
  X(Read, 9, "read", DaOptCall(ParseRead),                                                         \
    "\t-read <pathname>\t\tmerge options from given file\n\n")                                     \
  X(Load, 18, "load", DaOptCall(ParseLoad), "\t-load\t\t\t\tLimit the restore network load\n")     \
  X(ReadNo, 80, "readno", DaOptCall(ParseReadNo),                                                  \
    "\t-readno <no>\t\t\tNumber of the directory instances\n")                                     \
  X(SessionId, 4, "session_id", DaOptTextAny(&opt.sessionId), "")                                  \
  X(MsgBegin, 26, "[no_]msg_begin", DaOptFlag(&opt.msgBegin), "")                                  \
  X(Log, 11, "[no_]log", DaOptFlag(&opt.log), "")                                                  \
  X(PreExec, 13, "pre[_exec", DaOptText(&opt.preExec), "")                                         \
  X(PostExec, 14, "post[_exec", DaOptText(&opt.postExec), "")                                      \
  X(Input, 15, "in[put", DaOptPathAny(&opt.input), "")                                             \
  X(Id, 17, "id", DaOptIntLast(&opt.id), "")                                                       \
  X(Inet, 19, "inet", DaOptSkipList(), "")                                                         \
  X(CaseSensitive, 20, "[no_]case[_sensitive", DaOptNone(), "")                                    \
  X(Flat, 39, "flat", DaOptUnknown(), "")                                                          \
  X(Time, 40, "time", DaOptIntAny(&opt.time), "")                                                  \
  X(Acl, 41, "acl", DaOptIntAny(&opt.acl), "")                                                     \
  X(Cdf, 42, "[no_]cdf", DaOptFlag(&opt.cdf), "")                                                  \
  X(Trustee, 43, "trustee", DaOptSet(&opt.trusteeOnly, 1), "")                                     \
  X(VsrOnly, 44, "vsr_only", DaOptNone(), "")                                                      \
  X(ShareInfo, 45, "[no_]share_info", DaOptNone(), "")                                             \
  X(Protect, 51, "[no_]protect", DaOptChoice(&opt.noProtect, 0, 1), "")                            \
  X(MergeNew, 54, "merge_new", DaOptCall(ParseMergeNew), "")                                       \
  X(File, 60, "file", DaOptCall(ParseFiles), "")                                                   \
  X(AsFile, 61, "as_file", DaOptCall(ParseAsFile), "")                                             \
  X(SfrRaw, 62, "sfr_raw", DaOptSet(&opt.restKind, RDA_REST_SFR_RAW), "")                          \
  X(Raw, 71, "raw", DaOptSet(&opt.restKind, RDA_REST_RAW), "")                                     \
  X(Type, 90, "type", DaOptInt(&opt.objType), "")                                                  \
  X(Resume, 100, "resume", DaOptTextAny(&opt.resume), "")                                          \
  X(StartTime, 101, "start_time", DaOptIntAny(&opt.startTime), "")

extern "C" {

enum {
  RDA_OPT_ROWS = 0 RDA_OPTIONS(DA_OPT_ONE),  // rows of optTab
  RDA_OPT_LIST_SIZE = 5,                     // initial capacity of the three lists
  RDA_OPT_LIST_GROW = 10,                    // growth of a full list
  RDA_OPT_READ_SIZE = 20,                    // initial capacity of readOpts
  RDA_OPT_VARIABLES_SIZE = 10,
  RDA_OPT_PATTERNS = 5,       // initial room of a tree's exclude, only and skip vectors
  RDA_OPT_VAR_BUFFER = 2047,  // bytes of a joined "name=value" (-variables)
  RDA_OPT_FILE_MAX = 1023,    // longest -file argument kept (80/43 beyond)
  RDA_OPT_RAW_BLOCK = 8192,   // rawBlockSize
  RDA_OPT_DEBUG_VALUES = 3,   // values -debug takes (ranges, suffix, select)
};

// Restore kinds (`restKind`).
enum { RDA_REST_VOLUME = 0, RDA_REST_RAW = 1, RDA_REST_SFR_RAW = 2 };

// One selected tree.
typedef struct RdaTreeEntry {
  char* name;       // the tree path with "/" appended, except for "/" itself (heap)
  char* into;       // -into path or null (heap, the tree's own copy)
  char* as;         // -as path or null (heap, the tree's own copy)
  int32_t pending;  // 1, or the -readno number; lowered as the tree's top directory is met;
                    // above 0 at the end: the tree was not restored
  Avec exclude;     // -exclude paths (cleaned)
  Avec only;        // -only patterns
  Avec skip;        // -skip patterns
} RdaTreeEntry;

// A section or file entry.
typedef struct RdaNameEntry {
  char* name;       // cleaned path (heap)
  char* newName;    // new section name ("-section new=old": name is old), the -as_file
                    // name or the raw restore's -as device; null at first (heap)
  int32_t pending;  // 1 pending; raw restore: 0 restored, -1 failed
} RdaNameEntry;

typedef struct RdaTreeList {
  int32_t capacity;
  int32_t count;
  RdaTreeEntry** entries;
} RdaTreeList;

typedef struct RdaNameList {
  int32_t capacity;
  int32_t count;
  RdaNameEntry** entries;
} RdaNameList;

// The option record. Not a wire layout (the OES restore plug-in is built against this
// header); words that no option of this build sets are left out.
typedef struct RdaOptions {
  int32_t conMode;       // 1 when "/dev/tty" cannot be opened (started by a session manager)
  char* name;            // -name; "(unnamed)"
  char* volume;          // -volume; "/"
  char* sessionId;       // -session_id
  char* resume;          // -resume: id of the failed session (checkpoints)
  int32_t startTime;     // -start_time; 0 = checkpointing off
  int32_t objType;       // -type
  int32_t restKind;      // RDA_REST_*
  RdaNameList files;     // -file, -as_file (kept, not read by the volume restore)
  RdaNameList sections;  // -section
  RdaTreeList trees;     // -trees and the tree options
  int32_t id;            // -id; the process id
  char* maHost;          // -ma; ""
  int32_t maPort;        // -ma; -1
  char* preExec;
  char* postExec;
  int32_t preview;  // -preview, -verify
  int32_t verify;   // -verify
  double load;      // -load; 1.0
  int32_t msgBegin;
  int32_t profile;
  int32_t reportLevel;
  char* debugSuffix;  // "" each
  char* debugRanges;
  char* debugSelect;
  char* input;            // -input (cleaned), or null
  int32_t rawBlockSize;   // RDA_OPT_RAW_BLOCK
  int32_t overwriteMode;  // RDA_OVERWRITE_* (rdaconflict.h); 4
  int32_t mergeEqual;     // -merge
  int32_t followSlink;    // -slink
  int32_t noProtect;      // -no_protect
  int32_t touch;
  int32_t log;
  int32_t lock;
  int32_t sparse;
  int32_t full;
  int32_t time;          // -time: full restore removes extra objects older than this
  int32_t moveBusy;      // -move_busy
  int32_t acl;           // -acl value; bit 0x80: attributes of foreign owners allowed
  int32_t cdf;           // 1 unless KZ2NOCDF is set
  int32_t curTree;       // tree of the current object; -1 none (selection)
  ArgvVector variables;  // -variables "name=value"
  int32_t trusteeOnly;   // Linux build: -trustee (read by the OES restore plug-in)
} RdaOptions;

extern RdaOptions opt;

// 0 (default): the volume restore's parser. 1: the raw restore's forms, set by its main
// program before OptParseOptions: -verify adds a section entry with an empty name instead
// of the tree "/", and -as sets the device (newName) of the last section entry instead of
// a tree's as path. An -as without a device (none, empty or an option word), one before any
// -section and a second device for one section (-as twice, or -as after "new=old") end the
// process with 80/1 naming the option at level 3 and RdaExit (4).
extern int rdaOptRawRestore;

// Words collected from an option file and from option messages (capacity 20).
extern ArgvVector readOpts;

// The keywords: {id, pattern, CLI_KW_NEGATABLE when "no_" is allowed}, in table order.
extern const CliKeyword optTab[RDA_OPT_ROWS];

// The controller connection (descriptors 0 and 1 in controller mode, else -1) and its
// 102,400-byte message buffer. Defined here so that every restore program has them; the
// main program attaches the handle (and stores it as DaConIpcHandle for the plug-ins) and
// allocates the buffer. Used by the identification exchange, the status messages and the
// report hooks.
extern int RsmIpcHandle;
extern char* RsmIpcBuffer;

// Defaults, controller mode, and what the library needs before it starts (-debug ranges,
// suffix and select, -report, -name). No argument at all or -version: the version text
// and exit 0 (-version also IpcExit); -help: the usage text and exit 0.
void OptInit(int argc, char** argv);
// The command line (OptParseOptionsR), then, with -msg_begin in controller mode, the
// identification exchange: answers 267 (23, 100, 600, build text, program name, 1),
// parses every 269 as options, returns at 268; nothing received, a failed send or an
// unknown message: 12/16000, 12/16003, 12/16004 at level 2 and DaQuickExit (.., 3); abort
// or stop: 12/16001, 12/16002 at level 0 and DaQuickExit (.., 0). Waits
// DaIdentificationTimeout() seconds for each message. Returns 0; option errors end the
// process through RdaExit (4).
int OptParseOptions(int argc, char** argv);
// The keyword parser over argv[1..argc): 0. An argument where an option is due, an unknown
// keyword, "err[_limit", "flat", a tree, section or file argument beginning with "<", and
// -as / -readno on a group of several trees end the process (80/1 or 80/47 at level 3,
// RdaExit (4)); 80/42, 80/43, 80/46 are warnings. Paths of -trees, -into, -as and -exclude
// are cleaned; one with a "." or ".." component, and an -into or -as path that is
// not absolute, ends the process the same way (80/1 naming path, option and fault). Integer values
// are held to their ranges: a -ma port outside 1..65535 or a -readno count below 1 is ignored
// (12/1032). The first -read of the process merges its file (readOpts) and parses it; later ones
// only skip their argument. A -read file that is a symbolic link or not a regular file is refused
// (12/1033 at level 3, RdaExit (4)); one that cannot be opened is reported (12/1033, level
// 0) and adds nothing.
int OptParseOptionsR(int argc, char** argv);
// Ends the process before the agent has started: in controller mode message 1 with the
// code (or 6 for 0) on `handle`, built in `buffer` of `size` bytes, and the connection
// closed; then OptFreeAll, IpcExit, CmnExit; exit status 0 whatever the code.
[[noreturn]] void DaQuickExit(int handle, char* buffer, int size, int con, int code);
// Frees readOpts, the three lists (texts and pattern vectors) and variables; the record is
// left empty, so a second call is harmless.
void OptFreeAll(void);
void OptPrintUsage(void);
void OptPrintVersion(void);

// List operations. RecInit: `capacity` pointer slots, count 0. Add: a new entry (name
// copied; a tree's name gets its final "/", its vectors room for 5, pending 1; a section
// or file entry pending 1), the array grown by 10 when full, and the count raised by the
// add itself. Free: every entry with its texts and vectors, then the array; the list is
// left empty.
void TreeRecInit(RdaTreeList* list, int capacity);
RdaTreeEntry* TreeAdd(RdaTreeList* list, const char* name);
void TreeFree(RdaTreeList* list);
void SectRecInit(RdaNameList* list, int capacity);
RdaNameEntry* SectAdd(RdaNameList* list, const char* name);
void SectFree(RdaNameList* list);
void FileRecInit(RdaNameList* list, int capacity);
RdaNameEntry* FileAdd(RdaNameList* list, const char* name);
void FileFree(RdaNameList* list);

// The checkpoint status hook (installed by the checkpoint module,
// Ckp_CheckCorruptedFileCornerCase); getCkpStatus returns its answer, 0 without one.
// Read by the delete-tree operations of the switch and of the OES restore plug-in.
extern int (*getCkpStatusHook)(void);
int getCkpStatus(void);

// "//server/volume/rest" -> "volume:/rest" (server dropped; then StrCleanPathname with
// "/"): a new heap text, or null when either "/" is missing. For the OES builds.
char* UNCPathToNetware(const char* path);

}  // extern "C"
