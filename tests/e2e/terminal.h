// Running an agent as a user does from a shell: in a new session whose controlling terminal
// is a pseudo-terminal (so that the agent takes itself to be started from a terminal, not by
// a session manager), with its terminal output collected; or detached, as cron starts it:
// no terminal, and no session manager either.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace vexa_test {

struct TerminalRun {
  bool started = false;  // false: no pseudo-terminal here
  int exitCode = -1;     // -1 when it ended by a signal
  int signal = 0;        // the signal that ended it
  bool timedOut = false;
  std::string output;
};

// This process's environment with `env` ("NAME=value") added, replacing a variable of the
// same name.
inline std::vector<std::string> Environment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals == std::string::npos ? 0 : equals + 1);
    bool replaced = false;
    for (const std::string& given : env)
      replaced = replaced || (!name.empty() && given.rfind(name, 0) == 0);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// What a test types while the program runs: called with the program's process id and the
// output so far, at least every 50 ms and after each piece of output; what it returns is
// written to the terminal (e.g. "\x03", the interrupt character).
using TerminalTyping = std::function<std::string(pid_t pid, const std::string& output)>;

// Runs `program` with `args` on a pseudo-terminal, with `env` added to this process's
// environment; it is killed after `timeoutSeconds` (a safety stop, not a measurement).
inline TerminalRun RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, int timeoutSeconds = 180,
                                 const TerminalTyping& typing = nullptr) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return run;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return run;
  }
  const std::string slaveName = ptsname(master);
  run.started = true;
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int slave = open(slaveName.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const time_t deadline = time(nullptr) + timeoutSeconds;
  char buffer[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (time(nullptr) > deadline) {
      run.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    const int ready = poll(&p, 1, typing ? 50 : 1000);
    if (ready > 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the terminal's last user is gone
      run.output.append(buffer, size_t(n));
    }
    if (typing) {
      const std::string typed = typing(pid, run.output);
      if (!typed.empty() && write(master, typed.data(), typed.size()) < 0) break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  close(master);
  return run;
}

// Runs `program` with `args` as cron, a systemd unit or `setsid cmd </dev/null >log 2>&1`
// start it: in a new session without a controlling terminal, standard input from
// /dev/null, standard output and error into the file `logPath`; `env` is added to this
// process's environment. It is killed after `timeoutSeconds` (a safety stop, not a
// measurement); `output` holds the log afterwards.
inline TerminalRun RunDetached(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& logPath,
                               int timeoutSeconds = 180) {
  TerminalRun run;
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || log < 0) _exit(126);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    if (in > 2) close(in);
    if (log > 2) close(log);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  run.started = true;
  // The end is waited for through a descriptor of the process, within the safety stop.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd >= 0) {
    struct pollfd p = {pidFd, POLLIN, 0};
    if (poll(&p, 1, timeoutSeconds * 1000) == 0) {
      run.timedOut = true;
      kill(-pid, SIGKILL);
    }
    close(pidFd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  const int log = open(logPath.c_str(), O_RDONLY);
  char buffer[4096];
  for (ssize_t n; log >= 0 && (n = read(log, buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, size_t(n));
  if (log >= 0) close(log);
  return run;
}

}  // namespace vexa_test
