// The stream output of a backup's file mode (-output), written by the backup network child:
// opened so that no run leaves a partial stream under the name it was given.
//
// A regular file (or a name that does not exist yet) is written as an unnamed file in the
// directory of its name (O_TMPFILE; where the file system has none, under a private
// temporary name beside it) and takes that name only once it is whole: synced, given the
// earlier file's permissions (and owner, for root), then linked and renamed into place
// (Place). Until then an earlier file of that name stays as it was, and a run that fails or
// is killed leaves nothing of its own (Abandon; an unnamed file goes with its last
// descriptor). A private name is ".NAME.vexa-part-<run>-<n>" (cmn/partname.h): what a killed
// run left under one is removed by the next run to that name once its writer is gone (Open).
// A name that is a symbolic link is the name of the file it leads to. A device
// is written in place; a FIFO is opened for writing only, never as its own reader, and waits
// a bounded time for its reader. File calls go through the kz2FileSys seam.
#pragma once

#include <sys/types.h>

#include <string>

class DaStreamOut {
 public:
  enum Kind { kNone, kFile, kDevice, kFifo };

  DaStreamOut() = default;
  DaStreamOut(const DaStreamOut&) = delete;
  DaStreamOut& operator=(const DaStreamOut&) = delete;
  ~DaStreamOut() { Abandon(); }

  // Opens the output `path`; a FIFO waits up to `fifoWaitSeconds` (at least one attempt)
  // for its reader. The descriptor to write the stream to, or -1 with errno set and the
  // failure in *why ("path: what went wrong"); nothing was created or changed then.
  int Open(const char* path, int fifoWaitSeconds, std::string* why);

  // The stream is whole: synced and, for a file, put in place under its name. 0; 1 when it
  // is in place but its directory could not be synced (the reason in *why); -1 with errno
  // set and the reason in *why when it could not be placed: the earlier file is then as it
  // was and nothing of this run is left.
  int Place(std::string* why);

  // The stream is not whole: closed, and nothing of it is left; an earlier file of the name
  // stays as it was. Does nothing once placed or abandoned.
  void Abandon();

  int fd() const { return fd_; }
  Kind kind() const { return kind_; }
  // The name the stream takes (symbolic links followed).
  const std::string& target() const { return target_; }

 private:
  int OpenFile(std::string* why);
  int OpenFifo(int seconds, std::string* why);
  int Fail(int err, const std::string& what, std::string* why);

  int fd_ = -1;
  Kind kind_ = kNone;
  std::string target_;
  std::string dir_;          // the directory of target_
  std::string temp_;         // the private temporary name of the stream, "" while unnamed
  bool unnamed_ = false;     // written as an unnamed file
  bool hadEarlier_ = false;  // a file of the name was there
  mode_t mode_ = 0600;       // the permissions the placed file gets
  uid_t uid_ = 0;            // the earlier file's owner and group
  gid_t gid_ = 0;
};
