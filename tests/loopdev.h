// Loop devices for the tests of the raw device code: a loop device over an image file in
// a test's temporary directory, attached for the life of the object and detached when it
// ends (the kernel detaches it also when the last descriptor closes, so a test that dies
// leaves none behind); an ext4 file system mounted from such a device in a mount namespace
// of its own (a child process that the test's end, or its death, takes down); and the
// one-line reason why a machine cannot run such tests (not root, no loop devices).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace vexa_test {

// Why loop devices cannot be attached here, or "" when they can.
inline std::string LoopDevicesMissing() {
  if (geteuid() != 0) return "loop devices need root";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control here";
  return "";
}

// `size` bytes that do not repeat and do not compress, the same for the same seed.
inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t word = random();
    memcpy(&bytes[at], &word, std::min<size_t>(8, size - at));
  }
  return bytes;
}

// Writes `data` into a new image file `path` of `size` bytes (zero beyond the data).
inline bool WriteImage(const std::string& path, const std::string& data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()) &&
                  ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  return ok;
}

class LoopDevice {
 public:
  LoopDevice() = default;
  ~LoopDevice() { Detach(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Attaches the image file `image` with logical blocks of `sectorSize` bytes (0: the
  // kernel's 512), as a device that may have partitions when `partitioned`. False with the
  // reason in *why.
  bool Attach(const std::string& image, uint32_t sectorSize, std::string* why,
              bool partitioned = false) {
    Detach();
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return Failed(why, "cannot open /dev/loop-control");
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) {
      close(control);
      return Failed(why, "cannot open " + image);
    }
    // Another test may take the free device first: ask again.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      const std::string path = "/dev/loop" + std::to_string(number);
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      struct loop_config config = {};
      config.fd = static_cast<uint32_t>(backing);
      config.block_size = sectorSize;
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (partitioned ? LO_FLAGS_PARTSCAN : 0);
      strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
      if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        path_ = path;
        break;
      }
      const int err = errno;
      close(fd);
      if (err != EBUSY) {
        errno = err;
        break;
      }
    }
    const int err = errno;
    close(backing);
    close(control);
    if (fd_ < 0) return Failed(why, std::string("cannot attach a loop device: ") + strerror(err));
    return true;
  }

  // Detaches the device (at its last close when somebody still holds it).
  void Detach() {
    if (fd_ < 0) return;
    ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
    fd_ = -1;
    path_.clear();
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Makes partition `number` of a device attached `partitioned`, `length` bytes from byte
  // `start` (as a partition table read at attach would): its device node path, or "" with
  // the reason in *why. The partition goes with the device.
  std::string AddPartition(int number, uint64_t start, uint64_t length, std::string* why) const {
    struct blkpg_partition part = {};
    part.start = static_cast<long long>(start);
    part.length = static_cast<long long>(length);
    part.pno = number;
    struct blkpg_ioctl_arg arg = {};
    arg.op = BLKPG_ADD_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    if (ioctl(fd_, BLKPG, &arg) != 0) {
      *why = std::string("cannot add a partition to ") + path_ + ": " + strerror(errno);
      return "";
    }
    const std::string partition = path_ + "p" + std::to_string(number);
    struct stat st;
    if (stat(partition.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      *why = "no device node " + partition;
      return "";
    }
    return partition;
  }

  // `size` bytes of the device from its start, read through the device.
  std::string Read(size_t size) const {
    std::string data(size, '\0');
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd_, &data[done], size - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    data.resize(done);
    return data;
  }

 private:
  static bool Failed(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
  }

  int fd_ = -1;
  std::string path_;
};

// Runs `argv` (a program found on PATH, /usr/sbin and /sbin) with its output discarded:
// its exit status, or -1 when it could not run.
inline int RunQuietly(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    path += ":/usr/sbin:/sbin";
    setenv("PATH", path.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An ext4 file system on a block device, mounted at a directory in a mount namespace of a
// child process: the device is in use (it refuses an exclusive open) while the object
// lives, and the mount is seen by no other process. The child ends, and the mount with it,
// when the object ends or the test process dies.
class PrivateMount {
 public:
  PrivateMount() = default;
  ~PrivateMount() { Unmount(); }
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;

  // Makes the file system (mke2fs) on `device` and mounts it at `dir`. False with the
  // reason in *why.
  bool Mount(const std::string& device, const std::string& dir, std::string* why) {
    // Without lazy initialisation: the mounted file system writes nothing on its own.
    if (RunQuietly({"mke2fs", "-q", "-F", "-t", "ext4", "-E",
                    "lazy_itable_init=0,lazy_journal_init=0", device}) != 0) {
      *why = "mke2fs cannot make a file system on " + device;
      return false;
    }
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return Fail(why, "pipe");
    if (pipe2(release, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return Fail(why, "pipe");
    }
    const pid_t parent = getpid();
    child_ = fork();
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      close(ready[0]);
      close(release[1]);  // the parent's end: its close is the release
      char result = 'x';
      if (unshare(CLONE_NEWNS) == 0 &&
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount(device.c_str(), dir.c_str(), "ext4", 0, nullptr) == 0) {
        result = 'm';
      }
      (void)!write(ready[1], &result, 1);
      char byte;
      (void)!read(release[0], &byte, 1);  // the end of the file: the parent is done
      if (result == 'm') umount(dir.c_str());
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char result = 0;
    const bool answered = read(ready[0], &result, 1) == 1;
    close(ready[0]);
    if (child_ < 0 || !answered || result != 'm') {
      Unmount();
      *why = "cannot mount " + device + " in a mount namespace of its own";
      return false;
    }
    return true;
  }

  void Unmount() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (child_ > 0) waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  static bool Fail(std::string* why, const std::string& what) {
    *why = what + ": " + strerror(errno);
    return false;
  }

  pid_t child_ = -1;
  int release_ = -1;
};

}  // namespace vexa_test
