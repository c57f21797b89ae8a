// Pieces of the opening of the data path that the backup block buffer manager (bdabuf)
// and the restore block reader (rda/rdabuf) share: the arguments kept in DacmnPtd, the
// choice between the local media agent and the network child, the direct connection, the
// geometry a media agent or network child announces, and small helpers for received
// message texts. Internal to the disk agents (C++ linkage).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <vector>

#include "cmn/strmsg.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/netcmn.h"  // DaShmRing

// Copies `text` into a field of `size` bytes; false (field emptied) when it does not fit.
bool DpCopyField(char* field, size_t size, const char* text);

// Keeps the arguments of the data path in `dc` (netIO set to 1, the network child, until
// DpChooseTransport decides). false when the host or file name is too long (reported for
// `function`).
bool DpStoreOpenArgs(const char* function, DacmnPtd* dc, int mode, int smHandle, char* smBuffer,
                     int daId, const char* maHost, int maPort, const char* filePath,
                     int32_t loadWord1, int32_t loadWord2);

// Sets dc->netIO: 0 for a media agent on this host, 1 for one elsewhere; the environment
// option `envName` (an integer) overrides the choice.
void DpChooseTransport(DacmnPtd* dc, const char* envName);

// What forks an agent's network child (KZ2_CreateBDANetIO, KZ2_CreateRDANetIO).
typedef int (*DpNetChildStart)(const char* id, const char* debugPostfix, const char* debugRanges,
                               const char* debugSelect, int reportLevel);
// Forks the network child with `start` (its arguments after it) and makes the pipe to it,
// dc->maIpcHandle, asynchronous with read-ahead. false when the child could not be made
// (reported there) or the pipe not set up (80/1028, reported for `function`).
bool DpStartNetChild(const char* function, const DacmnPtd* dc, DpNetChildStart start,
                     const char* id, const char* debugPostfix, const char* debugRanges,
                     const char* debugSelect, int reportLevel);

// What a wait for a peer does with input from the session manager: the caller's event
// loop reads and handles it; true to go on waiting, false when the wait ends there (an
// abort, a stop or a failure, reported by the caller).
typedef bool (*DpSessionManagerInput)(void);

// How long a media agent may leave the agent or its network child without an answer while
// the data path opens (its first message, each of the protocol negotiation): the wait for each
// of its reconnection messages, KZ2RECONNECT_ACK (600 s).
int DpMediaAgentAnswerSeconds();

// Waits up to `ms` milliseconds (< 0: no limit) until h has input (h < 0: no handle, only the
// session manager is watched), serving the session manager's connection (dc->smHandle, when
// there is one) meanwhile through `onSm`: no wait for a peer ignores the session manager. 1
// when h has input (or its end); 0 at the time limit; -1 when `onSm` ended the wait, a
// termination signal did (reported, see dasig.h) or the wait failed (80/1023, reported for
// `function`). An interrupted wait goes on unless a termination signal is pending.
int DpWaitForPeerWithin(const char* function, const DacmnPtd* dc, int h, DpSessionManagerInput onSm,
                        int64_t ms);

// DpWaitForPeerWithin for a media agent's message while the data path opens: true when h has
// input; false when `onSm` ended the wait, the wait failed or the media agent said nothing
// for DpMediaAgentAnswerSeconds() (80/1002, reported for `function`).
bool DpWaitForPeer(const char* function, const DacmnPtd* dc, int h, DpSessionManagerInput onSm);

// Whether the session manager's connection (dc->smHandle) holds input now (nothing is waited
// for). An event loop that ends on a failure of the data path asks this first: when the
// session manager's abort came at the same moment, it is the abort that ends the run.
bool DpSessionManagerWaiting(const DacmnPtd* dc);

// Connects straight to the local media agent, sets the handle into dc->maIpcHandle,
// makes it asynchronous (with read-ahead when `readAhead`) and reads its first message;
// every message of the opening (the first one and those of the protocol negotiation) is
// waited for with DpWaitForPeer. The length of that message (> 0), or 0 (reported: a
// failed asynchronous setting for `asyncFunction`, everything else for `function`; after
// `onSm` ended a wait, nothing more).
int DpConnectDirect(const char* function, const char* asyncFunction, DacmnPtd* dc, bool readAhead,
                    DpSessionManagerInput onSm);

// The protocol negotiation with a media agent that DpConnectDirect connected
// (DaProtocolCheckN), each message of the peer waited for with DpWaitForPeer and `onSm`.
// As DaProtocolCheckN; *smEnded says whether a wait ended it (`onSm`, a failed wait or a media
// agent that did not answer in time: -1 then, reported).
int DpProtocolCheck(const char* function, const DacmnPtd* dc, int h, size_t size,
                    DpSessionManagerInput onSm, bool* smEnded);

// Closes a connection to a media agent after the last message: shut for writing, then what
// still comes is read and dropped until the media agent closes, nothing came for `idleMs`
// milliseconds, or more than `maxBytes` (what may have been on its way) came, whichever is
// first (a plain close with unread input would reset the connection and could lose what
// was sent last). A peer that keeps its end open and says nothing costs `idleMs`. Errors are
// cleared.
void DpCloseDrained(int h, int idleMs, int64_t maxBytes);

// The text of the handle's receive message and how far it may be walked: at most `limit`
// bytes when limit is not 0, exactly `limit` when the size is not known and
// `limitWhenUnknown`.
char* DpReceivedText(int h, size_t limit, bool limitWhenUnknown, size_t* size);

// Turns a received message text into the one-string form of a packed message: every NUL
// but the last becomes 0x03.
void DpFlatten(char* text, size_t size);

// Starts parsing a received text of `size` bytes in `view` (emptied first): the message
// number, or -1 when there is no text.
int DpStartView(StrMsg* view, char* text, size_t size);

// A message from the session manager that the data path's event loop received on h (`n`
// from the receive, into `buffer` when it is not null, else fetched with limitWhenUnknown as
// for DpReceivedText) and parses into `view`: 1 when it is `expected` (the one message the
// loop acts on, named `expectedName` in the trace); -1 for everything else, reported for
// `function` (80/1024 a failed read, 80/1026 an abort, 80/1025 no message, 80/1027 another
// message). A closed connection (n == 0) is the caller's. `peer` names the session manager in
// the trace.
int DpSessionManagerMessage(const char* function, const char* peer, int h, char* buffer, int n,
                            bool limitWhenUnknown, int expected, const char* expectedName,
                            StrMsg* view);

// What DpDataMessage made of a message on the data connection.
enum DpDataOutcome {
  DP_DATA_HANDLED = 0,  // a report or console text handed on, a malformed message reported
  DP_DATA_FAILED,       // reported: the read failed, the peer aborted or sent a stray message
  DP_DATA_STOP,         // MSG_STOP
  DP_DATA_CLOSED,       // the connection closed (nothing reported)
  DP_DATA_OWN,          // MSG_DATA or MSG_LISTEN: the caller's, its number in *number
};

// Receives the message on the data connection h (the local media agent or the network
// child) for the event loop of `function` and parses it into `view` (limitWhenUnknown as for
// DpReceivedText), taking what both buffer managers take alike: a failed read (80/1028), the
// peer's abort (80/1031) and a message no data path takes (80/1032) are reported, a report
// (MSG_MSG, MSG_MSGFMT) or console text (MSG_CON) is handed on, a malformed message is
// reported (80/1030) and the loop goes on.
DpDataOutcome DpDataMessage(const char* function, int h, bool limitWhenUnknown, StrMsg* view,
                            int* number);

// The fields of a network child's MSG_LISTEN: key, size, section, bufNum, bufSize, bufOffset
// and the segment's id.
enum { DP_LISTEN_FIELDS = 7 };

// The fields of a MSG_LISTEN in `view` into listen; false when one of the first six is
// missing. A missing id is -1.
bool DpReadListen(StrMsg* view, int32_t listen[DP_LISTEN_FIELDS]);

// The geometry a local media agent sends first, read from h's receive message (limit and
// limitWhenUnknown as for DpReceivedText): the message number, not checked, then section,
// key, base address, bufSize, bufNum, size and bufOffset into *g. 1 read, 0 fields missing,
// -1 the media agent aborted (80/1031, reported for `function`). Nothing is checked here.
int DpReadMaGeometry(const char* function, int h, size_t limit, bool limitWhenUnknown,
                     DaShmRing* g);

// The ring of a MSG_LISTEN's fields (DpReadListen), with no address: the ring is attached
// wherever the system puts it.
void DpListenGeometry(const int32_t listen[DP_LISTEN_FIELDS], DaShmRing* g);

// After the agent has attached the ring on dc->maIpcHandle: a ring its own network child
// made is marked to go with its last detach, so that neither side's death leaves it
// behind. A media agent's segment is left to the media agent. A failure is traced only.
void DpRemoveChildRingAtLastDetach(const DacmnPtd* dc);

// Attaches the checked ring *g on dc->maIpcHandle wherever the system puts it (g->base),
// after tracing its geometry, and lets a ring of the agent's own network child go with its
// last detach (DpRemoveChildRingAtLastDetach). Through the network child it is exactly the
// segment the child named (its id, under its key), or, unnamed, the one under the key that
// the child made; never waited for, since the child made or attached it before it named it.
// A local media agent's segment is waited for as IpcAttachShmem does, with the session
// manager watched through `onSm` meanwhile. false when it cannot be attached: what the child
// still said is passed on first (DpTakeLastWords), then 80/1003 reported for `function`, the
// error cleared, g->base null; after `onSm` ended the wait, nothing more.
bool DpAttachRing(const char* function, const DacmnPtd* dc, DaShmRing* g,
                  DpSessionManagerInput onSm);

// The geometry of g, address included, into an agent's context (BdaPtd, RdaPtd).
template <class Ptd>
void DpStoreRing(const DaShmRing& g, Ptd* ptd) {
  ptd->shmemKey = g.shmemKey;
  ptd->shmemSize = g.shmemSize;
  ptd->shmemSection = g.shmemSection;
  ptd->bufNum = g.bufNum;
  ptd->bufSize = g.bufSize;
  ptd->bufOffset = g.bufOffset;
  ptd->shmemBasePtr = g.base;
}

// After a wait of a buffer manager's event loop that gave no handle: true for a time-out;
// false for a failed wait (80/1023, reported for `function`, the error cleared) and for a
// wait a termination signal ended (the signal reported: the loop ends as on an abort).
bool DpWaitTimedOut(const char* function);

// Reports (for `function`, 80/1029 with the cause) that the data connection was ended by
// its peer's side: the network child ended (killed, or after its own report; it is
// collected here, within DA_NET_CHILD_GRACE_MS, so that its status is told), or the media
// agent closed it.
void DpReportDataPathEnded(const char* function, const DacmnPtd* dc);
// Reports (for `function`, level 3) that a peer of the data path sent or asked what has no
// place: 80/1032 with the detail formatted from `format` (a message, a buffer, a geometry).
void DpReportProtocolError(const char* function, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Before the agent reports a failure of its own on the pipe to its network child (a send
// that found the pipe closed), what the child still said reaches the session manager first:
// the messages left in the pipe are read, within DA_NET_CHILD_GRACE_MS, and its reports
// and console texts handed on (reported for `function`); everything else in it is dropped.
// Nothing for a direct media agent.
void DpTakeLastWords(const char* function, const DacmnPtd* dc);

// Reports (80/1029) that network child `pid` ended with `status` (as DaEndNetChild gives
// it; -1 unknown) where it should have gone on or ended with 0.
void DpReportChildEnded(const char* function, int pid, int status);

// Short messages of decimal fields, each framed as the packet that sending it alone would
// write (length word, number, fields, final NUL), gathered to leave with one write. The room
// is taken once; a message that does not fit is refused.
class DpPacketBatch {
 public:
  // Room for `messages` messages of up to `fields` fields each.
  void Reserve(size_t messages, size_t fields);
  // Appends message `number` with its fields; false when the room is used up.
  bool Add(int number, std::initializer_list<int> fields);
  const unsigned char* data() const { return bytes_.data(); }
  int size() const { return int(used_); }
  int count() const { return count_; }
  bool empty() const { return count_ == 0; }
  void Clear() {
    used_ = 0;
    count_ = 0;
  }
  // Writes the messages on h (synchronously) and empties the batch: true when they left or
  // there were none.
  bool Send(int h);

 private:
  std::vector<unsigned char> bytes_;
  size_t used_ = 0;
  int count_ = 0;
};

// Waits on the data path that spare the other side a wake-up. Waking a process that sleeps
// on another CPU costs the waker several microseconds, and on the data path the waker is the
// side that has work to do. While
// events come at most DP_LOOK_AHEAD_US apart, a wait first looks for the next one without
// sleeping for up to that long; after a longer pause it sleeps at once, and a process that
// may run on only one CPU never looks (it would take the other side's CPU): the CPUs are
// those of the affinity mask, fewer when the process's control group has a CPU quota. A look
// pays only when its event comes soon: one that finds it later than DP_LOOK_PAYS_US has spun
// longer than the sleep and wake-up it spared cost, which is what happens when the machine's
// CPUs are all busy and the other side waits for one. Looks that keep finding nothing, or
// finding it late, are paid for with nothing: after DP_LOOK_FRUITLESS of them in a row the
// waits sleep at once for a while, longer each time it happens again (up to
// DP_LOOK_PAUSE_MAX waits), shorter again as looks find events in time.
// KZ2DPLOOKAHEAD=0 in the environment turns the looks off.
constexpr int64_t DP_LOOK_AHEAD_US = 200;
constexpr int64_t DP_LOOK_PAYS_US = 50;
constexpr int DP_LOOK_FRUITLESS = 4;
constexpr int DP_LOOK_PAUSE_MIN = 16;
constexpr int DP_LOOK_PAUSE_MAX = 4096;

// How long a wait looks ahead when the last one took `lastGapUs` from its start to its
// event and the process may run on `cpus` CPUs.
int64_t DpLookAheadUs(int64_t lastGapUs, int cpus);

// The whole CPUs the CPU quota of the control group of a process allows (the smallest
// quota of its group and the groups above it; cgroup v2 cpu.max, v1 cpu.cfs_quota_us and
// cpu.cfs_period_us), at least 1; 0 when there is no quota. `procCgroup` is the process's
// /proc/<pid>/cgroup file, `root` the mount point of the control groups (/sys/fs/cgroup).
int DpQuotaCpus(const char* procCgroup, const char* root);

// The CPUs this process may use: its affinity mask, capped by its CPU quota.
int DpUsableCpus();

// The monotonic clock in microseconds.
int64_t DpNowUs();

class DpPacedWait {
 public:
  // `wait` is IpcWaitForIpcEvent or IpcWaitForAsyncIpcEvent, `now` the clock (tests give
  // their own). Reads the CPUs the process may use (DpUsableCpus) unless `cpus` is given
  // (> 0): construct it in the process that waits.
  explicit DpPacedWait(int (*wait)(int seconds), int64_t (*now)() = DpNowUs, int cpus = 0);
  // As `wait` (seconds): a handle, or -1 with the last IPC event saying why. A time-out is
  // reported only after the sleeping wait of `seconds`.
  int operator()(int seconds);

 private:
  int (*wait_)(int seconds);
  int64_t (*now_)();
  int cpus_;
  int64_t lastGapUs_ = INT64_MAX;
  int fruitless_ = 0;              // looks in a row that found nothing
  int pause_ = DP_LOOK_PAUSE_MIN;  // waits that sleep at once after the next run of those
  int paused_ = 0;                 // waits left that sleep at once
};
