// qwlogin, the credentials set-up tool: asks for the user name and password with which the
// SMS access library logs in to the target services, checks that the user exists and
// stores both in the enciphered credentials file (nwlogin.h); "qwlogin -g" shows what is
// stored. Exit status 1 on success, 0 on failure, in both modes.
// Rules: a password is never echoed or printed ("-g" shows only its length); echo is off
// on descriptor 0 only while the two passwords are read and its settings are put back on
// every path, also when a signal ends the run; every copy of a password is cleared.
#include <errno.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <span>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "netware/nwlogin.h"

CMN_SOURCE_ID("da/netware/main_qwlogin.cpp");

namespace {

// Longest re-entered password kept: longer than the stored one, so that a password that
// had to be cut never matches its second copy.
constexpr size_t kReenterMax = 1024;

// ---- Terminal modes ---------------------------------------------------------------------

// The settings to put back, reachable from the signal handler.
struct termios savedTerminal;
volatile sig_atomic_t terminalChanged = 0;

const int kRestoreSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void RestoreOnSignal(int sig) {
  if (terminalChanged) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Switches echo off on descriptor 0 for its lifetime when that is a terminal, and puts
// the settings back when it ends. Line editing stays on, so the erase key works.
class NoEcho {
 public:
  NoEcho() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction action = {};
    action.sa_handler = RestoreOnSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : kRestoreSignals) sigaction(sig, &action, nullptr);
    struct termios mode = savedTerminal;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    terminalChanged = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) Restore();
  }
  ~NoEcho() { Restore(); }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  static void Restore() {
    if (!terminalChanged) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalChanged = 0;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int sig : kRestoreSignals) sigaction(sig, &action, nullptr);
  }
};

// ---- Input ------------------------------------------------------------------------------

// Reads one line from descriptor 0 into `buffer` (`buffer.size()` - 1 characters at most
// and a NUL), dropping blanks and tabs; characters beyond the limit are read and dropped
// up to the line end, so they never spill into the next answer. False when the input
// ends or fails before the line end.
bool ReadLine(std::span<char> buffer) {
  size_t kept = 0;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buffer[kept] = '\0';
      return false;
    }
    if (c == '\n') break;
    if (c == ' ' || c == '\t') continue;
    if (kept + 1 < buffer.size()) buffer[kept++] = c;
  }
  buffer[kept] = '\0';
  return true;
}

void Prompt(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

int InputEnded() {
  printf("\n Input ended before the line end. Nothing stored.\n");
  return 0;
}

// ---- The two modes ----------------------------------------------------------------------

int ShowStored() {
  NwLoginUserInfo record = {};
  if (!NwLoginGetUserInfoFromSys(&record)) {
    printf("\n Cannot retrieve username and password from file \n");
    return 0;
  }
  printf("\n\n\n Retrieving user name & passwd from file \n");
  printf("\n User name :%s", record.userName);
  printf("\n Password  :(%u characters stored, not shown)\n\n",
         static_cast<unsigned>(NwLoginGetPasswordLength(&record)));
  NwLoginClearUserInfo(&record);
  return 1;
}

int StorePasswords(NwLoginUserInfo& record) {
  char again[kReenterMax + 1];
  bool complete = false;
  {
    // Echo goes off before the first prompt and comes back after the second answer.
    const NoEcho noEcho;
    Prompt("\n Password :");
    if (ReadLine(std::span(record.password, sizeof record.password))) {
      Prompt("\n Reenter Password :");
      complete = ReadLine(std::span(again, sizeof again));
    }
  }
  if (!complete) {
    OPENSSL_cleanse(again, sizeof again);
    return InputEnded();
  }
  NwLoginSetPasswordLength(&record, static_cast<uint16_t>(strlen(record.password)));
  const bool match = strcmp(record.password, again) == 0;
  OPENSSL_cleanse(again, sizeof again);
  if (!match) {
    printf("\n The passwords entered donot match. Exiting.... \n");
    return 0;
  }
  if (!NwLoginStoreUserInfoToSys(&record)) {
    printf("\n  Error occured while storing username and password.....\n");
    return 0;
  }
  char path[1100];
  if (!NwLoginGetUserInfoPath(path, sizeof path)) path[0] = '\0';
  printf("\nEncrypted User name and password successfuly stored to file %s\n", path);
  return 1;
}

int Store() {
  NwLoginUserInfo record = {};
  Prompt("\n User Name :");
  if (!ReadLine(std::span(record.userName, sizeof record.userName))) return InputEnded();
  if (!getpwnam(record.userName)) {
    printf(
        "\n The Username \"%s\" you have entered is not a valid user. Failed to write user "
        "credentials to the file !!!\n",
        record.userName);
    return 0;
  }
  const int result = StorePasswords(record);
  NwLoginClearUserInfo(&record);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CmnSetProgname("qwlogin");
  const bool show = argc == 2 && strcmp(argv[1], "-g") == 0;
  const int status = show ? ShowStored() : Store();
  fflush(stdout);
  return status;
}
