// Option files and the run-control file. The input is read as an option file ("-read";
// ArgvRead) and as an option text from a message (ArgvReadFromBuffer): the two share their
// rules, so for a text without NULs and single quotes (which only the text form treats as
// quotes) they must give the same words. The words are applied as the restore agent
// applies an option file (OptParseOptionsR; its exit function comes back here). The input
// is then the product's ".vexarc": every name the parser finds with a value is looked up
// again (GetVexarcVar) and must give the value of its first line that has one.
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "cmn/argv.h"
#include "cmn/cmndirs.h"
#include "cmn/rcfile.h"
#include "cmn/safemem.h"
#include "da/rda/rdaopt.h"
#include "fuzzutil.h"

namespace {

std::string optionFile;
std::string vexarc;

std::vector<std::string> Words(const ArgvVector& v) {
  std::vector<std::string> words;
  for (uint32_t i = 0; i < v.count; ++i) words.emplace_back(v.items[i] ? v.items[i] : "(null)");
  return words;
}

void OptionFile(const uint8_t* data, size_t size) {
  if (!vexa_fuzz::WriteWhole(optionFile, data, size)) vexa_fuzz::Fail("cannot write the input");
  ArgvVector fromFile{};
  ArgvInit(&fromFile, 20);
  ArgvRead(&fromFile, optionFile.c_str());
  const std::string text = vexa_fuzz::Text(data, size);
  ArgvVector fromText{};
  ArgvInit(&fromText, 20);
  ArgvReadFromBuffer(&fromText, text.c_str());
  if (text.find('\0') == std::string::npos && text.find('\'') == std::string::npos &&
      Words(fromFile) != Words(fromText))
    vexa_fuzz::Fail("an option file and the same option text give different words");

  // The words applied as options of the restore agent.
  std::vector<char*> argv = {const_cast<char*>("volrestore")};
  for (uint32_t i = 0; i < fromFile.count; ++i) argv.push_back(fromFile.items[i]);
  argv.push_back(nullptr);
  OptFreeAll();
  opt = RdaOptions{};
  try {
    OptParseOptionsR(int(argv.size() - 1), argv.data());
  } catch (const vexa_fuzz::AgentExit&) {
  }
  OptFreeAll();
  ArgvFree(&fromFile);
  ArgvFree(&fromText);
}

void RunControlFile(const uint8_t* data, size_t size) {
  if (!vexa_fuzz::WriteWhole(vexarc, data, size)) vexa_fuzz::Fail("cannot write the input");
  chmod(vexarc.c_str(), 0600);
  char* const text = ReadVexarcFile();
  if (!text) return;
  std::map<std::string, std::string> first;  // name -> value of its first line with one
  char* cursor = text;
  for (int lines = 0; cursor && lines < 100000; ++lines) {
    char* name = nullptr;
    char* value = nullptr;
    if (ParseVexaRcFormat(&cursor, &name, &value) != 0) break;
    if (name && *name && value && first.size() < 32) first.emplace(name, value);
  }
  free(text);
  for (const auto& [name, value] : first) {
    char* found = nullptr;
    if (GetVexarcVar(name.c_str(), &found) != 1 || !found || value != found)
      vexa_fuzz::Fail("a run-control variable reads back differently", name);
    free(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLRESTORE");
  optionFile = vexa_fuzz::Work() + "/options";
  vexarc = std::string(cmnZorBase) + "/" + VexarcFile;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  OptionFile(data, size);
  RunControlFile(data, size);
  return 0;
}
