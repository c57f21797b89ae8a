// What the hand-offs of the data path cost on this machine, measured with bare system calls
// and none of the agents' code: the floor under each per-block exchange. Prints microseconds
// per operation and what BLOCKS blocks cost at that rate:
//   syscall      one system call that does nothing (getppid)
//   wake-up      a byte over a pipe to a process asleep on another CPU (half of a round
//                trip: the write that wakes the reader, and the read that sleeps)
//   ma-exchange  per block, one announcement of 16 bytes over loopback TCP to a peer that
//                answers each with an acknowledgement of 16 bytes, at most RING blocks
//                outstanding: what a backup agent and a local media agent exchange per block
//   ma-batched   the same with the peer answering everything one read gave with one write
//
//   bench_handoff [BLOCKS [RING]]     (defaults 262144, the 8 KiB blocks of 2 GiB, and 8)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("bench/handoff.cpp");

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void Print(const char* what, double seconds, long ops, long blocks) {
  const double us = seconds / double(ops) * 1e6;
  printf("%-12s %8.2f us each; %ld of them: %.3f s\n", what, us, blocks, us * double(blocks) / 1e6);
}

void Fail(const char* what) {
  perror(what);
  exit(2);
}

double Syscalls(long n) {
  const double t0 = Now();
  for (long k = 0; k < n; ++k) (void)getppid();
  return Now() - t0;
}

// Round trips of one byte between two processes that sleep in read between them.
double WakeUps(long n) {
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) Fail("pipe");
  char byte = 0;
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    for (long k = 0; k < n; ++k)
      if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1) _exit(1);
    _exit(0);
  }
  const double t0 = Now();
  for (long k = 0; k < n; ++k)
    if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) Fail("round trip");
  const double t = Now() - t0;
  waitpid(pid, nullptr, 0);
  return t;
}

// One 16-byte announcement per block to a peer over loopback TCP, acknowledged by the peer
// per block (batched false) or per read (batched true); at most `ring` outstanding.
double MaExchange(long blocks, int ring, bool batched) {
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    Fail("listen");
  const int one = 1;
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    const int s = accept(ls, nullptr, nullptr);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static char buf[16 * 64];
    long got = 0;
    while (got < blocks * 16) {
      const ssize_t r = read(s, buf, sizeof buf);
      if (r <= 0) _exit(1);
      const long before = got / 16;
      got += r;
      const long whole = got / 16 - before;
      if (batched && whole > 0) {
        if (write(s, buf, size_t(whole) * 16) != whole * 16) _exit(1);
      } else {
        for (long k = 0; k < whole; ++k)
          if (write(s, buf, 16) != 16) _exit(1);
      }
    }
    _exit(0);
  }
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const char message[16] = {};
  static char acks[16 * 64];
  long sent = 0, ackBytes = 0;
  const double t0 = Now();
  while (ackBytes < blocks * 16) {
    while (sent < blocks && sent - ackBytes / 16 < ring) {
      if (write(s, message, 16) != 16) Fail("send");
      ++sent;
    }
    const ssize_t r = read(s, acks, sizeof acks);
    if (r <= 0) Fail("receive");
    ackBytes += r;
  }
  const double t = Now() - t0;
  waitpid(pid, nullptr, 0);
  close(s);
  close(ls);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const long blocks = argc > 1 ? atol(argv[1]) : 262144;
  const int ring = argc > 2 ? atoi(argv[2]) : 8;
  if (blocks < 1 || ring < 1 || ring > 64) {
    fprintf(stderr, "usage: bench_handoff [BLOCKS [RING]] (RING 1 to 64)\n");
    return 2;
  }
  const long n = 1000000;
  Print("syscall", Syscalls(n), n, blocks);
  Print("wake-up", WakeUps(n / 10), 2 * (n / 10), blocks);
  Print("ma-exchange", MaExchange(blocks, ring, false), blocks, blocks);
  Print("ma-batched", MaExchange(blocks, ring, true), blocks, blocks);
  return 0;
}
