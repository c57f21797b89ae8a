// Pieces that every backup-side program's main module (volbackup, rawsave) shares: sending
// to the session manager, building whole-line texts within a bound, the catalogue's state,
// the status after the counting pass, the opening of the data path, the pre- and
// post-execution scripts and the final message with the closing of the controller
// connection.
// Rule: only main modules call these; they run in the agent, never in its network child.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string_view>

// Builds message `number` with the fields of `format` in maIpcBuffer (in a dynamic buffer
// when there is none) and sends it on the controller connection, through the reconnecting
// wrapper unless `plain`. The bytes sent, or <= 0 (also without a controller connection).
int BdaSendToController(bool plain, int number, const char* format, ...);

// Reports a message catalogue that could not be opened, by CmnInit's result: -1 (reports go
// out as codes, major) or 1 (LANG=C taken instead, at `fallbackLevel`).
void BdaReportCatalogueState(int initResult, int fallbackLevel);

// Sends the status after the counting pass (message 33 from prof) when a session manager
// runs the agent. false when the send failed (reported, 81/35): the caller ends the agent.
bool BdaSendCountStatus(void);

// Opens the data path (BmInit) with the options' media agent, output file, network load and
// mirrors. false when it cannot be opened (reported there): the caller ends the agent. A
// preview without a media agent opens none (its output file is never touched).
bool BdaOpenDataPath(void);

// Ends the stream after the backup pass: the END record (the run from `startTime` to now,
// with `endStatus`) and the flush of the last block. false when either fails (reported,
// 81/33 or 81/42): the caller ends the agent.
bool BdaEndStream(uint32_t startTime, uint32_t endStatus);

// After the stream: the last status (controller mode), the profile (-profile) and, when no
// object was backed up, 81/47 at `nothingLevel`.
void BdaReportEnd(int nothingLevel);

// Runs -post_exec (unless -no_exec) with BDACC set to `code`; a non-zero result is reported
// (81/18) for `caller` and added to the code. The code the agent ends with.
int BdaRunPostExec(const char* caller, int code);

// Runs -pre_exec (unless -no_exec); a non-zero result is reported (81/17) and ends the
// agent through `exitFunction` with that result.
void BdaRunPreExec(void (*exitFunction)(int code));

// For an agent that ends with a failure (`code` not 0): the object whose data were being
// read into the stream (SysFile open) is reported by name for `caller`, since the stream
// does not hold it whole.
void BdaReportObjectInProgress(const char* caller, int code);

// The end of the controller connection: message 6 (code 0) or 1 with the code, a pause of
// `pauseSeconds`, then the connection is shut down and closed and forgotten. Failures are
// traced under `caller` and cleared.
void BdaSendFinalMessage(const char* caller, int code, int pauseSeconds);

// Whole lines into a bounded buffer: the first line that does not fit ends the text (the
// buffer always stays ended).
class BdaLineWriter {
 public:
  BdaLineWriter(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_) buffer_[0] = '\0';
  }
  void Line(std::initializer_list<std::string_view> parts) {
    if (full_) return;
    size_t length = 0;
    for (const std::string_view part : parts) length += part.size();
    if (size_ == 0 || length >= size_ - used_) {
      full_ = true;
      return;
    }
    for (const std::string_view part : parts) {
      memcpy(buffer_ + used_, part.data(), part.size());
      used_ += part.size();
    }
    buffer_[used_] = '\0';
  }

 private:
  char* const buffer_;
  const size_t size_;
  size_t used_ = 0;
  bool full_ = false;
};
