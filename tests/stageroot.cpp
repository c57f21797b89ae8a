// Every test program works on the build's staged installation tree, whether ctest runs it
// or it is started on its own: KZ2_INSTALLROOT names that tree before anything else of the
// program runs. Tests that need a tree of their own set the variable again themselves.
#include <stdlib.h>

namespace {

[[gnu::constructor(101)]] void UseStagedTree() { setenv("KZ2_INSTALLROOT", VEXA_STAGE_ROOT, 1); }

}  // namespace
