// The agents' transport context and their conversation with the session manager.
//
// DacmnPtd (registry slot 12, one per process) holds the handles of the controller
// connection and of the data path with what the data path needs to open (media agent
// address, file of the file mode, DA id). DaMessageId numbers every message an agent,
// its network child, the session manager or a media agent exchange: the first field of
// every text message. The send/receive wrappers move whole text messages (StrMsg) over an
// IPC handle; DaProtocolCheck negotiates the transport protocol version with a peer.
// Reconnection of the controller connection: reconnect.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cmn/strmsg.h"

extern "C" {

enum {
  DACMN_HOST_SIZE = 65,    // maHost, reconnectHost: at most 64 characters and the NUL
  DACMN_PATH_SIZE = 1024,  // filePath: at most 1023 characters and the NUL
  DACMN_IPC_BUFSIZE = 102400,
  DA_PROTOCOL_TEXT_MAX = 32,  // longest subversion text and program name kept from an offer
};

// Message numbers: the first field of every message. SM = session manager, DA = agent,
// NET = the agent's network child, MA = media agent.
typedef enum DaMessageId {
  MSG_HELLO = 0,               // DA -> SM: program name, short version
  MSG_ABORT = 1,               // abort; DA -> SM at exit: the exit code
  MSG_MSG = 4,                 // NET -> DA: a report of the child
  MSG_BROWSE_DONE = 5,         // browse agent -> SM: end of a request (error fields)
  MSG_STOP = 6,                // stop; NET -> DA stop confirmed; DA -> SM successful exit
  MSG_CON = 9,                 // NET -> DA: one text for the console
  MSG_LISTEN = 10,             // shared-memory geometry; from the browse agent: ready
  MSG_MSGFMT = 15,             // a report: packed message, or one text
  MSG_DATA = 24,               // buffer id; acknowledgements
  MSG_OPEN = 27,               // open the data stream
  MSG_CLOSE = 28,              // restore DA -> NET -> MA
  MSG_STATUS = 33,             // DA -> SM: status counters
  MSG_RESET = 41,              // restore DA -> SM: restore reset, wait for MSG_RESUME
  MSG_RESUME = 44,             // SM -> restore DA
  MSG_RECONNECT = 66,          // DA -> SM on a new connection: "%s%s%d%d%d"
  MSG_RECONNECTED = 67,        // SM -> DA: reconnection accepted
  MSG_PROTOCOL = 267,          // "%d%d%d%s%s%d": type, version, agent, subversion, name, flags
  MSG_BEGIN = 268,             // SM -> DA: end of the identification exchange
  MSG_OPTIONS = 269,           // SM -> DA: more option words
  MSG_DATA_NOMEMCPY = 600,     // DA -> local MA: buffer id, shared-memory tag
  MSG_OPEN_NOMEMCPY = 601,     // DA -> local MA: open in no-copy mode
  MSG_PROBE = 1050,            // NET -> MA
  MSG_DAMA_RECONNECT = 1051,   // NET -> MA after reconnecting: DA id
  MSG_MA_BUFFER_STATE = 1052,  // MA -> NET after reconnecting: block and ack counters
  MSG_CHECKPOINT = 1200,       // restore DA -> SM: "%d%s%s" status, tree, object
  MSG_BROWSE_LIST = 1812,      // SM -> browse agent: list a directory
  MSG_BROWSE_CHUNK = 1813,     // browse agent -> SM: a chunk of the listing
} DaMessageId;

// Values of the MSG_PROTOCOL fields.
enum {
  DA_PROTOCOL_TYPE_NET = 27,    // type of this side's reply in DaProtocolCheck
  DA_PROTOCOL_TYPE_AGENT = 23,  // type of the option parsers' reply to the session manager
  DA_PROTOCOL_AGENT = 600,      // agent field of every reply
  DA_PROTOCOL_VERSION = 100,    // version the option parsers announce
  DA_PROTOCOL_FLAG_AGREED = 2,  // flags bit: no negotiation error (replies: versions agreed)
  DA_PROTOCOL_FLAG_AGENT = 1,   // flags of the option parsers' reply
};

// The per-process transport context: context block "DacmnPtd" in registry slot 12
// (CMN_CTX_DACMN), static storage; maIpcHandle and conIpcHandle start at -1.
typedef struct DacmnPtd {
  int32_t maIpcHandle;             // media agent (direct) or network child (pipe handle); -1 none
  int32_t mode;                    // mode word of the data-path caller
  int32_t smHandle;                // session-manager connection as the data path sees it
  char* smBuffer;                  // the session manager's 102,400-byte message buffer
  int32_t childWord1;              // the two 32-bit halves of the network load (-load) that the
  int32_t childWord2;              //   network child applies with IpcSetMaxNetLoad
  int32_t daId;                    // DA id: MSG_OPEN, acknowledgements, MSG_RECONNECT
  char maHost[DACMN_HOST_SIZE];    // media agent host
  int32_t maPort;                  // media agent port; -1 with an empty host = file mode
  char filePath[DACMN_PATH_SIZE];  // file of the file mode
  int32_t netIO;                   // 1 data through a network child, 0 directly to a local MA
  int32_t netReconnect;            // reconnection enabled inside the network child
  int32_t conIpcHandle;            // controller connection; -1 none
  char reconnectHost[DACMN_HOST_SIZE];  // session manager to call back
  int32_t reconnectPort;                // its port; 0 = reconnection off
  int32_t reconnectId;                  // id given by the option parser; kept only
  int32_t bdaAsync;  // the backup network child runs its pipe handle asynchronously
  int32_t rdaAsync;  // the restore network child runs its pipe handle asynchronously
  int32_t netFlags;  // option bits of the backup network child
} DacmnPtd;

// Transport protocol versions an agent accepts, ended by -1: {100, -1}.
extern const int32_t daProtocolVersions[];
// The agent's 102,400-byte controller message buffer; allocated by the agent's main
// program, null until then.
extern char* maIpcBuffer;

// The process's DacmnPtd, created on first use; never null for a process with a master
// context.
DacmnPtd* DacmnGetPtd(void);
// Addresses of conIpcHandle and maIpcHandle (creating the context on first use).
int* DaConIpcHandle(void);
int* MaIpcHandle(void);

// The build identification text sent in MSG_PROTOCOL replies: a fixed text of the build
// of at most DA_PROTOCOL_TEXT_MAX - 1 characters.
const char* DaBuildIdText(void);

// Seconds an agent waits for the session manager's next identification message: 1200;
// a positive KZ2MSGBEGIN_TIMEOUT (tests) replaces it.
int DaIdentificationTimeout(void);

// ---- Text messages over an IPC handle ------------------------------------------------
// Sends the handle's sendMsg (IpcSendData (h, null, 0)); bytes written or <= 0.
int IpcSendStrMsg(int h);
// Sends msg's text with its final NUL; bytes written or <= 0 (-1 for a null msg or one
// without text).
int IpcSendStrMsgL(int h, StrMsg* msg);
// The same through IpcSendAsync; 0 armed, -1 refused. The text must stay as it is until
// the send has completed (event IPC_SENT_EVENT).
int IpcSendStrMsgAsync(int h);
int IpcSendStrMsgAsyncL(int h, StrMsg* msg);
// Receives one packet into msg's dynamic build buffer (msg stands in for the handle's
// recvMsg during the call); the payload length, 0 when the peer closed, -1 on error. The
// text is not parsed: parse it with StrParseStartNL (msg, StrMsgGetBufL (msg), length).
int IpcReceiveStrMsgL(int h, StrMsg* msg);
// The same with a time limit (seconds <= 0: none).
int IpcReceiveStrMsgExL(int h, StrMsg* msg, int seconds);

// ---- Protocol version negotiation ---------------------------------------------------
// The peer's first message has been received (text null: into the handle's recvMsg).
// 0 versions agreed: the peer's next message is in recvMsg, parsed past its number;
// 1 the message at hand is not MSG_PROTOCOL: it stays parsed past its number for the
//   caller (nothing was sent);
// -1 error (traced only; an IPC error met on the way stays marked for the caller). A
//   peer that flags a negotiation error, sends a malformed offer, answers a refusal with
//   anything but a new offer, or makes more than 64 offers ends the check with -1.
int DaProtocolCheck(int h, char* text);
// As DaProtocolCheck with the size of the first message: the received length, so that
// the text is walked only within what arrived. size 0: the known size of the buffer (the
// recvMsg's capacity for a null text; a given text is then one this process vouches for).
int DaProtocolCheckN(int h, char* text, size_t size);
// Sets what DaProtocolCheckN calls before it waits for the peer's next message: it returns
// nonzero when the message may be received, 0 when the check is to end (-1). Null: the
// receive waits alone. The previous one is returned.
typedef int (*DaPeerWait)(int h);
DaPeerWait DaSetPeerWait(DaPeerWait wait);

}  // extern "C"

enum { DA_HOOK_TEXT_SIZE = 8192 };  // a report as the error handler passes it to a hook

// An agent's report hook's copy of the text the error handler passed: at most
// DA_HOOK_TEXT_SIZE bytes of it with two NULs after them, so that a cut message still ends.
// `packed`: a packed report (message 15 with its NULs as 0x03).
struct DaHookText {
  explicit DaHookText(const char* from);
  char text[DA_HOOK_TEXT_SIZE + 2];
  size_t length;  // without the NULs
  bool packed;
};
