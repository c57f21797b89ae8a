// Test session manager: starts an agent program the way the session manager does and
// holds the controller conversation with it, so that end-to-end tests can check what an
// agent tells its session manager.
//
// fakesm::Run starts the program in a new session (setsid: no controlling terminal, so
// the agent's open("/dev/tty") fails and it takes itself to be started by a session
// manager) with one end of an AF_UNIX stream socket pair on descriptors 0 and 1, then:
//   1. reads the agent's hello (message 0: program name, short version);
//   2. drives the identification exchange, when Options::identify is set: a protocol
//      offer (267) whose answer (267) is recorded, the option messages (269, one per
//      Options::options entry) and the begin message (268);
//   3. collects everything the agent sends: reports (15, formatted with this process's
//      message catalogue through NlsFormatPackedMessage), status (33), checkpoint updates
//      (1200), the final message (6 on success, 1 with the exit code otherwise) and
//      every other message in Result::messages;
//   4. answers a restore reset (41) with resume (44) unless told otherwise, and sends
//      stop, abort, resume, any message, or breaks the connection as the script
//      (Options::script) or the callback (Options::onMessage) asks;
//   5. with Options::listen, listens on 127.0.0.1 for a reconnection: a new connection
//      must open with message 66 ("%s%s%d%d%d": program, short version, DA id, 0, 0),
//      which is recorded and answered with Options::reconnectAnswer (67 = accepted); the
//      conversation then goes on on the new connection. The port replaces "@LPORT@" in
//      the arguments and option words, e.g. {"-lport", "127.0.0.1", "@LPORT@"};
//   6. returns when the agent has ended (its exit status in Result) or, after
//      Options::timeoutSeconds, kills the agent's process group (Result::timedOut).
// Wire formats are checked with the fake's own code and constants (4-byte big-endian
// length, then number and fields each ended by NUL, a blank before every field but the
// first, one more NUL at the end); every violation lands in Result::errors, so a test
// normally asserts that it is empty.
//
// Run is not thread-safe with respect to other Runs in the same process only in that it
// opens the message catalogue once; it uses no threads itself.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fakesm {

// Message numbers as the session manager knows them (deliberately not taken from the
// agents' headers, so that a wrong number on either side shows).
enum : int {
  kMsgHello = 0,
  kMsgAbort = 1,
  kMsgStop = 6,
  kMsgReport = 15,
  kMsgStatus = 33,
  kMsgReset = 41,
  kMsgResume = 44,
  kMsgReconnect = 66,
  kMsgReconnected = 67,
  kMsgProtocol = 267,
  kMsgBegin = 268,
  kMsgOptions = 269,
  kMsgCheckpoint = 1200,
  // The browse conversation with dirbrowse.
  kMsgBrowseDone = 5,
  kMsgBrowseReady = 10,
  kMsgBrowseList = 1812,
  kMsgBrowseChunk = 1813,
};

// Placeholder in Options::args and Options::options for the reconnection port.
inline constexpr const char* kLportPlaceholder = "@LPORT@";

// One message as it arrived: its number and fields (after the number), the connection it
// came on (0 the inherited one, n the n-th reconnection), and when it was read (NowMs).
struct Message {
  int number = -1;
  std::vector<std::string> fields;
  int connection = 0;
  int64_t atMs = 0;
};

// Milliseconds of the monotonic clock the fake stamps messages with.
int64_t NowMs();

// The fields of a protocol message (267): "%d%d%d%s%s%d".
struct ProtocolInfo {
  int type = 0;
  int version = 0;
  int agent = 0;
  std::string subversion;
  std::string progName;
  int flags = 0;
};

// A report (15).
struct Report {
  std::vector<std::string> fields;  // raw fields after the number
  std::string text;                 // formatted; a plain-text report: its one field
  // Catalogue (set, number) of every packed message inside, outermost first (a report
  // header 12/1 comes first, the reported message after it).
  std::vector<std::pair<int, int>> ids;
  bool Names(int set, int number) const;
};

// A status message (33). The backup form has 8 fields, the restore form 11; fields that
// are missing or not numbers read -1. 64-bit fields arrive as "low high".
struct Status {
  std::vector<std::string> fields;
  int64_t time = -1, maxLevel = -1, warnings = -1, errors = -1;
  int64_t counted = -1, done = -1, kbTotal = -1, kbWritten = -1;
};

// A checkpoint update (1200): "%d%s%s".
struct Checkpoint {
  int status = -1;
  std::string tree;
  std::string object;
};

// A reconnection (66): "%s%s%d%d%d".
struct ReconnectInfo {
  std::string progName;
  std::string version;
  int daId = -1;
  std::vector<std::string> fields;
};

class Session;

// A scripted reaction: when the agent's message number `afterNumber` has arrived for the
// `count`-th time (kAfterBegin: once the begin message has been sent), do `action` once.
enum class Action {
  kSend,    // send message `number` with `fields`
  kStop,    // send 6
  kAbort,   // send 1
  kResume,  // send 44
  kBreak,   // close the current connection (the agent's next send or receive fails)
};
inline constexpr int kAfterBegin = -1;

struct Step {
  int afterNumber = kAfterBegin;
  int count = 1;
  Action action = Action::kSend;
  int number = 0;
  std::vector<std::string> fields;
};

struct Options {
  std::string program;            // path of the agent executable
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  // "NAME=value" entries set in the agent's environment on top of this process's own.
  std::vector<std::string> env;
  std::string stderrPath;  // the agent's standard error goes to this file; empty: inherited

  // Identification.
  bool identify = true;      // drive the exchange after the hello
  bool sendProtocol = true;  // open it with a protocol offer
  ProtocolInfo offer{1, 100, 600, "A.01.00", "FAKESM", 2};
  std::vector<std::vector<std::string>> options;  // option words, one 269 message each
  bool sendBegin = true;

  // Conversation.
  std::vector<Step> script;
  // Called for every message after the fake's own handling and the script.
  std::function<void(Session&, const Message&)> onMessage;
  // Called about every 50 ms while the agent runs, whether or not it sent anything (for
  // a test that acts on something outside the conversation).
  std::function<void(Session&)> onTick;
  bool answerResetWithResume = true;

  // Reconnection.
  bool listen = false;
  int reconnectAnswer = kMsgReconnected;

  int timeoutSeconds = 120;
};

struct Result {
  bool started = false;
  int exitCode = -1;  // the agent's exit status; -1 when it ended by a signal or never ran
  int signal = 0;     // the signal that ended it
  bool timedOut = false;

  bool helloReceived = false;
  std::string helloProgram;
  std::string helloVersion;
  bool protocolAnswered = false;
  ProtocolInfo protocolAnswer;

  std::vector<Message> messages;  // everything the agent sent, in order
  std::vector<Report> reports;
  std::vector<Status> statuses;
  std::vector<Checkpoint> checkpoints;
  int finalNumber = -1;  // 6 or 1; -1 when none arrived
  int finalCode = -1;    // 0 for 6, the field of 1
  std::vector<ReconnectInfo> reconnects;
  int lport = 0;  // the reconnection port (Options::listen)

  std::vector<std::string> errors;  // wire-format violations and the fake's own failures

  // A readable summary for test failure messages.
  std::string Dump() const;
};

// What a callback may do during the conversation.
class Session {
 public:
  virtual ~Session() = default;
  // Sends a message on the current connection; false when it could not be sent.
  virtual bool Send(int number, const std::vector<std::string>& fields) = 0;
  // Sends raw bytes (a packet of the caller's making) on the current connection.
  virtual bool SendRaw(const std::string& bytes) = 0;
  // Closes the current connection.
  virtual void Break() = 0;
  // The results collected so far.
  virtual const Result& Collected() const = 0;
};

// Runs the agent and the conversation to the agent's end.
Result Run(const Options& options);

// The wire form of a message: 4-byte big-endian length, then the text (exposed for tests
// that feed an agent by hand).
std::string Frame(int number, const std::vector<std::string>& fields);
// Parses one payload; false (with `why`) when it is not a well-formed message.
bool ParsePayload(const std::string& payload, Message* out, std::string* why);

}  // namespace fakesm
