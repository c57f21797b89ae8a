// Reconnection of the controller connection to the session manager.
//
// When the session manager gave a host and port to call back (option parsers:
// DaSetReconnectHost, DaSetReconnectPort), a send or receive on the controller connection
// that fails does not end the agent at once: the wrappers RcIpc* close the broken
// connection, call the session manager again for up to KZ2RECONNECT_RETRY seconds, say
// MSG_RECONNECT and go on once it answers MSG_RECONNECTED. The new connection keeps the
// handle number of the broken one, so every copy of the controller handle stays good.
#pragma once

#include "cmn/strmsg.h"
#include "da/dacmn/dacmn.h"

extern "C" {

// The reconnection state is these fields of DacmnPtd: reconnectHost, reconnectPort (0 =
// reconnection off, the default), reconnectId (kept, not sent), conIpcHandle (the
// connection the wrappers guard) and daId (sent in MSG_RECONNECT).
typedef DacmnPtd DaReconnectState;

// Environment (read on every reconnection; a positive integer replaces the default):
//   KZ2RECONNECT_RETRY  1200 s  window during which connection attempts are made
//   KZ2RECONNECT_ACK     300 s  wait for MSG_RECONNECTED
//   KZ2RECONNECT_PAUSE    10 s  pause after a failed connection attempt
enum {
  RC_RETRY_SECONDS = 1200,
  RC_ACK_SECONDS = 300,
  RC_PAUSE_SECONDS = 10,
};

// Results of the wrappers besides their IPC results.
enum {
  RC_RECONNECTED = -2,  // RcIpcReceiveData: reconnected, nothing received; expect it anew
  RC_FAILED = -3,       // reconnection failed
};

DaReconnectState* DaGetReconnectState(void);
void DaSetReconnectID(int id);
// Keeps at most 64 characters; null clears the host.
void DaSetReconnectHost(const char* host);
const char* DaGetReconnectHost(void);
// A port outside 0..65535 is refused (traced) and leaves reconnection off (port 0).
void DaSetReconnectPort(int port);
int DaGetReconnectPort(void);

// 1 reconnected (conIpcHandle is the new connection, under the number h), -1 failed. Only
// the controller connection can be reconnected.
int RcReconnect(int h);
// Bytes sent; <= 0 the send failed and reconnection is off; RC_FAILED. After a
// reconnection the whole message is sent again (buf null: the text the handle's sendMsg
// held when the send failed).
int RcIpcSendData(int h, const void* buf, int len);
// Payload length; <= 0 failure with reconnection off; RC_RECONNECTED; RC_FAILED.
int RcIpcReceiveData(int h, void* buf, int size);
// RcIpcSendData of msg's text with its final NUL.
int RcIpcSendMsg(int h, StrMsg* msg);
// Payload length received into msg (IpcReceiveStrMsgL), received again after each
// successful reconnection; <= 0 failure with reconnection off; RC_FAILED. msg is the
// caller's own context, not one the handle owns (a reconnection releases those).
int RcIpcReceiveMsg(int h, StrMsg* msg);

}  // extern "C"
