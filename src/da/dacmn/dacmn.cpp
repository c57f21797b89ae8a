// The agents' transport context (DacmnPtd, registry slot 12), the text-message send and
// receive wrappers over IPC handles and the transport protocol negotiation with a peer
// (DaProtocolCheck). Called by every agent, the network children and the data paths.
// Rule: a message from a peer is parsed only within the size it arrived with, through a
// parse context of its own (a view), and every text field of it is copied with a bound;
// nothing a peer sends reaches an assertion.
#include "da/dacmn/dacmn.h"

#include <string.h>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/version.h"
#include "ipc/ipc.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/dacmn/dacmn.cpp");

extern "C" {

const int32_t daProtocolVersions[] = {DA_PROTOCOL_VERSION, -1};
char* maIpcBuffer = nullptr;

}  // extern "C"

namespace {

constexpr int kTraceLevel = 80;
constexpr int kIdentificationTimeout = 1200;
// Offers a peer may make before the negotiation gives up on it.
constexpr int kMaxOffers = 64;

DacmnPtd dacmnPtdStorage;
DaPeerWait peerWait = nullptr;

void DacmnPtdAtInit(void* block) {
  DacmnPtd* const ptd = static_cast<DacmnPtd*>(block);
  ptd->maIpcHandle = -1;
  ptd->conIpcHandle = -1;
}

const CmnContextDescriptor dacmnPtdDescriptor = {
    "DacmnPtd", &dacmnPtdStorage, sizeof(DacmnPtd), DacmnPtdAtInit, nullptr, nullptr,
};

// One MSG_PROTOCOL offer of a peer.
struct Offer {
  int type = 0;
  int version = 0;
  int agent = 0;
  char subversion[DA_PROTOCOL_TEXT_MAX + 1] = "";
  char progName[DA_PROTOCOL_TEXT_MAX + 1] = "";
  int flags = 0;
};

// Copies a peer's text field, keeping at most DA_PROTOCOL_TEXT_MAX characters.
void CopyPeerText(char (&out)[DA_PROTOCOL_TEXT_MAX + 1], const char* field) {
  const size_t n = strnlen(field, DA_PROTOCOL_TEXT_MAX);
  memcpy(out, field, n);
  out[n] = '\0';
}

// Reads the fields after the number of a MSG_PROTOCOL parsed in `view`.
bool ReadOffer(StrMsg* view, Offer* offer) {
  if (StrParseMessageFL(view, "%d%d%d", &offer->type, &offer->version, &offer->agent) != 0)
    return false;
  const char* const subversion = StrParseNextL(view);
  const char* const progName = subversion ? StrParseNextL(view) : nullptr;
  if (!progName) return false;
  CopyPeerText(offer->subversion, subversion);
  CopyPeerText(offer->progName, progName);
  return StrParseMessageFL(view, "%d", &offer->flags) == 0;
}

bool Accepted(int version) {
  for (const int32_t* v = daProtocolVersions; *v != -1; ++v)
    if (*v == version) return true;
  return false;
}

// Starts parsing a peer's text of `size` bytes in a view of its own: the message number,
// or -1 when the text is not a message ended within its size.
int StartView(StrMsg* view, char* text, size_t size) {
  StrMsgFreeL(view);
  StrMsgInitL(view);
  return StrParseStartNL(view, text, size);
}

// Leaves the message at hand parsed past its number in the handle's recvMsg.
void LeaveParsed(StrMsg* recv, char* text, size_t size) {
  if (text)
    StrParseStartNL(recv, text, size);
  else
    StrParseStartL(recv, nullptr);
}

}  // namespace

extern "C" {

DacmnPtd* DacmnGetPtd(void) {
  return static_cast<DacmnPtd*>(CmnCreateContextEx(&dacmnPtdDescriptor, CMN_CTX_DACMN));
}

int* DaConIpcHandle(void) { return &DacmnGetPtd()->conIpcHandle; }

int* MaIpcHandle(void) { return &DacmnGetPtd()->maIpcHandle; }

const char* DaBuildIdText(void) { return productID.productVersion; }

int DaIdentificationTimeout(void) {
  int seconds = kIdentificationTimeout;
  EnvReadInt("KZ2MSGBEGIN_TIMEOUT", &seconds);
  return seconds > 0 ? seconds : kIdentificationTimeout;
}

// ---- Text messages over an IPC handle ------------------------------------------------

int IpcSendStrMsg(int h) { return IpcSendData(h, nullptr, 0); }

int IpcSendStrMsgL(int h, StrMsg* msg) {
  char* const text = StrMsgGetBufL(msg);
  if (!text) return -1;
  return IpcSendData(h, text, static_cast<int>(msg->length) + 1);
}

int IpcSendStrMsgAsync(int h) { return IpcSendAsync(h, nullptr, 0); }

int IpcSendStrMsgAsyncL(int h, StrMsg* msg) {
  char* const text = StrMsgGetBufL(msg);
  if (!text) return -1;
  return IpcSendAsync(h, text, static_cast<int>(msg->length) + 1);
}

int IpcReceiveStrMsgExL(int h, StrMsg* msg, int seconds) {
  if (!msg) return -1;
  // Refused (3031) while an asynchronous receive fills the handle's recvMsg.
  StrMsg* const own = IpcGetReceiveStrMsg(h);
  if (!own) return -1;
  IpcHandleEntry* entry = IpcGetEntry(h);
  if (!entry) return -1;
  if (own == msg) return ipc_receiveDataEx(h, nullptr, 0, seconds);

  if (entry->flags & IPC_FLAG_PEEKED) {
    // The peeked packet is held in the handle's own recvMsg: take it from there.
    const int n = ipc_receiveDataEx(h, nullptr, 0, seconds);
    if (n <= 0) return n;
    if (DynBufChkSizeL(msg, n, DYNBUF_RECEIVE) < 0) {
      ERH_MARK(IPC_EPACKETLEN, 0, "IpcReceiveStrMsgL", ERH_LEVEL_MAJOR);
      return -1;
    }
    memcpy(msg->buf, StrMsgGetBufL(own), static_cast<size_t>(n));
    return n;
  }

  entry->recvMsg = msg;
  const int n = ipc_receiveDataEx(h, nullptr, 0, seconds);
  entry = IpcGetEntry(h);
  if (entry) entry->recvMsg = own;
  return n;
}

int IpcReceiveStrMsgL(int h, StrMsg* msg) { return IpcReceiveStrMsgExL(h, msg, 0); }

// ---- Protocol version negotiation ---------------------------------------------------

int DaProtocolCheckN(int h, char* text, size_t size) {
  static const char kFn[] = "DaProtocolCheck";
  DBG_FCN_IN(kFn, kTraceLevel, "h=%d text=%p size=%zu", h, static_cast<void*>(text), size);

  StrMsg* const send = IpcGetStrMsg(h);
  StrMsg* recv = send ? IpcGetReceiveStrMsg(h) : nullptr;
  if (!send || !recv) {
    DBG_PLAIN(kTraceLevel,
              "%s: IpcGet[Receive]StrMsg returned error, checking protocol will not be possible",
              kFn);
    ERH_CLEAR();
    return -1;
  }

  // Where the first message stands and how far it may be walked.
  char* offerText = text;
  size_t known = size;
  if (!offerText) {
    offerText = recv->rbuf ? recv->rbuf : recv->buf;
    const size_t capacity = recv->rbuf ? recv->rsize : recv->buildSize;
    known = (size == 0 || (capacity != 0 && capacity < size)) ? capacity : size;
  }

  StrMsg view;
  StrMsgInitL(&view);
  int number = StartView(&view, offerText, known);
  if (number < 0) {
    DBG_PLAIN(kTraceLevel, "%s: the peer's first message cannot be parsed", kFn);
    StrMsgFreeL(&view);
    return -1;
  }
  if (number != MSG_PROTOCOL) {
    StrMsgFreeL(&view);
    LeaveParsed(recv, text, size);
    DBG_FCN_OUT(kFn, kTraceLevel, "1 (message %d)", number);
    return 1;
  }

  for (int round = 1;; ++round) {
    Offer offer;
    if (!ReadOffer(&view, &offer)) {
      DBG_PLAIN(kTraceLevel, "%s: malformed MSG_PROTOCOL from NET.", kFn);
      StrMsgFreeL(&view);
      return -1;
    }
    StrMsgFreeL(&view);  // the reply may be built where the offer stands
    DBG_PLAIN(kTraceLevel,
              "Protocol info from: NET\n  Type: %d\n  Version: %d\n  Agent: %d\n"
              "  Subversion: %s\n  Progname: %s\n  Flags: %d",
              offer.type, offer.version, offer.agent, offer.subversion, offer.progName,
              offer.flags);
    if (!(offer.flags & DA_PROTOCOL_FLAG_AGREED)) {
      DBG_PLAIN(kTraceLevel, "Protocol negotiation error flagged by NET.");
      return -1;
    }
    const bool agreed = Accepted(offer.version);
    if (StrMsgStartExL(send, nullptr, 0, MSG_PROTOCOL, 0) != 0 ||
        StrMsgFAppendL(send, "%d%d%d%s%s%d", DA_PROTOCOL_TYPE_NET, offer.version, DA_PROTOCOL_AGENT,
                       DaBuildIdText(), CmnGetProgname(),
                       agreed ? DA_PROTOCOL_FLAG_AGREED : 0) != 0) {
      DBG_PLAIN(kTraceLevel, "%s: MSG_PROTOCOL reply cannot be built", kFn);
      return -1;
    }
    if (IpcSendStrMsg(h) < 1) {
      DBG_PLAIN(kTraceLevel, "Error sending MSG_PROTOCOL to NET.");
      return -1;
    }
    if (peerWait && !peerWait(h)) {
      DBG_PLAIN(kTraceLevel, "%s: the wait for the peer's answer was ended", kFn);
      return -1;
    }
    const int n = IpcReceiveData(h, nullptr, 0);
    if (n < 1) {
      DBG_PLAIN(kTraceLevel, "Error receiving MSG_PROTOCOL from NET.");
      return -1;
    }
    recv = IpcGetReceiveStrMsg(h);
    if (!recv) return -1;
    number = StartView(&view, StrMsgGetBufL(recv), static_cast<size_t>(n));
    if (number < 0) {
      DBG_PLAIN(kTraceLevel, "%s: message from NET cannot be parsed", kFn);
      StrMsgFreeL(&view);
      return -1;
    }
    if (agreed) {
      StrMsgFreeL(&view);
      LeaveParsed(recv, nullptr, 0);
      DBG_FCN_OUT(kFn, kTraceLevel, "0 (version %d, next message %d)", offer.version, number);
      return 0;
    }
    if (number != MSG_PROTOCOL) {
      DBG_PLAIN(kTraceLevel, "%s: message %d from NET where a new MSG_PROTOCOL offer belongs", kFn,
                number);
      StrMsgFreeL(&view);
      return -1;
    }
    if (round >= kMaxOffers) {
      DBG_PLAIN(kTraceLevel, "%s: no agreement after %d offers from NET", kFn, round);
      StrMsgFreeL(&view);
      return -1;
    }
  }
}

int DaProtocolCheck(int h, char* text) { return DaProtocolCheckN(h, text, 0); }

DaPeerWait DaSetPeerWait(DaPeerWait wait) {
  const DaPeerWait previous = peerWait;
  peerWait = wait;
  return previous;
}

}  // extern "C"

DaHookText::DaHookText(const char* from) {
  length = strnlen(from, DA_HOOK_TEXT_SIZE);
  memcpy(text, from, length);
  text[length] = '\0';
  text[length + 1] = '\0';
  packed = strncmp(text, "15\x03", 3) == 0;
}
