// The raw backup agent rawsave: backs up whole character devices (sections) into the
// record stream to a media agent, started by a session manager or from a shell. The
// program is its main module (rawsave.h); this file only hands over to it.
// Rule: nothing may run here before RawsaveMain.
#include "cmn/cmnsrc.h"
#include "da/bda/rawsave.h"

CMN_SOURCE_ID("da/bda/main_rawsave.cpp");

int main(int argc, char** argv) { RawsaveMain(argc, argv); }
