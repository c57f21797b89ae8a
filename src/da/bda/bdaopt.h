// Backup options: the option record `opt` shared by the volume backup, raw backup and
// browse agents, the keyword table `optTab`, and the parsers that fill the record from
// the command line, option files and the session manager's options message.
//
// Every text in the record is a heap copy owned by the record (OptFreeAll releases them
// all, and may run more than once); lists are ArgvVectors. Times are 32-bit seconds since
// the epoch. OptInit runs before the library starts; OptParseOptions after the report
// hooks are installed; the record is read-only afterwards but for the fields the main
// programs and the compression set-up switch.
#pragma once

#include <stdint.h>

#include "cmn/argv.h"
#include "cmn/clikw.h"
#include "da/dacmn/daopt.h"
#include "parse/avec.h"

// The options, one row each: X(Name, id, keyword, effect, usage) as daopt.h describes them.
// The row makes the keyword id kIdName, the row of optTab, what the parser does (a shared
// DaOpt* effect, or DaOptCall with a handler of bdaopt.cpp) and the row's lines of the usage
// text, which follows the row order. -help, -version, -name, -debug, -report and -volume are
// also taken by OptInit. A new option is a row here and, where it needs one, its field in
// BdaOptions (a default other than 0 in OptInit) and its handler in bdaopt.cpp.
#define BDA_OPTIONS(X)                                                                            \
  X(MsgBegin, 100, "[no_]msg_begin", DaOptFlag(&opt.msgBegin), "")                                \
  X(Help, 101, "help", DaOptNone(), "\t-help\t\t\t\tprint out option description\n")              \
  X(Version, 102, "ver[sion", DaOptNone(), "\t-ver[sion\t\t\tprint out module build version\n\n") \
  X(Name, 105, "name", DaOptSkipList(), "\t-name <name>\t\t\tbackup object name\n\n")             \
  X(Volume, 1, "vol[ume", DaOptCall(ParseVolume),                                                 \
    "\t-vol[ume <pathname>\t\tfilesystem mountpoint\n")                                           \
  X(Trees, 2, "tree[s", DaOptCall(ParseTrees),                                                    \
    "\t-trees {<pathname>}\t\ttraversal starting point(s)\n")                                     \
  X(Exclude, 3, "ex[clude", DaOptCall(ParseList, &opt.exclude),                                   \
    "\t-exclude {<pathname>}\t\texclude from traversal\n")                                        \
  X(Only, 4, "only", DaOptCall(ParseList, &opt.only),                                             \
    "\t-only {<pattern>}\t\tinclusive pattern match\n")                                           \
  X(Skip, 5, "skip", DaOptCall(ParseList, &opt.skip),                                             \
    "\t-skip {<pattern>}\t\texclusive pattern match\n\n")                                         \
  /* "sections" as the usage spells it is accepted as well as "section". */                       \
  X(Section, 21, "sec[tions", DaOptCall(ParseSections),                                           \
    "\t-sec[tions {<pathname>}\t\tsection device files\n\n")                                      \
  X(Size, 10, "size", DaOptCall(ParseSize), "\t-size <lower> <upper>\t\tfile size range\n")       \
  X(Since, 108, "since", DaOptCall(ParseSince),                                                   \
    "\t-since <time_t>\t\t\tincremental backup start time\n")                                     \
  X(Lock, 6, "[no_]lock", DaOptFlag(&opt.lock),                                                   \
    "\t-[no_]lock\t\t\tforce shared locking during backup\n")                                     \
  X(Touch, 7, "[no_]touch", DaOptFlag(&opt.touch),                                                \
    "\t-[no_]touch\t\t\tdon't reset files' time attributes\n")                                    \
  X(Hlink, 8, "[no_]hlink", DaOptFlag(&opt.hlink),                                                \
    "\t-[no_]hlink\t\t\tscan filesystem for hardlinks\n")                                         \
  X(Preview, 111, "[no_]preview", DaOptCall(ParsePreview),                                        \
    "\t-[no_]preview\t\t\tno physical backup, just fake\n")                                       \
  X(Profile, 112, "[no_]prof[ile", DaOptFlag(&opt.profile),                                       \
    "\t-[no_]profile\t\t\treport profiling statistics\n")                                         \
  X(Encode, 119, "[no_]encode", DaOptCall(ParseEncode),                                           \
    "\t-[no_]encode\t\t\tenable data encoding\n")                                                 \
  X(Encrypt, 134, "[no_]encrypt", DaOptUnknown(),                                                 \
    "\t-[no_]encrypt\t\t\tenable advanced Data Encryption\n")                                     \
  X(Compress, 118, "[no_]compress", DaOptFlag(&opt.compress),                                     \
    "\t-[no_]compress\t\t\tenable data compression\n\n")                                          \
  X(Ma, 104, "ma", DaOptCall(ParseMa), "\t-ma <host> <port>\t\tbackup server listen address\n")   \
  X(Report, 114, "report", DaOptInt(&opt.reportLevel),                                            \
    "\t-report <level>\t\t\treport messages of level and above\n")                                \
  X(Debug, 109, "[no_]debug", DaOptSkipOptional(),                                                \
    "\t-debug <range> <suffix>\t\tenable debugging of given range\n")                             \
  X(Read, 122, "read", DaOptCall(ParseRead),                                                      \
    "\t-read <pathname>\t\tmerge options from given file\n")                                      \
  X(Variable, 131, "var[iable", DaOptCall(ParseVariable),                                         \
    "\t-var[iable <name=value>\t\tuser defined options\n")                                        \
  X(Id, 103, "id", DaOptCall(ParseId), "")                                                        \
  X(BmaName, 127, "bmaname", DaOptSkipValue(), "")                                                \
  X(Level, 106, "level", DaOptInt(&opt.level), "")                                                \
  X(Start, 107, "start", DaOptInt(&opt.startTime), "")                                            \
  X(Access, 110, "acc[ess", DaOptCall(ParseAccess), "")                                           \
  X(Protection, 113, "prot[ection", DaOptCall(ParseProtection), "")                               \
  X(PreExec, 115, "pre[_exec", DaOptText(&opt.preExec), "")                                       \
  X(PostExec, 116, "post[_exec", DaOptText(&opt.postExec), "")                                    \
  X(Exec, 117, "[no_]exec", DaOptNoForm(&opt.noExec), "")                                         \
  X(Output, 120, "out[put", DaOptPath(&opt.output), "")                                           \
  X(Log, 121, "[no_]log", DaOptFlag(&opt.log), "")                                                \
  X(ReadRm, 132, "readrm", DaOptCall(ParseReadRm), "")                                            \
  X(Load, 123, "load", DaOptCall(ParseLoad), "")                                                  \
  X(Type, 124, "type", DaOptInt(&opt.type), "")                                                   \
  X(Lport, 128, "lport", DaOptCall(ParseLport), "")                                               \
  X(ObjName, 129, "objname", DaOptText(&opt.objName), "")                                         \
  X(Aligned, 130, "[no_]align[ed", DaOptCall(ParseAligned), "")                                   \
  X(Inet, 125, "inet", DaOptSkipList(), "")                                                       \
  X(Mirror, 133, "mirror", DaOptCall(ParseMirror), "")                                            \
  X(Cdf, 9, "[no_]cdf", DaOptFlag(&opt.cdf), "")                                                  \
  X(Enhincr, 11, "enhincr", DaOptCall(ParseEnhincr), "")                                          \
  X(EnhincrSpelled, 11, "enh_incr", DaOptCall(ParseEnhincr), "")                                  \
  X(SesOwner, 17, "ses_own[er", DaOptCall(ParseSesOwner), "")                                     \
  X(OldTrees, 12, "old_tree[s", DaOptCall(ParseList, &opt.oldTrees), "")                          \
  X(OldExclude, 13, "old_ex[clude", DaOptCall(ParseList, &opt.oldExclude), "")                    \
  X(OldOnly, 14, "old_only", DaOptCall(ParseList, &opt.oldOnly), "")                              \
  X(OldSkip, 15, "old_skip", DaOptCall(ParseList, &opt.oldSkip), "")                              \
  X(CaseSensitive, 201, "[no_]case[_sensitive", DaOptNone(), "")                                  \
  X(Retry, 211, "retry", DaOptSkipList(), "")                                                     \
  X(OnBusy, 212, "on_busy", DaOptSkipValue(), "")                                                 \
  X(ArchAttr, 207, "[no_]archattr", DaOptNone(), "")                                              \
  X(NtHlink, 208, "[no_]nthlink", DaOptNone(), "")                                                \
  X(StoreDrim, 213, "[no_]storedrim", DaOptNone(), "")                                            \
  X(ShareInfo, 214, "[no_]share_info", DaOptNone(), "")                                           \
  X(Async, 215, "[no_]async", DaOptSkipOptional(), "")                                            \
  X(AsyncReaders, 216, "async_readers", DaOptSkipAny(), "")                                       \
  X(AsyncSectors, 217, "async_sectors", DaOptSkipAny(), "")                                       \
  X(MaxReadSize, 218, "max_read[_size", DaOptSkipAny(), "")                                       \
  X(Vss, 71, "[no_]vss", DaOptCall(ParseVss), "")                                                 \
  X(RetryOpen, 311, "retry_open", DaOptSkipList(), "")                                            \
  X(NwUncompress, 312, "[no_]nwuncompress", DaOptNone(), "")                                      \
  X(ExpandSparse, 313, "[no_]expand_sparse", DaOptNone(), "")                                     \
  X(BlkSize, 22, "blk[size", DaOptInt(&opt.blockSize), "")                                        \
  X(Sddf, 23, "sddf", DaOptSkipList(), "")                                                        \
  X(Browse, 41, "browse", DaOptPath(&opt.browsePath), "")                                         \
  X(Dbcheck, 51, "[no_]dbcheck", DaOptNoForm(&opt.dbcheckOff), "")                                \
  X(Quarn, 81, "quarn", DaOptUnknown(), "")                                                       \
  X(QuarnCon, 82, "quarn_con", DaOptUnknown(), "")

extern "C" {

enum {
  BDA_OPT_ROWS = 0 BDA_OPTIONS(DA_OPT_ONE),  // rows of optTab
  BDA_OPT_LIST_SIZE = 10,                    // initial capacity of the option lists
  BDA_OPT_READ_SIZE = 20,                    // initial capacity of the option-file word list
  BDA_OPT_VSS_UNSET = -1,                    // vss when -vss was not given
  BDA_OPT_VAR_NAME_MAX = 2046,               // longest -variable name kept
  BDA_OPT_MIRROR_VALUES = 5,                 // texts taken by one -mirror
};

typedef struct BdaOptions {
  int32_t con;        // started by the session manager (controller mode)
  int32_t type;       // object type
  char* volume;       // mount point actually walked
  char* fakeVolume;   // mount-point name recorded when the mount point is faked
  char* name;         // backup object name
  char* objName;      // object name for the START record
  char* browsePath;   // directory the browse agent lists
  int32_t startTime;  // the controller's clock at start
  int32_t since;      // incremental base time (0 = full)
  int32_t sinceSecond;
  int32_t sinceAsGiven;
  int32_t level;
  int32_t access;
  int32_t accessSecond;
  int32_t protection;
  int32_t protectionSecond;
  ArgvVector trees;
  ArgvVector exclude;
  ArgvVector only;
  ArgvVector skip;
  int64_t sizeLower;
  int64_t sizeUpper;
  int32_t enhincr;  // enhanced-incremental level (low byte) and flags; -1 off
  int32_t enhincrFlags;
  int32_t enhincrLog;
  int32_t cataloguePass;  // 1 while the counting pass runs
  ArgvVector oldTrees;
  ArgvVector oldExclude;
  ArgvVector oldOnly;
  ArgvVector oldSkip;
  ArgvVector sections;
  ArgvVector sectionDevices;
  ArgvVector variables;
  int32_t log;
  int32_t lock;
  int32_t compress;
  int32_t encode;
  double load;
  int32_t id;
  char* maHost;
  int32_t maPort;
  int32_t preview;
  int32_t profile;
  int32_t reportLevel;
  char* debugSuffix;
  char* debugRanges;
  char* debugSelect;
  char* preExec;
  char* postExec;
  int32_t noExec;
  char* output;
  int32_t touch;
  int32_t hlink;
  int32_t cdf;
  int32_t blockSize;
  int32_t dbcheckOff;
  int32_t aligned;
  int32_t msgBegin;
  char* sessionOwner;
  int32_t skipDirectory;
  int32_t vss;                // BDA_OPT_VSS_UNSET, or 0 after -vss
  int32_t simulateData;       // KZ2SIMULATEDATA: data are not read (OES: 5 reads none at all)
  int32_t simulatedFileSize;  // KZ2SIMULATEDFILESIZE: MiB given as the size of every file
  IVec mirrors;
  // OES volumes, set by the OES plug-in's NetWareInit: further attempts to open a data set
  // (KZ2NWRETRYOPEN, default 0, a negative value counts as 1), and 1 when the target
  // service uncompresses data sets for the backup (KZ2NWUNCOMPRESS, default 1).
  int32_t nwOpenRetries;
  int32_t nwUncompress;
} BdaOptions;

extern BdaOptions opt;

// The keywords: {id, pattern, CLI_KW_NEGATABLE when "no_" is allowed}, in table order.
extern const CliKeyword optTab[BDA_OPT_ROWS];

// Defaults, then what the library needs before it starts: -debug (ranges, suffix,
// select), -report, -name and -volume (each copied). No argument at all or -version:
// prints the version and ends the process with 0; -help: prints the usage and ends with 0.
// Controller mode (con) is on when "/dev/tty" cannot be opened.
void OptInit(int argc, char** argv);
// OptParseOptionsR over the arguments; then, with -msg_begin and a controller handle
// (DaConIpcHandle), the identification loop; then OptPostParseOptions.
void OptParseOptions(int argc, char** argv);
// Applies the arguments argv[1..argc) to the record. Option errors are reported (81/1,
// 12/1032, 12/1033 at level 0) and parsing goes on; -encode with an argument (81/1350)
// and an -readrm file that cannot be read (12/1033, level 2) end the process with 4. An
// option that takes a value and has none (a value must not begin with '-') is reported
// (80/1 naming the option, critical) and ends the agent with 4 before it has read or
// written anything: through bdaOptEndHook when one is set, else the session manager (in
// controller mode) gets the abort with 4 and the process ends with 4.
void OptParseOptionsR(int argc, char** argv);
// Volume "/" when none was given, then the environment overrides (KZ2LOGENABLED,
// KZ2SIMULATEDATA, KZ2SIMULATEDFILESIZE, KZ2ENCODE, KZ2SKIPDIRECTORY, KZ2ENHINCR,
// KZ2ENHINCRFLAGS, KZ2ENHINCRLOG) and the level rules of the enhanced-incremental flags.
void OptPostParseOptions(void);
// Releases every text, list and the mirror vector of the record and the option-file
// words; the record is left empty (null texts, empty lists), so a second call is harmless.
void OptFreeAll(void);
// The option summary on standard output.
void OptPrintUsage(void);
// Sets the program name (the base name of the program OptInit was given) and prints the
// long version text and a newline on standard output.
void OptPrintVersion(void);
// The identification exchange with the session manager on the controller handle: answers
// 267, applies every 269 (options), returns at 268. An IPC error, an unexpected message,
// abort (1) or stop (6) end the process through DaQuickExit.
void AgentIdentificationLoop(int argc, char** argv);
// Ends the process before the agent has started: with con, tells the session manager the
// code (1 with the code, or 6 for 0; built in `buffer` of `size` bytes, or in a buffer of
// its own when buffer is null) and closes the handle; failures are traced and cleared.
// Then OptFreeAll, IpcExit, CmnExit; the exit status is 0 whatever the code.
[[noreturn]] void DaQuickExit(int handle, char* buffer, int size, int con, int code);

// Ends an agent whose option has no value with `code` (4); never returns. `why` names the
// option ("-browse without its value"). Set by an agent that tells its session manager
// otherwise than with the abort message (dirbrowse).
extern void (*bdaOptEndHook)(const char* why, int code);

// Tests: called with the path between reading an -readrm file and deleting it.
extern void (*bdaOptReadRmHook)(const char* path);

}  // extern "C"
