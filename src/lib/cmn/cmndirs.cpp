// Installation directories (see cmndirs.h). Each directory is its documented default
// with the value of KZ2_INSTALLROOT put in front; an empty root is no root, a relative one
// is taken from the current directory, and a trailing '/' of the root is dropped. A root
// that cannot be used (too long) is never replaced in silence: standard error says so.
#include "cmn/cmndirs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern "C" {

char cmnZorBase[CMN_DIR_MAX] = "/opt/vexa";
char cmnZorNls[CMN_DIR_MAX] = "/opt/vexa/lib/nls";
char cmnZorHelp[CMN_DIR_MAX] = "/opt/vexa/gui/help";
char cmnZorLBin[CMN_DIR_MAX] = "/opt/vexa/lbin";
// One array under two names: code that still says cmnZorBin sees every change.
extern char cmnZorBin[CMN_DIR_MAX] __attribute__((alias("cmnZorLBin")));
char cmnZorConfigClient[CMN_DIR_MAX] = "/etc/opt/vexa/client";
char cmnZorVar[CMN_DIR_MAX] = "/var/opt/vexa";
char cmnZorLog[CMN_DIR_MAX] = "/var/opt/vexa/log";
char cmnZorLogCM[CMN_DIR_MAX] = "/var/opt/vexa/server/log";
char cmnZorTmp[CMN_DIR_MAX] = "/var/opt/vexa/tmp";

}  // extern "C"

namespace {

bool dirsReady = false;
char installRoot[CMN_DIR_MAX / 2] = "";  // the root in front of every default

struct DirDefault {
  char* dir;
  const char* path;
};

const DirDefault kDirs[] = {
    {cmnZorBase, "/opt/vexa"},
    {cmnZorNls, "/opt/vexa/lib/nls"},
    {cmnZorHelp, "/opt/vexa/gui/help"},
    {cmnZorLBin, "/opt/vexa/lbin"},
    {cmnZorConfigClient, "/etc/opt/vexa/client"},
    {cmnZorVar, "/var/opt/vexa"},
    {cmnZorLog, "/var/opt/vexa/log"},
    {cmnZorLogCM, "/var/opt/vexa/server/log"},
    {cmnZorTmp, "/var/opt/vexa/tmp"},
};

// The root as given, made absolute from the current directory when it is relative (kept
// relative when the current directory cannot be named), without trailing '/'.
std::string AbsoluteRoot(const char* given) {
  std::string root = given;
  if (root[0] != '/') {
    std::string cwd(CMN_DIR_MAX, '\0');
    if (getcwd(cwd.data(), cwd.size())) {
      cwd.resize(strlen(cwd.c_str()));
      if (cwd.back() != '/') cwd += '/';
      root = cwd + root;
    }
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return root;
}

void FillDirs() {
  const char* const given = getenv("KZ2_INSTALLROOT");
  std::string root = given && given[0] ? AbsoluteRoot(given) : std::string();
  if (root.size() >= sizeof installRoot) {
    // Put in front of the defaults it would not leave them their room.
    fprintf(stderr,
            "KZ2_INSTALLROOT=%s is not used: an installation root may have at most %d "
            "characters; the default installation tree is used\n",
            given, static_cast<int>(sizeof installRoot) - 1);
    root.clear();
  }
  snprintf(installRoot, sizeof installRoot, "%s", root.c_str());
  for (const DirDefault& d : kDirs) {
    snprintf(d.dir, CMN_DIR_MAX, "%s%s", installRoot, d.path);
  }
  dirsReady = true;
}

}  // namespace

extern "C" {

void CmnInitDirs(void) {
  if (!dirsReady) FillDirs();
}

void CmnResetDirs(void) { FillDirs(); }

int CmnResetDir(char* dir) {
  CmnInitDirs();
  for (const DirDefault& d : kDirs) {
    if (d.dir == dir) {
      snprintf(d.dir, CMN_DIR_MAX, "%s%s", installRoot, d.path);
      return 0;
    }
  }
  return -1;
}

}  // extern "C"
