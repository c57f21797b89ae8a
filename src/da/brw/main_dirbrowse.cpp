// The filesystem browse agent dirbrowse: lists directories of one mounted file system for
// the session manager's user interface. The program is its main module (fsbrowse.h);
// this file only hands over to it.
// Rule: nothing may run here before DirbrowseMain.
#include "cmn/cmnsrc.h"
#include "netware/nwsmsres.h"
#include "da/brw/fsbrowse.h"

CMN_SOURCE_ID("da/brw/main_dirbrowse.cpp");

// Data that the OES plug-ins resolve from the Linux host agent that loads them: the
// scanned-object record the SMS access library fills, and the cluster look-up's results.
extern "C" {
SmsStatInfo statInfo;
char* NCS_VirtualServer = nullptr;
int clusteredVolume = 0;
int NWSmsOptInit_Count = 0;
}

int main(int argc, char** argv) { DirbrowseMain(argc, argv); }
