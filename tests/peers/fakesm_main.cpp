// Command-line front-end of the test session manager (fakesm.h), for trying an agent by
// hand:
//
//   fakesm [--env NAME=value]... [--option "word word ..."]... [--no-identify]
//          [--no-protocol] [--no-begin] [--listen] [--answer N] [--timeout S]
//          [--stderr FILE] [--after NUMBER:COUNT:ACTION[:MSG[:field,field...]]]...
//          -- program [argument...]
//
// ACTION is send, stop, abort, resume or break (send takes MSG and its fields). "@LPORT@"
// in arguments and option words becomes the reconnection port (--listen). Prints what
// the agent sent and ends with the agent's exit status (125 when it could not be run or
// ended by a signal).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "fakesm.h"

namespace {

std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, at))
    if (!part.empty() || at != ' ') parts.push_back(part);
  return parts;
}

bool ParseStep(const std::string& text, fakesm::Step* step) {
  const std::vector<std::string> parts = Split(text, ':');
  if (parts.size() < 3) return false;
  step->afterNumber = atoi(parts[0].c_str());
  step->count = atoi(parts[1].c_str());
  const std::string& action = parts[2];
  if (action == "send" && parts.size() >= 4) {
    step->action = fakesm::Action::kSend;
    step->number = atoi(parts[3].c_str());
    if (parts.size() >= 5) step->fields = Split(parts[4], ',');
  } else if (action == "stop") {
    step->action = fakesm::Action::kStop;
  } else if (action == "abort") {
    step->action = fakesm::Action::kAbort;
  } else if (action == "resume") {
    step->action = fakesm::Action::kResume;
  } else if (action == "break") {
    step->action = fakesm::Action::kBreak;
  } else {
    return false;
  }
  return true;
}

int Usage() {
  fprintf(stderr,
          "usage: fakesm [--env NAME=value] [--option \"words\"] [--no-identify] "
          "[--no-protocol] [--no-begin] [--listen] [--answer N] [--timeout S] [--stderr FILE] "
          "[--after NUMBER:COUNT:ACTION[:MSG[:fields]]] -- program [argument...]\n");
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  fakesm::Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--env" && hasValue) {
      options.env.push_back(argv[++i]);
    } else if (a == "--option" && hasValue) {
      options.options.push_back(Split(argv[++i], ' '));
    } else if (a == "--no-identify") {
      options.identify = false;
    } else if (a == "--no-protocol") {
      options.sendProtocol = false;
    } else if (a == "--no-begin") {
      options.sendBegin = false;
    } else if (a == "--listen") {
      options.listen = true;
    } else if (a == "--answer" && hasValue) {
      options.reconnectAnswer = atoi(argv[++i]);
    } else if (a == "--timeout" && hasValue) {
      options.timeoutSeconds = atoi(argv[++i]);
    } else if (a == "--stderr" && hasValue) {
      options.stderrPath = argv[++i];
    } else if (a == "--after" && hasValue) {
      fakesm::Step step;
      if (!ParseStep(argv[++i], &step)) return Usage();
      options.script.push_back(step);
    } else {
      return Usage();
    }
  }
  if (i >= argc) return Usage();
  options.program = argv[i];
  for (++i; i < argc; ++i) options.args.push_back(argv[i]);

  const fakesm::Result result = fakesm::Run(options);
  fputs(result.Dump().c_str(), stdout);
  return result.exitCode >= 0 ? result.exitCode : 125;
}
