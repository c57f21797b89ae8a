// Watch over the file-system changes of the code under test (the restore harness): the
// harness program defines and exports every call that creates, removes, renames, opens for
// writing or changes the attributes of a file, so that its own objects and the shared
// libraries it loads (plug-ins, the simulated SMS service) all call it (tools/fuzz checks
// that none of them calls such a function the watch does not define). While the watch is
// on, each such call is resolved as the kernel would resolve it (directory descriptors,
// symbolic links on the way and, where the call follows it, at the end) and must land
// inside the allowed directories; anything else stops the harness before the call is made. While
// the watch is on, device nodes are refused (EPERM): a fuzzed stream must not make a node of a real
// disk and then write into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa_fuzz {

// Starts watching: only below (or at) one of `allowed` (real paths) may anything change.
void WatchBegin(std::vector<std::string> allowed);
void WatchEnd();

// A file that answers what is written at its start, as a file of a kernel service does: after
// each such write it holds `answer(request)` alone (the harness plays the service).
void WatchServe(std::string path, std::string (*answer)(std::string_view request));

}  // namespace vexa_fuzz
