// Helpers of the end-to-end tests that kill the processes of an agent's data path: the
// processes below a process (from /proc), a kill once the media agent has a block's
// acknowledgement, the System V segments a process made, with the number of processes that
// have each attached, the objects a process holds open, and what a run tells once one was
// killed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakema.h"
#include "fakesm.h"

namespace deathutil {

// The processes whose parent is `parent` (a child belongs to the thread that forked it).
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (long pid = 0; in >> pid;) found.push_back(pid_t(pid));
  }
  return found;
}

// Has the test media agent of `mo` announce only the first `blocks` blocks and, once the
// agent has acknowledged the last of them, kill (SIGKILL) every process this process started:
// a run killed at a known point of its stream.
inline void KillAgentsOnAck(fakema::Options& mo, uint64_t blocks) {
  mo.holdAfterBlocks = int(blocks);
  mo.onAck = [blocks](uint64_t acks) {
    if (acks != blocks) return;
    for (const pid_t agent : ChildrenOf(getpid())) kill(agent, SIGKILL);
  };
}

// The attach count of the segment that process `creator` made, once it is marked to go with
// its last detach (SHM_DEST in its mode), or -1 while there is none so marked.
inline int AttachedToMarkedSegmentOf(pid_t creator) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, size = 0, cpid = 0, lpid = 0, attached = 0;
    std::string perms;
    if (!(fields >> key >> id >> perms >> size >> cpid >> lpid >> attached) || cpid != creator)
      continue;
    constexpr unsigned long kMarked = 01000;  // SHM_DEST
    if (std::stoul(perms, nullptr, 8) & kMarked) return int(attached);
  }
  return -1;
}

// Whether process `pid` holds a descriptor of `path` itself or, with `below`, of an object
// below the directory `path` (by the path its /proc link names): the agent is in the middle
// of that object.
inline bool HoldsOpen(pid_t pid, const std::string& path, bool below = false) {
  const std::string prefix = below ? path + "/" : path;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
    if (linkError) continue;
    if (below ? target.compare(0, prefix.size(), prefix) == 0 : target == path) return true;
  }
  return false;
}
inline bool HoldsOpenBelow(pid_t pid, const std::string& dir) { return HoldsOpen(pid, dir, true); }

// Waits (bounded) until `ready` holds; false when it never did.
template <class Ready>
bool WaitUntil(Ready ready, int limitMs = 60000) {
  for (int waited = 0; waited < limitMs; waited += 20) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// The agent this process started and its network child, once the child's own segment is
// attached by both of them and marked to go with its last detach: {agent, child}, or {-1, -1}
// when that did not come to pass. Between the agent's attach and its mark the segment still
// has its key, and a process that dies then cannot remove it: a System V segment is made and
// marked in two steps, and nothing ends that window. The cases here kill a data path that is
// set up, not one in the middle of those two calls.
inline std::pair<pid_t, pid_t> AgentAndChildSharingTheRing() {
  pid_t agent = -1;
  pid_t child = -1;
  const bool ok = WaitUntil([&]() {
    for (const pid_t a : ChildrenOf(getpid()))
      for (const pid_t c : ChildrenOf(a))
        if (AttachedToMarkedSegmentOf(c) == 2) {
          agent = a;
          child = c;
          return true;
        }
    return false;
  });
  return ok ? std::make_pair(agent, child) : std::make_pair(pid_t(-1), pid_t(-1));
}

// Which processes of an agent's data path a case kills with SIGKILL: the network child, the
// agent alone (the child then sees its end), or both at once.
enum class Kill { kChild, kAgentFirst, kBoth };
struct KillCase {
  const char* name;
  Kill kill;
};
inline constexpr KillCase kKillCases[] = {
    {"the network child", Kill::kChild},
    {"the agent (the child then sees its end)", Kill::kAgentFirst},
    {"both at once", Kill::kBoth},
};

// Once the agent this process started and its network child share the ring, kills what
// `kill` names; the child, or -1 (a test failure) when they never came to share it.
inline pid_t KillDataPath(Kill kill) {
  const auto [agent, child] = AgentAndChildSharingTheRing();
  EXPECT_GT(child, 0) << "the ring was never attached by the agent and its child";
  if (child > 0) {
    if (kill != Kill::kAgentFirst) ::kill(child, SIGKILL);
    if (kill != Kill::kChild) ::kill(agent, SIGKILL);
  }
  return child;
}

// What the run `r` tells once its network child (`childKilled`) or else its agent was killed
// with SIGKILL: a killed child ends the run as a failure, reported with its cause (the
// message of a closed data path, 80/1029); a killed agent ends by the signal. The child
// (`child`, when it was found) does not outlive its agent.
inline void ExpectKillTold(const fakesm::Result& r, bool childKilled, pid_t child) {
  if (childKilled) {
    EXPECT_NE(r.exitCode, 0) << r.Dump();
    bool named = false;
    for (const fakesm::Report& report : r.reports) {
      named = named || (report.Names(80, 1029) &&
                        report.text.find("was ended by signal 9") != std::string::npos);
    }
    EXPECT_TRUE(named) << r.Dump();
  } else {
    EXPECT_FALSE(r.timedOut) << r.Dump();  // the session manager's time-out kills so too
    EXPECT_EQ(r.signal, SIGKILL) << r.Dump();
  }
  if (child > 0) {
    EXPECT_TRUE(WaitUntil([&]() { return kill(child, 0) != 0; }))
        << "the network child outlived its agent";
  }
}

}  // namespace deathutil
