// Test media agent for the backup side: serves the data path that a backup agent's block
// buffer manager (directly) or its network child opens, so that end-to-end tests can check
// every block that leaves an agent.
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
// StreamReport::errors; a test normally asserts Result::Clean().
//
// Segments: created in Peer::Start, marked for removal as soon as the first buffer has
// been announced (every attacher is attached by then), and removed on every other path
// when the session ends, when Start fails and in the destructor.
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
  kMsgStop = 6,
  kMsgListen = 10,
  kMsgData = 24,
  kMsgOpen = 27,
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

  // Faults.
  bool refuseFirst = false;           // first message MSG_ABORT, then close
  int withholdAcksAfter = -1;         // acknowledge only the first N blocks (0: none); -1 all
  int closeAfterBlocks = -1;          // close (FIN) after N blocks (0: right after the open)
  std::vector<int> resetAfterBlocks;  // reset (SO_LINGER 0) after each of these block counts
  bool acceptReconnect = false;       // after a reset, serve the network child's reconnection
  bool answerStop = false;            // answer MSG_STOP with MSG_STOP

  // Storage: every block (blkSize bytes from its header) kept in Result::blocks and/or
  // appended to a file.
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
};

struct BlockInfo {
  int32_t bufId = -1;
  uint32_t seqNo = 0;
  uint32_t used = 0;
  int connection = 0;
  bool acknowledged = false;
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

  uint64_t announced = 0;  // MSG_DATA announcements
  uint64_t acksSent = 0;
  uint64_t acksWithheld = 0;
  uint64_t unacknowledged = 0;  // buffers announced and never acknowledged at the end
  uint64_t probes = 0;
  bool stopSeen = false;
  bool abortSeen = false;

  int reconnects = 0;
  std::vector<int32_t> reconnectDaIds;                // MSG_DAMA_RECONNECT fields
  std::vector<std::pair<int, int>> bufferStatesSent;  // MSG_MA_BUFFER_STATE counters

  std::vector<Message> messages;  // every text message from the agent side, in order
  std::vector<BlockInfo> blockInfo;
  std::vector<std::string> blocks;  // with Options::keepBlocks
  StreamReport stream;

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
  int shmKey() const;  // -1 without a segment
  uint32_t shmSize() const;
  // Asks the session to end now; Wait then returns.
  void Stop();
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

}  // namespace fakema
