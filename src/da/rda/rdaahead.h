// Files made ahead: while the restore writes one regular file, a thread of its own makes the
// next ones in the same directory without a name (O_TMPFILE), so that the restore finds each
// new file ready instead of waiting for the file system to make it. Such a file has no name
// and is gone with its last descriptor: one made and not taken (the restore moved on to
// another directory, ended or was killed) leaves nothing behind.
// Caller: the POSIX layer (CreateAnonymous), once it knows that the directory makes files
// without a name and how they are linked. Rules: a file is only ever handed out for the
// directory it was made in (its identity, not its descriptor number); the thread blocks every
// signal and takes no lock of anyone else's; RdaAheadStop ends it before the run ends and
// before anything the restore forks for itself afterwards.
#pragma once

#include <sys/types.h>

extern "C" {

// A regular file made without a name (O_WRONLY, 0600, close-on-exec) in the directory of the
// descriptor `dirFd`, whose identity is (`device`, `inode`): its descriptor, now the caller's.
// -1 when none is ready yet; the caller then makes one itself. Files are made ahead only in
// a directory asked for many times in a row (128): the call that turns the thread to it lets
// the files made for the one before go. Never blocks for a file being made.
int RdaAheadTake(int dirFd, dev_t device, ino_t inode);

// Ends the thread (waiting for it) and closes every file it made and the directory it made
// them in. What is made from then on is made anew (the next RdaAheadTake starts again).
// Called when the restore ends, when its file system is short of inodes or descriptors,
// and by tests between runs.
void RdaAheadStop(void);

}  // extern "C"
