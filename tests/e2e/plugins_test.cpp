// The OES plug-ins against their real hosts: each plug-in is loaded into the agent that
// hosts it with every symbol bound at load time, so a datum or function the plug-in takes
// from its host that the host does not export fails the load.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

#if defined(NWBACKUP_PLUGIN) && defined(NWRESTORE_PLUGIN) && defined(NWBROWSE_PLUGIN)

// Runs `command` through the shell: its exit status, its output in `output`.
int RunCommand(const std::string& command, std::string* output) {
  FILE* const pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `program -version` with the plug-in preloaded and bound now: its exit status and
// output.
int RunWithPlugin(const char* program, const char* plugin, std::string* output) {
  // A sanitizer build's runtime would insist on coming first in the list of preloads.
  return RunCommand(
      std::string("env LD_BIND_NOW=1 ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") + plugin +
          " " + program + " -version </dev/null 2>&1",
      output);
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

// The shipped plug-ins, the SMS access library and the simulated target service export no
// test controls: those live in the test programs only.
TEST(OesPlugins, ShippedLibrariesExportNoTestControls) {
  for (const char* library :
       {NWSMS_LIBRARY, NWSMSGLUE_LIBRARY, NWBACKUP_PLUGIN, NWRESTORE_PLUGIN, NWBROWSE_PLUGIN}) {
    SCOPED_TRACE(library);
    std::string symbols;
    ASSERT_EQ(RunCommand(std::string("nm -D --defined-only ") + library + " 2>&1", &symbols), 0)
        << symbols;
    EXPECT_NE(symbols.find(" T "), std::string::npos) << "no function exported";
    for (const char* control : {"NWSMSim", "DesTest"})
      EXPECT_EQ(symbols.find(control), std::string::npos) << symbols;
  }
}

#endif

}  // namespace
