// The raw restore agent rawrestore: writes the sections of a raw backup back onto character
// devices from the record stream a media agent (or a stream file) delivers, started by a
// session manager or from a shell. The program is its main module (rawrest.h); this file
// only hands over. Rule: nothing may run here before RawrestoreMain.
#include "cmn/cmnsrc.h"
#include "da/rda/rawrest.h"

CMN_SOURCE_ID("da/rda/main_rawrestore.cpp");

int main(int argc, char** argv) { RawrestoreMain(argc, argv); }
