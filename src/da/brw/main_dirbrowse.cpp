// The filesystem browse agent dirbrowse: lists directories of one mounted file system for
// the session manager's user interface. The program is its main module (fsbrowse.h);
// this file only hands over to it.
// Rule: nothing may run here before DirbrowseMain.
#include "cmn/cmnsrc.h"
#include "da/brw/fsbrowse.h"

CMN_SOURCE_ID("da/brw/main_dirbrowse.cpp");

int main(int argc, char** argv) { DirbrowseMain(argc, argv); }
