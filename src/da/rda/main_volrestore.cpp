// The volume restore agent volrestore: restores objects of one backed-up file system from
// the record stream a media agent (or a stream file) delivers, started by a session manager
// or from a shell. The program is its main module (volrestore.h); this file only hands over.
// Rule: nothing may run here before VolrestoreMain, which starts the libraries in order.
#include "cmn/cmnsrc.h"
#include "da/rda/volrestore.h"

CMN_SOURCE_ID("da/rda/main_volrestore.cpp");

int main(int argc, char** argv) { VolrestoreMain(argc, argv); }
