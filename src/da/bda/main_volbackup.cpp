// The volume backup agent volbackup: backs up one mounted file system (or trees inside
// it) into the record stream to a media agent, started by a session manager or from a
// shell. The program is its main module (volbackup.h); this file only hands over to it.
// Rule: nothing may run here before VolbackupMain, which reads the environment first.
#include "cmn/cmnsrc.h"
#include "da/bda/volbackup.h"

CMN_SOURCE_ID("da/bda/main_volbackup.cpp");

int main(int argc, char** argv) { VolbackupMain(argc, argv); }
