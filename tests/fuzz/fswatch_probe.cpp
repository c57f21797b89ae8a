// Changes made from a shared library, as the OES plug-ins and the simulated SMS service make
// them: the watch's check (fswatch_check.cpp) calls these with the watch on and expects the
// watch, defined in the program, to stop each one.
#include <fcntl.h>
#include <unistd.h>

#include <string>

extern "C" {

__attribute__((visibility("default"))) void FswatchProbeOpen(const char* path) {
  const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

__attribute__((visibility("default"))) void FswatchProbePwrite(int fd) {
  if (pwrite(fd, "escaped", 7, 0) < 0) return;
}

__attribute__((visibility("default"))) void FswatchProbeUnlinkat(int dirFd, const char* name) {
  unlinkat(dirFd, name, 0);
}
}
