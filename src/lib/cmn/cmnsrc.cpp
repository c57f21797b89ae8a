// The two shared texts behind the null-safe helpers of cmnsrc.h.
#include "cmn/cmnsrc.h"

extern "C" {
const char __EmptyString[] = "";
const char* const __NullStringForOutput = "<null>";
}
