// Statuses the counting pass keeps for the backup pass: the status of a regular file read
// in the counting pass serves its backup, so the backup pass opens the file without
// reading its status again. A file system change watch on every directory the counting
// pass lists says which statuses may no longer hold: a directory in which anything was
// created, removed, renamed, written or had its attributes changed since it was watched
// has its files stat'ed again, as has every file the keeper has no status for.
// Called by the Linux layer of the backup switch (linuxops) only.
// Rules: only single-link regular files of the volume's own device on file systems that
// report every change to the watch are kept; the keeper's memory is bounded (beyond it,
// files are stat'ed as before); a lost or overflowing watch forgets every kept status.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "da/bda/bdasw.h"

// Forgets every kept status and watch. With `enabled`, statuses of objects on `device`
// are kept from now on; without, nothing is kept.
void KstReset(uint64_t device, bool enabled);

// Counting pass, before an entry of the directory on top of the directory stack (open as
// `dirFd`) is stat'ed: the directory is watched from now on, so that every change after
// the stat is seen.
void KstWatch(int dirFd);

// Counting pass: keeps `st`, the status of an entry of the directory on top of the
// directory stack (open as `dirFd`), when it qualifies.
void KstKeep(int dirFd, const struct stat& st);

// Backup pass: the kept status of the entry with inode `inode` of the directory on top of
// the directory stack (open as `dirFd`) into *st, when nothing may have changed it since
// it was kept: true. False when it must be stat'ed again.
bool KstFind(int dirFd, uint64_t inode, struct stat* st);

// Statuses kept now (for tests and traces).
uint64_t KstKeptCount();
