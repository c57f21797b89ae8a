// Installation directories of the product on a client host.
//
// The documented paths (/opt/vexa, /etc/opt/vexa/client, /var/opt/vexa, ...) are the
// defaults. The environment variable KZ2_INSTALLROOT, read once per process on first
// use, puts the whole tree below another root (tests give each agent its own tree).
// Every module takes its directories from here, never from literals of its own.
#pragma once

extern "C" {

enum { CMN_DIR_MAX = 1024 };

extern char cmnZorBase[CMN_DIR_MAX];          // /opt/vexa
extern char cmnZorNls[CMN_DIR_MAX];           // /opt/vexa/lib/nls
extern char cmnZorHelp[CMN_DIR_MAX];          // /opt/vexa/gui/help
extern char cmnZorLBin[CMN_DIR_MAX];          // /opt/vexa/lbin (helper programs)
extern char cmnZorConfigClient[CMN_DIR_MAX];  // /etc/opt/vexa/client
extern char cmnZorVar[CMN_DIR_MAX];           // /var/opt/vexa
extern char cmnZorLog[CMN_DIR_MAX];           // /var/opt/vexa/log
extern char cmnZorLogCM[CMN_DIR_MAX];         // /var/opt/vexa/server/log
extern char cmnZorTmp[CMN_DIR_MAX];           // /var/opt/vexa/tmp

// The same storage as cmnZorLBin under its older name; new code uses cmnZorLBin.
extern char cmnZorBin[CMN_DIR_MAX];

// Fills the directories from KZ2_INSTALLROOT (once; later calls do nothing). Every
// reader of a directory calls this first; CmnInitEx calls it at start-up.
void CmnInitDirs(void);
// Re-reads KZ2_INSTALLROOT and fills the directories again (tests only).
void CmnResetDirs(void);
// Puts one of the directories above back to its default (below KZ2_INSTALLROOT as read
// by CmnInitDirs); 0, or -1 when `dir` is none of them.
int CmnResetDir(char* dir);

}  // extern "C"
