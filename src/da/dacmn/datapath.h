// Pieces of the opening of the data path that the backup block buffer manager (bdabuf)
// and the restore block reader (rda/rdabuf) share: the arguments kept in DacmnPtd, the
// choice between the local media agent and the network child, the direct connection, and
// small helpers for received message texts. Internal to the disk agents (C++ linkage).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "da/dacmn/dacmn.h"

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

// Connects straight to the local media agent, sets the handle into dc->maIpcHandle,
// makes it asynchronous (with read-ahead when `readAhead`) and reads its first message.
// The length of that message (> 0), or 0 (reported: a failed asynchronous setting for
// `asyncFunction`, everything else for `function`).
int DpConnectDirect(const char* function, const char* asyncFunction, DacmnPtd* dc, bool readAhead);

// The text of the handle's receive message and how far it may be walked: at most `limit`
// bytes when limit is not 0, exactly `limit` when the size is not known and
// `limitWhenUnknown`.
char* DpReceivedText(int h, size_t limit, bool limitWhenUnknown, size_t* size);

// Turns a received message text into the one-string form of a packed message: every NUL
// but the last becomes 0x03.
void DpFlatten(char* text, size_t size);
