// Installation directories (see cmndirs.h). Each directory is its documented default
// with the value of KZ2_INSTALLROOT put in front; a root that is empty or does not start
// with '/' is ignored, and a trailing '/' of the root is dropped.
#include "cmn/cmndirs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

void FillDirs() {
  const char* root = getenv("KZ2_INSTALLROOT");
  size_t rootLen = root ? strlen(root) : 0;
  if (rootLen == 0 || root[0] != '/' || rootLen >= CMN_DIR_MAX / 2) {
    root = "";
    rootLen = 0;
  }
  while (rootLen > 0 && root[rootLen - 1] == '/') --rootLen;
  snprintf(installRoot, sizeof installRoot, "%.*s", static_cast<int>(rootLen), root);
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
