// Test media agent: serves the data path that a backup agent's block buffer manager
// (directly) or its network child opens, so that end-to-end tests can check every block
// that leaves an agent; and, with Options::serve, delivers a stored stream to a restore
// agent's block reader (directly) or to its restore network child.
//
// The peer listens on 127.0.0.1 and serves one session in one of three modes:
//   kDirect     the agent itself connects; the peer is the local media agent: it creates a
//               System V segment (mode 0600), sends its geometry, and reads each announced
//               buffer from the segment;
//   kNetRemote  the agent's network child connects and takes the peer for a remote media
//               agent (the agent runs with KZ2BDANET=1, since 127.0.0.1 is local): after
//               each announcement the buffer's bytes follow as one packet;
//   kNetLocal   the network child connects, attaches the peer's segment and forwards the
//               announcements; the peer reads the buffers from its segment.
// On a new connection the peer sends its first message: MSG_ABORT when told to refuse,
// else its protocol offers (267) one by one until one is agreed, then its geometry
// (MSG_LISTEN, "%d%d%lu%d%d%d%d": section, key, base, bufSize, bufNum, size, bufOffset).
// It then expects MSG_OPEN, answers every announced buffer (MSG_DATA "%d" id) with an
// acknowledgement (MSG_DATA "%d" id), checks and stores the block, and records MSG_STOP,
// MSG_ABORT and MSG_PROBE. After a reset it made itself it can accept the network child's
// reconnection: geometry again (MSG_LISTEN), MSG_DAMA_RECONNECT "%d" daId from the child,
// MSG_MA_BUFFER_STATE "%d%d" (blocks received whole, acknowledgements sent, both modulo
// 2 x bufNum) from the peer.
//
// Framing (4-byte big-endian length, then the payload), message texts (number and fields,
// each ended by NUL, a blank before every field but the first, one more NUL at the end),
// message numbers, block headers and record headers are read and written with this peer's
// own code and constants, never with the agents' modules, so that a fault on the agent's
// side cannot cancel itself out. Every violation lands in Result::errors or
// StreamReport::errors; a test normally asserts Result::Clean(). A send that finds the
// connection gone ends nothing by itself: what the agent side sent before it still counts,
// and the session ends when the receive side sees the end.
//
// Serving (restore). The peer reads the stream to deliver from a file (blocks back to back,
// each as long as its header's blkSize: what the backup network child's file mode and
// Options::storePath write) or from blocks in memory, checks it with StreamChecker and
// applies the configured faults. After its geometry and the agent side's MSG_OPEN "%d"
// (DA id) it fills free buffers in ring order, one block each, and announces them
// (MSG_DATA "%d" id); through a remote network child the buffer's bufSize bytes follow the
// announcement as one packet. The block of buffer id lies at id x bufSize + bufOffset
// rounded up to 8 (the section is announced, not used in the layout); the bytes before it
// are 0xA5 and those after the stored block up to blkSize are 0. At most bufNum buffers are
// out at a time: a buffer is filled again only after its acknowledgement (MSG_DATA "%d%d":
// DA id, buffer id, in announcement order). MSG_CLOSE followed by a reopen starts the
// stream again from the first block not acknowledged: directly, MSG_OPEN without fields on
// the same connection, answered by MSG_LISTEN "%d%d%d%d%d%d" (key, size, section, bufNum,
// bufSize, bufOffset) of a fresh segment, then MSG_OPEN "%d"; through the network child, a
// new connection opened like the first one (and a fresh segment in the local mode).
//
// Segments: created in Peer::Start, marked for removal as soon as every attacher is
// attached (backup: when the first buffer has been announced; serving: at the first
// acknowledgement, since the agent attaches the segment the network child names only after
// the child's open), and removed on every other path when the session ends, when Start
// fails and in the destructor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fakema {

// Message numbers as the media agent knows them.
enum : int {
  kMsgAbort = 1,
  kMsgReport = 4,  // a report of the media agent (or the network child) to the agent
  kMsgStop = 6,
  kMsgConsole = 9,  // a text for the agent's console
  kMsgListen = 10,
  kMsgData = 24,
  kMsgOpen = 27,
  kMsgClose = 28,
  kMsgProtocol = 267,
  kMsgDataNoMemcpy = 600,
  kMsgOpenNoMemcpy = 601,
  kMsgProbe = 1050,
  kMsgDamaReconnect = 1051,
  kMsgMaBufferState = 1052,
};

// Stream format constants.
inline constexpr uint32_t kBlockMagic = 0xBBBBBBBBu;
inline constexpr uint32_t kByteOrderTag = 0x41424344u;
inline constexpr uint32_t kBlockVersion = 1001;
inline constexpr uint32_t kBlockHeaderSize = 64;
inline constexpr uint32_t kRecordMagic = 0xAAAAAAAAu;
inline constexpr uint32_t kRecordVersion = 1002;
inline constexpr uint32_t kRecordHeaderSize = 32;

// Record types.
enum : uint32_t {
  kRecStart = 0,
  kRecObjAttr = 1,
  kRecObjSys = 2,
  kRecObjData = 3,
  kRecObjErr = 4,
  kRecObjEnd = 5,
  kRecEnd = 6,
  kRecNull = 7,
  kRecObjNtAttr = 8,
  kRecObjDirData = 9,
  kRecType10 = 10,
  kRecObjCrypt = 11,
  kRecType12 = 12,
  kRecTypeCount = 13,
};

enum class Mode { kDirect, kNetRemote, kNetLocal };

// "direct", "remote", "local".
const char* ModeName(Mode mode);

// Faults the serving side puts into the stream it delivers, at a block of the stored stream.
enum class Corruption {
  kBadMagic,          // block magic 0xBBBBBBBA (a reader reports it and reads on)
  kBadVersion,        // blkVersion 1002 (a reader fails)
  kWrongSequence,     // blkSeqNo two above its own (a reader fails)
  kRepeatBlock,       // the block served before this one is served again first (skipped)
  kDropBlock,         // this block is left out (a reader sees a sequence gap)
  kRecordPastEnd,     // the block's last record runs 8 bytes past the block's end
  kBadRecordMagic,    // the first record's magic 0xAAAAAAAB
  kBadRecordVersion,  // the first record's recVersion 1003
  kRepeatRecord,      // the first record carries its predecessor's recSeqNo
  kSkipRecord,        // recSeqNo + 1 in every record from this block on (a gap of one)
};

// "bad-magic", "bad-version", "wrong-sequence", "repeat-block", "drop-block",
// "record-past-end", "bad-record-magic", "bad-record-version", "repeat-record",
// "skip-record".
const char* CorruptionName(Corruption kind);
bool ParseCorruption(const std::string& name, Corruption* kind);

struct ServeFault {
  int block = 0;  // index of the block in the stored stream, from 0
  Corruption kind = Corruption::kBadMagic;
};

// The fields of a protocol message (267): "%d%d%d%s%s%d".
struct ProtocolInfo {
  int type = 0;
  int version = 0;
  int agent = 0;
  std::string subversion;
  std::string progName;
  int flags = 0;
};

struct Options {
  Mode mode = Mode::kDirect;
  int port = 0;  // listening port on 127.0.0.1; 0: the system chooses

  // Geometry announced to the agent. The block of a buffer starts at bufOffset rounded up
  // to 8. A segment holds sections 0 .. section, each of bufNum buffers, plus 16 bytes.
  int32_t bufSize = 8192;
  int32_t bufNum = 8;
  int32_t bufOffset = 0;
  int32_t section = 0;
  // When not empty, sent as the geometry fields instead of the real ones (to try an
  // agent's validation); the peer keeps serving its real geometry.
  std::vector<std::string> geometryFields;

  // Protocol offers sent before the geometry, in order; an offer the agent refuses (reply
  // without flag bit 2) is followed by the next one; when none is agreed the peer closes.
  // Empty: the geometry is the first message.
  std::vector<int> protocolOffers;

  // The agent side's MSG_OPEN and stream must look as the writers make them: the first
  // record is a start record and nothing follows the end record.
  bool checkStreamFrame = true;

  // Faults. The block counts are blocks received (backup) or announced (serving).
  bool refuseFirst = false;           // first message MSG_ABORT, then close
  int withholdAcksAfter = -1;         // acknowledge only the first N blocks (0: none); -1 all
  int closeAfterBlocks = -1;          // close (FIN) after N blocks (0: right after the open)
  std::vector<int> resetAfterBlocks;  // reset (SO_LINGER 0) after each of these block counts
  bool acceptReconnect = false;       // after a reset, serve the network child's reconnection
                                      // (backup only: the restore path has no reconnection)
  bool answerStop = false;            // answer MSG_STOP with MSG_STOP
  // After the acknowledgement of N blocks, message 999 ("x"), which no media agent sends,
  // in place of the next acknowledgements (-1: never).
  int strayAfterBlocks = -1;
  bool refuseReconnect = false;  // a reconnection after a reset is answered with MSG_ABORT
  // Called in the session's thread when a reconnection is accepted, before it is answered.
  std::function<void()> onReconnect;
  bool mute = false;  // accept the connection and never send anything (a peer that hangs)

  // Serving (restore): deliver a stored stream instead of taking one.
  bool serve = false;
  std::string servePath;                 // stored stream; empty: serveBlocks
  std::vector<std::string> serveBlocks;  // the blocks, each from its header
  // The stored stream is checked (with checkStreamFrame) into Result::stream; false for a
  // stream a test made odd on purpose.
  bool checkServed = true;
  std::vector<ServeFault> serveFaults;
  int holdAfterBlocks = -1;  // announce only the first N blocks until Release(); -1 all
  // Serving: called in the session's thread with the number of acknowledgements received
  // so far, after each one. The agent acknowledges a block once it has taken all of its
  // records: when the count reaches holdAfterBlocks, it has done all it can with the blocks
  // it was given and waits for more.
  std::function<void(uint64_t acks)> onAck;
  bool closeOnClose = false;     // close the connection on MSG_CLOSE (network child modes)
  bool reopenFromStart = false;  // a reopen serves from the first block again

  // Backup: called in the session's thread with the number of blocks received so far,
  // after each block is checked and before it is acknowledged: the agent cannot have more
  // blocks out than the ring holds while the call runs.
  std::function<void(uint64_t blocks)> onBlock;

  // Storage (backup): every block (blkSize bytes from its header) kept in Result::blocks
  // and/or appended to a file.
  bool keepBlocks = true;
  std::string storePath;

  // Safety stop for a session that never ends (not a measurement).
  int timeoutSeconds = 300;
};

// The start record (type 0) as read: the nine words in argument order of the writer
// (word 1 at byte 32, words 2 and 3 at bytes 60 and 64, words 4 to 9 at bytes 36 to 56).
struct StartRecord {
  bool seen = false;
  uint32_t words[9] = {};
  std::string boName, boDesc, appName, appDesc;
};

// The end record (type 6): its five words.
struct EndRecord {
  bool seen = false;
  uint32_t words[5] = {};
};

// What the checker saw in the blocks of one data path.
struct StreamReport {
  uint64_t blocks = 0;
  uint64_t usedBytes = 0;  // sum of blkUsed
  uint64_t records = 0;
  uint64_t recordsByType[kRecTypeCount] = {};
  uint64_t recordBytesByType[kRecTypeCount] = {};
  uint64_t dataBytes = 0;                // data carried by data records
  std::vector<std::string> objectNames;  // attribute records, in order
  std::vector<std::string> errorPaths;   // error records, in order
  StartRecord start;
  EndRecord end;
  std::vector<std::string> errors;
};

// Checks block after block of one data path with this file's own reading of the block
// and record headers (big-endian words): magic, byte-order tag, DA id, reserved words,
// version, block sequence, size, used size, alignment, record magic, version, sequence,
// size, placement, type, sub type and the fixed parts of the bodies.
class StreamChecker {
 public:
  explicit StreamChecker(bool checkStreamFrame = true) : frame_(checkStreamFrame) {}
  // The DA id every block must carry (from MSG_OPEN); without it any id is taken.
  void ExpectDaId(uint32_t daId) {
    daId_ = daId;
    haveDaId_ = true;
  }
  // Checks one block of `size` bytes (the usable size the geometry gives: blkSize) that
  // starts with its header; true when this block added no error.
  bool CheckBlock(const uint8_t* block, size_t size);
  const StreamReport& report() const { return rep_; }

  // Called by CheckBlock after the checks of every record whose header could be walked
  // (record magic right, recSize from 32 up to blkUsed): the record's `size` bytes, its
  // offset in the block, and whether the record's own checks added no error. A record
  // that stops the walk of its block is not passed on. Lets a reader of the stream (the
  // stream lister) take the records in order without a walker of its own.
  using RecordObserver =
      std::function<void(const uint8_t* rec, uint32_t offset, uint32_t size, bool clean)>;
  void SetRecordObserver(RecordObserver observer) { observer_ = std::move(observer); }

 private:
  void Error(const std::string& text);
  void CheckRecord(const uint8_t* rec, uint32_t offset, uint32_t size);

  StreamReport rep_;
  bool frame_;
  bool haveDaId_ = false;
  uint32_t daId_ = 0;
  uint32_t nextBlkSeq_ = 0;
  bool haveRecord_ = false;
  uint32_t lastRecSeq_ = 0;
  uint64_t blockIndex_ = 0;  // block being checked, for the texts
  RecordObserver observer_;
};

// One message from the agent side, as it arrived.
struct Message {
  int number = -1;
  std::vector<std::string> fields;
  int connection = 0;  // 0 the first connection, n the n-th reconnection
  int64_t atMs = 0;    // when it was read (CLOCK_MONOTONIC, milliseconds)
};

struct BlockInfo {
  int32_t bufId = -1;
  uint32_t seqNo = 0;
  uint32_t used = 0;
  int connection = 0;
  bool acknowledged = false;
  int source = -1;   // serving: index of the block in the stored stream
  int64_t atMs = 0;  // when it arrived whole (backup) or was announced (serving)
};

struct Result {
  int port = 0;
  int shmKey = -1;  // -1 without a segment
  int connections = 0;

  std::vector<ProtocolInfo> protocolReplies;  // the agent side's 267 answers
  bool protocolAgreed = false;                // also true when no offer was made

  bool openSeen = false;
  int32_t daId = -1;
  std::vector<std::string> openFields;  // all fields of MSG_OPEN after the number

  uint64_t announced = 0;  // MSG_DATA announcements (received; serving: sent)
  uint64_t acksSent = 0;
  uint64_t acksWithheld = 0;
  uint64_t unacknowledged = 0;  // buffers announced and never acknowledged at the end
  uint64_t probes = 0;
  bool stopSeen = false;
  bool abortSeen = false;

  int reconnects = 0;
  std::vector<int32_t> reconnectDaIds;                // MSG_DAMA_RECONNECT fields
  std::vector<std::pair<int, int>> bufferStatesSent;  // MSG_MA_BUFFER_STATE counters

  // Serving.
  uint64_t planned = 0;       // blocks to deliver (the stored ones after the faults)
  uint64_t acksReceived = 0;  // acknowledgements of announced buffers
  uint64_t remaining = 0;     // blocks never announced when the session ended
  bool held = false;          // holdAfterBlocks was holding blocks back at the end
  bool closeSeen = false;     // MSG_CLOSE
  int reopens = 0;            // reopens served after MSG_CLOSE

  std::vector<Message> messages;  // every text message from the agent side, in order
  // Blocks received (backup) or announced (serving), in order.
  std::vector<BlockInfo> blockInfo;
  std::vector<std::string> blocks;  // with Options::keepBlocks (backup)
  StreamReport stream;              // serving: the stored stream as checked at the start

  std::vector<std::string> errors;  // protocol and framing faults, the peer's own failures
  std::string endReason;
  bool timedOut = false;

  bool Clean() const { return errors.empty() && stream.errors.empty(); }
  // A readable summary for test failure messages and the tool.
  std::string Dump() const;
};

// One session of the test media agent, served in a thread of this process.
class Peer {
 public:
  explicit Peer(const Options& options);
  ~Peer();  // stops the session, joins the thread, removes the segment
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Listens, creates the segment (shared-memory modes) and starts serving; false with the
  // reason when any of that fails (nothing is left behind).
  bool Start(std::string* why = nullptr);
  int port() const;
  // -1 without a segment. A served reopen replaces the segment: read it before the reopen
  // (the session's thread changes it) or from Result after Wait.
  int shmKey() const;
  uint32_t shmSize() const;
  // Connections accepted so far, and whether the agent side's MSG_STOP or MSG_ABORT has
  // arrived (both safe to read while the session runs).
  int connections() const;
  bool stopOrAbortSeen() const;
  // MSG_PROBE messages received so far (safe to read while the session runs).
  int probes() const;
  // Asks the session to end now; Wait then returns.
  void Stop();
  // Serving: ends holdAfterBlocks; the blocks held back go out as buffers are free.
  void Release();
  // Waits for the session to end: the connection closed after stop or abort or by the
  // agent side, a fault ended it, Stop was called, or the safety time ran out.
  Result Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The wire form of a message: 4-byte big-endian length, then the text.
std::string Frame(int number, const std::vector<std::string>& fields);
// Parses one text payload; false (with `why`) when it is not a well-formed message.
bool ParsePayload(const std::string& payload, Message* out, std::string* why);
// Splits a stored stream into its blocks, each as long as its header's blkSize; false
// (with `why`) when a block's magic or size is wrong or the bytes end inside a block.
bool SplitStream(const std::string& bytes, std::vector<std::string>* blocks, std::string* why);
// Writes the blocks the serving side of `options` would deliver (the stored stream with
// serveFaults, each block padded to bufSize less bufOffset rounded up to 8) back to back
// to `path`: the input of a restore network child's file mode when bufSize is its block
// size and bufOffset 0. False (with `why`) when the stream cannot be read or planned or
// the file not written.
bool WriteServedFile(const Options& options, const std::string& path, std::string* why);

}  // namespace fakema
