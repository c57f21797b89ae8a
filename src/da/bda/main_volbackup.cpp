// The volume backup agent volbackup: backs up one mounted file system (or trees inside
// it) into the record stream to a media agent, started by a session manager or from a
// shell. The program is its main module (volbackup.h); this file only hands over to it.
// Rule: nothing may run here before VolbackupMain, which reads the environment first.
#include "cmn/cmnsrc.h"
#include "netware/nwsmsres.h"
#include "da/bda/volbackup.h"

CMN_SOURCE_ID("da/bda/main_volbackup.cpp");

// Data that the OES plug-ins resolve from the Linux host agent that loads them: the
// scanned-object record the SMS access library fills, and the cluster look-up's results.
extern "C" {
SmsStatInfo statInfo;
char* NCS_VirtualServer = nullptr;
int clusteredVolume = 0;
int NWSmsOptInit_Count = 0;
}

int main(int argc, char** argv) { VolbackupMain(argc, argv); }
