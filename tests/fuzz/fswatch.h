// Watch over the file-system changes of the code under test (the restore harness): the
// harness program is linked with --wrap for every call that creates, removes, renames,
// opens for writing or changes the attributes of a file (fswatch_calls in CMakeLists.txt).
// While the watch is on, each such call is resolved as the kernel would resolve it
// (directory descriptors, symbolic links on the way and, where the call follows it, at the
// end) and must land inside the allowed directories; anything else stops the harness
// before the call is made. While the watch is on, device nodes are refused (EPERM): a
// fuzzed stream must not make a node of a real disk and then write into it.
#pragma once

#include <string>
#include <vector>

namespace vexa_fuzz {

// Starts watching: only below (or at) one of `allowed` (real paths) may anything change.
void WatchBegin(std::vector<std::string> allowed);
void WatchEnd();

}  // namespace vexa_fuzz
