// The exit function of the restore agents, as the harnesses see it: the programs are
// linked with --wrap=RdaExit, so every call of the product's modules to RdaExit lands
// here and comes back to the harness as a vexa_fuzz::AgentExit, which the harness
// catches around the call that may end the agent. The shipped programs are unchanged.
#include "fuzzutil.h"

extern "C" [[noreturn]] void __wrap_RdaExit(int code) { throw vexa_fuzz::AgentExit{code}; }
