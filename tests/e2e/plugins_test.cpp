// The OES plug-ins against their real hosts: each plug-in is loaded into the agent that
// hosts it with every symbol bound at load time, so a datum or function the plug-in takes
// from its host that the host does not export fails the load.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

#if defined(NWBACKUP_PLUGIN) && defined(NWRESTORE_PLUGIN) && defined(NWBROWSE_PLUGIN)

// Runs `program -version` with the plug-in preloaded and bound now: its exit status and
// output.
int RunWithPlugin(const char* program, const char* plugin, std::string* output) {
  // A sanitizer build's runtime would insist on coming first in the list of preloads.
  const std::string command =
      std::string("env LD_BIND_NOW=1 ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") +
      plugin + " " + program + " -version </dev/null 2>&1";
  FILE* const pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OesPlugins, LoadIntoTheirHostsWithEverySymbolResolved) {
  const struct {
    const char* host;
    const char* plugin;
  } cases[] = {{VOLBACKUP_PROGRAM, NWBACKUP_PLUGIN},
               {VOLRESTORE_PROGRAM, NWRESTORE_PLUGIN},
               {DIRBROWSE_PROGRAM, NWBROWSE_PLUGIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    std::string output;
    EXPECT_EQ(RunWithPlugin(c.host, c.plugin, &output), 0) << output;
    EXPECT_EQ(output.find("symbol lookup error"), std::string::npos) << output;
    EXPECT_NE(output.find("internal build"), std::string::npos) << output;
  }
}

#endif

}  // namespace
