// IPC connections, handle table and packet framing. Event waiting and asynchronous
// transfers: ipcwait.h; host look-up and port ranges: ipchost.h.
//
// An IPC handle is an index into the process's handle table (IpcInstancePtd, registry
// slot 5). It stands for a TCP socket (or an inherited socket pair), a pair of pipes to a
// forked child, or a System V shared-memory segment. Sockets and pipes carry IpcPackets:
// a 4-byte payload length in network byte order, then the payload. Every failure marks
// one of the IPC_E* codes (3001-3038) in the error context and returns -1 (or null).
// The library is single-threaded: one instance per process, no locks.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "cmn/strmsg.h"

extern "C" {

enum {
  IPC_MAX_HANDLES = 1000,
  IPC_NO_LISTEN_PORT = 65535,
  IPC_SMALL_PACKET_PAYLOAD = 252,  // payloads up to this size leave in one write
  IPC_SMALL_PACKET_SIZE = 256,     // length word + IPC_SMALL_PACKET_PAYLOAD
  IPC_PEER_TEXT_SIZE = 256,        // peerText, and the buffer IpcGetPeer fills
  IPC_READ_AHEAD_SIZE = 4096,      // read-ahead buffer of a handle (IpcSetReadAhead)
};

// Error codes marked by the library (catalogue set 12).
enum {
  IPC_EBADHANDLE = 3001,       // handle out of range or not in use
  IPC_ETABLEFULL = 3002,       // handle table full
  IPC_ENOTINIT = 3004,         // IPC not initialised
  IPC_ELISTEN = 3006,          // listen socket already open, or none to cancel
  IPC_ESOCKET = 3007,          // socket creation failed
  IPC_EBIND = 3008,            // bind failed
  IPC_EGETSOCKNAME = 3009,     // getsockname failed
  IPC_ELISTENFAIL = 3010,      // listen failed
  IPC_EHOSTNAME = 3011,        // host name could not be resolved
  IPC_ECONNECT = 3012,         // connect failed on every address of the host
  IPC_ESHUTDOWN = 3013,        // shutdown failed
  IPC_ECLOSE = 3014,           // close failed
  IPC_ESELECT = 3015,          // waiting for descriptors failed
  IPC_EACCEPT = 3016,          // accept failed
  IPC_EREAD = 3017,            // read failed, or receive time limit expired
  IPC_EWRITE = 3018,           // write failed, or send time limit expired
  IPC_EPIPE = 3019,            // write on a connection the peer has closed
  IPC_ESHMCREATE = 3021,       // shared memory: segment creation failed
  IPC_ESHMATTACH = 3022,       // shared memory: attach failed
  IPC_ESHMFREE = 3023,         // shared memory: not the owner, or removal failed
  IPC_ESHMNONE = 3024,         // shared memory: no segment on the handle
  IPC_EPIPEA = 3025,           // pipe pair: first pipe failed
  IPC_EPIPEB = 3026,           // pipe pair: second pipe failed
  IPC_ENOTPIPE = 3027,         // pipe pair: not a pipe handle
  IPC_EASYNCRECVSTATE = 3028,  // asynchronous receive in an impossible state
  IPC_EASYNCSENDSTATE = 3029,  // asynchronous send in an impossible state
  IPC_EPACKETLEN = 3030,       // invalid packet length, or receive buffer too small
  IPC_ERECVPENDING = 3031,     // receive refused: an asynchronous receive is pending
  IPC_ESENDPENDING = 3032,     // send refused: an asynchronous send is pending
  IPC_ENOTOPEN = 3033,         // inherited descriptors are not open
  IPC_ENOTSOCKET = 3034,       // operation needs a socket handle
  IPC_ESETSOCKOPT = 3035,      // setsockopt failed
  IPC_EINTERNAL = 3036,        // internal error
  IPC_EINTR = 3037,            // interrupted system call, not retried
  IPC_EPORTRANGE = 3038,       // every port of the configured range is in use
};

// Kinds of events (lastEvent, handleEvent).
enum {
  IPC_TIMEOUT_EVENT = -2,  // the wait's time limit expired
  IPC_FAIL_EVENT = -1,     // error, table full, internal error
  IPC_NO_EVENT = 0,        // nothing, or an accept failed
  IPC_INPUT_EVENT = 1,     // input ready on the returned handle
  IPC_OUTPUT_EVENT = 2,    // the handle can be written
  IPC_RECEIVED_EVENT = 3,  // an asynchronous receive completed a packet
  IPC_SENT_EVENT = 4,      // an asynchronous send completed
  IPC_CONNECT_EVENT = 5,   // a new connection was accepted; the returned handle is new
  IPC_ERROR_EVENT = 6,     // the peer closed the connection during an asynchronous transfer
};

// Handle types.
enum {
  IPC_TYPE_UNSET = -1,
  IPC_TYPE_PIPE = 0,
  IPC_TYPE_SOCKET = 1,
  IPC_TYPE_SHMEM = 2,
};

// Entry flags (bit values).
enum {
  IPC_FLAG_NOWAIT = 1,       // leave out of IpcWaitForIpcEvent
  IPC_FLAG_NONBLOCKING = 2,  // descriptor already non-blocking; time limits keep the mode
  IPC_FLAG_PEEKED = 8,       // a peeked packet is held in recvMsg
  IPC_FLAG_READAHEAD = 16,   // reads fill aheadBuf (IpcSetReadAhead)
};

// Modes of IpcWaitForIpcEventOnHandleEx (bit values).
enum {
  IPC_WAIT_INPUT = 1,
  IPC_WAIT_OUTPUT = 2,
};

// Wire format of one packet, the same on sockets and pipes. `length` does not count
// itself; the payload follows it directly.
typedef struct IpcPacket {
  uint32_t length;  // network byte order
  unsigned char payload[1];
} IpcPacket;

// One connection. Zeroed when created, then type -1, localState -1, descriptors -1 and
// both messages the process's default message.
typedef struct IpcHandleEntry {
  int32_t type;        // IPC_TYPE_*
  int32_t localState;  // cache of IpcHandleIsLocal: -1 unknown, 0 local, 1 remote
  StrMsg* sendMsg;     // context outgoing messages are built in
  StrMsg* recvMsg;     // context receiving into a dynamic buffer
  int32_t readFd;      // socket descriptors (equal for a connected socket)
  int32_t writeFd;
  struct sockaddr_in peerAddr;
  char peerText[IPC_PEER_TEXT_SIZE];  // peer address, dotted decimal
  int32_t handleEvent;                // last event of this handle

  // Asynchronous receive (IpcReceiveAsync and its callback).
  int32_t recvState;            // 0 idle, 1 reading the length word, 2 reading the payload
  int32_t recvLast;             // bytes the last read gave
  int32_t recvDone;             // payload bytes received so far
  int32_t recvLeft;             // bytes still missing of the current piece
  int32_t recvRoom;             // space left in the target; above 0 arms the handle for reading
  char* recvBuf;                // next payload byte; null at the start = recvMsg
  int32_t recvIntoMsg;          // 1: the payload goes into recvMsg's growing buffer
  unsigned char recvHeader[4];  // length word being received (network order)

  // Asynchronous send (IpcSendAsync and its callback).
  int32_t sendState;    // 0 idle, 1 a large packet's length word, 2 payload, 3 head and payload
  int32_t sendLast;     // bytes the last write took
  int32_t sendDone;     // payload bytes sent
  int32_t sendLeft;     // bytes still to write of the current piece
  int32_t sendTotal;    // bytes still to write of the packet; above 0 arms for writing
  const char* sendBuf;  // next byte to write
  unsigned char sendHeader[4];  // length word of a large packet (network order)
  unsigned char smallPacket[IPC_SMALL_PACKET_SIZE];  // length word + small payload
  // State 3 (IpcSendAsyncWithHead): smallPacket holds the packets before the payload and
  // its length word, sendHeadSize bytes, of which the last sendHeadLeft are still to go.
  int32_t sendHeadSize;
  int32_t sendHeadLeft;

  // Shared memory attached to this handle (ipcshm).
  int32_t shmAttached;  // 1 while a segment is attached
  int32_t shmOwner;     // 1 when this process created the segment (it removes it)
  uint32_t shmSize;
  int32_t shmId;
  void* shmAddress;
  int32_t shmKey;

  // Pipe pair (ipcshm): pipeA carries child to parent, pipeB parent to child.
  int32_t pipeState;   // 1 both pipes open, 2 parent side prepared, 3 child side prepared
  int32_t pipeA[2];    // read end, write end
  int32_t pipeB[2];    // read end, write end
  int32_t pipeReadFd;  // the two descriptors this process uses after preparation
  int32_t pipeWriteFd;

  int32_t selReadFd;  // descriptors a wait last watched for this handle
  int32_t selWriteFd;
  int32_t flags;       // IPC_FLAG_*
  int32_t peekLength;  // payload length of the packet held under IPC_FLAG_PEEKED

  // Read-ahead (IpcSetReadAhead): bytes read from the descriptor that no transfer has
  // taken yet are aheadBuf[aheadStart, aheadEnd); every read of a transfer takes them first.
  unsigned char* aheadBuf;  // IPC_READ_AHEAD_SIZE bytes, or null
  int32_t aheadStart;
  int32_t aheadEnd;
} IpcHandleEntry;

typedef IpcHandleEntry* IpcHandleTable[IPC_MAX_HANDLES];

// The per-process IPC instance: context block "IpcInstance" in registry slot 5.
typedef struct IpcInstancePtd {
  ::IpcHandleTable IpcHandleTable;  // slot i non-null = handle i in use
  int32_t inUse;                    // handles in use
  int32_t highWater;                // one past the highest handle still reachable
  uint16_t listenPort;              // IPC_NO_LISTEN_PORT = not listening
  int32_t listenSocket;             // -1 = none
  int32_t lastEvent;
  int32_t lastEventHandle;
  int32_t lastHandle;     // handle last reported by a wait; the round-robin position
  double netLoad;         // permitted share of the network, in (0, 1]
  int32_t bandwidthUnit;  // KZ2IPCNETBANDW: 0.1 MiB/s per unit at full load
} IpcInstancePtd;

// ---- Life cycle ----------------------------------------------------------------------
int IpcInit(void);
int IpcExit(void);
void IpcAtExit(void);
int IpcIsInitialized(void);
IpcInstancePtd* IpcMyInstance(void);
// At-fork routine of the instance: closes descriptors, frees entries and messages.
void IpcInstanceCleanup(void* block);

// ---- Handle table ----------------------------------------------------------------------
int IpcFindEmptyIpcHandle(void);
int IpcReleaseIpcHandle(int h);
// The entry of a handle in use, or null (3001; 3004 without an instance).
IpcHandleEntry* IpcGetEntry(int h);
// The descriptors transfers on an entry use: the pipe pair's ends this process uses, the
// socket's descriptors, or -1 for a handle of another type.
int IpcEntryReadFd(const IpcHandleEntry* e);
int IpcEntryWriteFd(const IpcHandleEntry* e);
int IpcTestIpcHandle(int h);
int IpcGetReadSocket(int h);
int IpcGetWriteSocket(int h);
const char* IpcGetConnectionIP(int h);
int IpcGetListenPort(void);
int IpcGetListenSocket(void);
int IpcGetLastIncomingHandle(void);
int IpcSetEntryFlag(int h, int bits);
int IpcClearEntryFlag(int h, int bits);
void IpcSetEvent(int h, int kind);
int IpcGetLastIpcEvent(void);
int IpcGetLastIpcHandleEvent(int h);
StrMsg* IpcGetStrMsg(int h);
StrMsg* IpcGetReceiveStrMsg(int h);
// Installs new send and receive contexts (null = the default message); the handle owns
// them from now on and deletes them when it is released.
int IpcSetStrMsg(int h, StrMsg* send, StrMsg* recv);
int IpcSetAsyncDynBuf(int h);
// Read-ahead for a socket or pipe handle whose peer sends many small packets: a read that
// wants fewer than IPC_READ_AHEAD_SIZE bytes takes up to that many, and what it took beyond
// the request is kept for the next reads of the handle, synchronous or asynchronous; the
// waits report a handle holding such bytes at once. The framing is unchanged: a receive
// still takes only its own packet, and a refused length word (3030) leaves every byte after
// it for the next receive. Bytes read past a packet are gone from the descriptor, so only
// the library may read a handle with read-ahead. 0, or -1 (3001).
int IpcSetReadAhead(int h);

// ---- Connections -----------------------------------------------------------------------
// Opens the listen socket on `port`; port 0 takes the first free port of the configured
// range (ipchost.h, 3038 when all are in use), else lets the system choose.
int IpcAcceptConnections(int port);
int IpcCancelAccept(void);
// A new socket handle connected to host:port (1..65535); a host on this machine is reached
// through 127.0.0.1. `reserved` has no effect.
int IpcConnectToProcess(const char* host, int port, int reserved);
// Wraps inherited socket descriptors; the same pair attached again gives the same handle.
int IpcAttachConnection(int readFd, int writeFd);
// Frees an owned segment or detaches a borrowed one, closes the socket (readFd only) or
// the pipes, and releases the handle.
int IpcCloseConnection(int h);
// Ex with flags KZ2SHUTDOWNFLAGS (default 1) and seconds KZ2SHUTDOWNTIMEOUT (default 60).
int IpcShutdownAndCloseConnection(int h);
int IpcShutdownAndCloseConnectionEx(int h, int flags, int seconds);
// flags & 3: 0 no shutdown, 1 SHUT_WR and drain, 2 SHUT_RDWR, 3 SHUT_RD; bit 8 sleeps
// `seconds` before, bit 4 after (not with 1). The drain discards what the peer still sends
// until it closes; each piece must arrive within `seconds` and the whole drain within
// KZ2SHUTDOWNDRAINMAX seconds (default 300), else -1 (3017, ETIMEDOUT).
int IpcShutdownAndDiscard(int h, int flags, int seconds);
// Closes readFd alone; the entry stays, with its descriptor numbers forgotten.
int IpcJustCloseSocket(int h);
int IpcFixHandleForReconnect(int h);
int IpcTestConnection(int h);
// Fills `out` (IPC_PEER_TEXT_SIZE bytes) with the peer's host name; 0/-1.
int IpcGetPeer(int h, char* out);
int IpcHandleIsLocal(int h);
int IpcWaitForConnect(int fd, int seconds);
int IpcSocketSetKeepAlive(int fd);
int IpcSocketSetLinger(int fd);
int IpcSocketMaxTCPBuffers(int fd);
int IpcSocketFlush(int fd);

// ---- Data ------------------------------------------------------------------------------
// Time limits: seconds <= 0 means none. With a limit, the descriptor the transfer uses
// (socket or pipe) is non-blocking for the call unless flag 2 says it already is.

// Sends one packet: len + 4 for a payload up to 252 bytes (one write), len for a larger
// one (length word, then payload), -1 on failure (3019 peer closed, 3018, 3037...). buf
// null sends sendMsg's text with its final NUL.
int ipc_sendDataEx(int h, const void* buf, int len, int seconds);
int IpcSendData(int h, const void* buf, int len);
// Receives one packet into buf (size bytes) or, buf null, into recvMsg (grown as needed):
// the payload length; 0 when the peer closed or the packet was empty; -1 on failure. A
// length above the caller's size or dynBufMax fails with 3030 before anything more is read.
int ipc_receiveDataEx(int h, void* buf, int size, int seconds);
int IpcReceiveData(int h, void* buf, int size);
// Receives a packet into recvMsg and holds it (flag 8) for the next receive.
int ipc_peekDataEx(int h, void* buf, int size, int seconds);
int IpcPeekData(int h, void* buf, int size);
// Exact read of n bytes (partialOk: whatever one read gives): n, 0 closed, -1 failed. Bytes
// the read-ahead of h holds come first when fd is h's read descriptor.
int ipcI_receivePacket(int h, int fd, void* buf, int n, int seconds, int partialOk);
// One read() of up to count bytes for a transfer on e's read descriptor fd: from the bytes
// the read-ahead holds when there are any, else from fd (filling the read-ahead when e has
// one and count is below its size). e may be null. read()'s results and errno.
ssize_t ipcI_read(IpcHandleEntry* e, int fd, void* buf, size_t count);
// Bytes the read-ahead of e holds.
int ipcI_heldBytes(const IpcHandleEntry* e);
// Exact write of n bytes with SIGPIPE ignored: n or -1.
int ipcI_sendPacket(int h, int fd, const void* buf, int n, int seconds);

// ---- Throttle and signals --------------------------------------------------------------
// netLoad = load (KZ2IPCNETLOAD percent replaces it; load 0 takes KZ2IPCNETLOADMAX);
// -1 for a result outside (0, 1].
int IpcSetMaxNetLoad(double load);
// The pause after `bytes` were written on a socket handle while netLoad is below 1.
void IpcDecreaseLoad(int h, int bytes);
void IpcIgnoreSigPipe(void);
void IpcEnableSigPipe(void);
// SIGINT: writes "IPC - SIGINT caught! Exiting...", closes every descriptor of the table
// (only async-signal-safe calls: nothing is freed), runs the callback when given and
// ends the process with status 1 unless the callback returns 0.
typedef int (*IpcSigIntrCallback)(int signal);
int IpcInstallSigIntr(IpcSigIntrCallback callback);
int IpcRestoreSigIntr(void);

}  // extern "C"
