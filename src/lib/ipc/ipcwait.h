// IPC event waiting and asynchronous transfers over the handle table of ipc.h.
//
// A process serves several connections by waiting for the first handle that needs
// attention (round robin after the last one reported). Asynchronous sends and receives
// keep one packet in flight per direction and handle; each readiness advances a handle by
// at most one read or one write. Events are the IPC_*_EVENT kinds of ipc.h.
#pragma once

#include "ipc/ipc.h"

extern "C" {

// Next handle with input (event 1), a new connection (event 5), or -1 (lastEvent -2 time
// limit, -1 error or full table, 0 accept failed). seconds < 0 blocks, 0 polls.
int IpcWaitForIpcEvent(int seconds);
int IpcWaitForIpcEventOnHandle(int h, int seconds);
// mode IPC_WAIT_INPUT and/or IPC_WAIT_OUTPUT; h when ready (event 1 or 2), else -1.
int IpcWaitForIpcEventOnHandleEx(int h, int seconds, int mode);
// Handle whose asynchronous transfer ended (event 3, 4, 6 or -1), a new handle (event 5),
// or -1 (lastEvent -2 time limit, -1 error, 0 accept failed).
int IpcWaitForAsyncIpcEvent(int seconds);
// Arms a receive into buf (size bytes), or into the handle's own recvMsg when buf is null.
int IpcReceiveAsync(int h, void* buf, int size);
// Arms a send of len bytes (buf null: sendMsg's text). A payload above 252 bytes is sent
// from the caller's buffer, which must stay valid until event 4.
int IpcSendAsync(int h, const void* buf, int len);
// Arms one send of len bytes that already are whole packets, length words included, as
// the caller framed them (several packets leave with one write where the descriptor takes
// them). The bytes are sent from the caller's buffer, which must stay valid until event 4.
// 0, or -1 (3032 a send is pending, 3030 nothing to send).
int IpcSendAsyncPackets(int h, const void* packets, int len);
// Arms one send of `head` (headLen bytes that already are whole packets, at most
// IPC_SMALL_PACKET_SIZE - 4, copied) followed by `payload` as a packet of its own (len
// bytes, its length word added): the head, the length word and the payload leave with one
// gather write where the descriptor takes them all. The payload is sent from the caller's
// buffer, which must stay valid until event 4. 0, or -1 (3032 a send is pending, 3030 a
// head too long or no payload).
int IpcSendAsyncWithHead(int h, const void* head, int headLen, const void* payload, int len);
// Writes len bytes that already are whole packets, length words included, as the caller
// framed them, synchronously: several packets leave with one write. len, or -1 as
// ipc_sendDataEx.
int IpcSendPackets(int h, const void* packets, int len);
// 1 when the read-ahead of h holds a whole packet that the next receive takes without
// reading the descriptor, else 0 (also for a bad handle).
int IpcHoldsWholePacket(int h);
int IpcCanReceiveAsync(int h);
int IpcCanSendAsync(int h);
// h when the transfer ended (event set), -2 when it needs more readiness, -1 when called
// in an impossible state.
int IpcReceiveAsyncCallBack(int h);
int IpcSendAsyncCallBack(int h);
int IpcAcceptAsyncCallBack(void);
// 1 no send pending (any more), 0 the time limit expired first, -1 error.
int IpcFlushAsyncHandle(int h, int seconds);
int IpcGetReceivePacketSize(int h);
int IpcGetReadPacketSize(int h);
int IpcGetSendPacketSize(int h);
int IpcGetWritePacketSize(int h);

}  // extern "C"
