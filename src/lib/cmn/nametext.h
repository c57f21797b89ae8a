// Name texts that travel in messages and that the agents share with the rest of the
// product: backup object names, user names, session ids, recovery ids, medium ids and
// labels, physical locations, magazine descriptions and GUIDs.
//
// Results that are returned without an output buffer live in per-process result buffers
// (cmninit.h) until the same function's next call. Every reader checks the length of each
// part against the limit below before copying it: a text from a peer never overruns.
#pragma once

#include <stdint.h>
#include <time.h>

extern "C" {

enum {
  STR_OBJNAME_HOST_MAX = 64,      // host part of an object name, characters
  STR_OBJNAME_MPOINT_MAX = 1023,  // mount point part
  STR_OBJNAME_LABEL_MAX = 80,     // label part (longer labels are cut when written)
  STR_OBJNAME_MAX = 1184,         // a whole object name; buffers hold STR_OBJNAME_MAX + 1
  STR_USER_PART_MAX = 60,         // user, group or domain of a user name
  STR_USER_HOST_MAX = 64,         // host of a user name
  STR_NAME_TEXT_SIZE = 256,       // output buffers of the other writers below, bytes
  STR_GUID_SIZE = 37,             // a GUID text with its NUL
};

// Where non-resident media are kept; empty unless the product's settings name a place.
extern char glNonResidentLocation[STR_NAME_TEXT_SIZE];

// Object name "TT host:mount point // label" (type as two digits at least; the label cut
// to 80 characters) into `out` (STR_OBJNAME_MAX + 1 bytes; the text is cut to fit), or
// into a per-process buffer when `out` is NULL. Returns the text.
char* StrToObjectNameEx(int type, const char* host, const char* mountPoint, const char* label,
                        char* out);
// The same after cleaning the mount point (StrCleanPathnameR).
char* StrToObjectName(int type, const char* host, const char* mountPoint, const char* label,
                      char* out);
// Splits an object name. Outputs may be NULL; `host` holds 65 bytes, `mountPoint` 1024,
// `label` 81. 0, or -1 (traced at level -2, outputs untouched) for a malformed text.
int StrFromObjectName(int* type, char* host, char* mountPoint, char* label, const char* text);
// "host:mount point \"label\"" of an object name into `out` (STR_OBJNAME_MAX + 1 bytes).
// 0, or -1 for a malformed object name.
int StrObjectNameToUserObjectName(char* out, const char* text);

// User name "domain\user@host" (isDomain set) or "user.group@host" into `out`
// (STR_NAME_TEXT_SIZE bytes). Returns `out`.
char* StrToKZ2User(char* out, const char* user, const char* groupOrDomain, const char* host,
                   int isDomain);
// Splits a user name at the first '\' (domain form) or else the first '.', then at the
// next '@'. `user` and `groupOrDomain` hold 61 bytes, `host` 65 (NULL skips a part).
// 1 for the domain form, 0 for the group form, -1 for a malformed text.
int StrFromKZ2User(const char* text, char* user, char* groupOrDomain, char* host);

// Session ids: internal form "yyyy/mm/dd nnnn" to the user form "yyyy/mm/dd-n"; an empty
// text when the input is not in the internal form. Per-process buffer.
const char* StrToUserSessionId(const char* text);
// User form "y/m/d-n" (two-digit years adjusted) or a bare number n (today's local date)
// to the internal form; an empty text otherwise. Per-process buffer.
const char* StrFromUserSessionId(const char* text);
// 100 and above: unchanged, 0; 70-99: +1900, 1; 0-69: +2000, 1; negative: 1970, -1.
int CmnAdjustTwoDigitYear(int* year);

// Recovery id "R-yyyy/mm/dd-name" (local date of `when`) into `out` (STR_NAME_TEXT_SIZE
// bytes). 0, or -1 when it does not fit.
int StrToKID(const char* name, time_t when, char* out);
// The name of a recovery id ("R-date-name" or "R-name") into `out` (STR_NAME_TEXT_SIZE
// bytes). 0, or -1 (traced) for any other text.
int StrFromKID(char* out, const char* text);

// Label for the user. Flag 0x01: "[name]" and, when the label is not empty, a blank and
// the label; otherwise the label. Labels are cut to 80 characters. Per-process buffer.
const char* StrToUserLabel(int flags, const char* name, const char* label);
// Location for the user: with a device "[device: location A|B] label" (A for slot 0, B for
// slot 1, nothing for another slot); without a device but with glNonResidentLocation set
// "[place] label"; otherwise the label. Per-process buffer.
const char* StrToUserLocation(const char* label, const char* phyLocation, const char* device);
// Physical location "%6s %ld" (device, slot) into `out` (STR_NAME_TEXT_SIZE bytes).
char* StrToPhyLocation(char* out, const char* device, long slot);
// Reads a physical location: leading blanks skipped; the number after the last blank
// (searched from ".fd" on when the text holds it) is the slot and is cut off; no such
// number: slot -1 and the whole text. `out` holds as many bytes as `text`. 0, or -1 for
// NULL arguments.
int StrFromPhyLocation(const char* text, char* out, long* slot);
// Magazine description "a_b" into `out` (STR_NAME_TEXT_SIZE bytes).
char* StrToMagDescription(char* out, const char* a, const char* b);
// Splits at the last '_'; `a` and `b` hold as many bytes as `text`. 0, or -1 when the
// text has no '_' (then `a` is the whole text and `b` empty).
int StrFromMagDescription(const char* text, char* a, char* b);

// Medium id "aaaaaaaa:tttttttt:pppp:cccc": this host's IPv4 address (0 when cmnHostname
// does not resolve), the time, the process id and a per-process counter. Per-process
// buffer.
const char* StrGenerateMediumId(void);
// 0 when the part of `path` after its last '/' equals `name` without regard to case.
int StrCmpCmdName(const char* path, const char* name);
// "%d" of `n` in a per-process buffer.
const char* StrFromInt(int n);
// GUID text into `out` (STR_GUID_SIZE bytes): out, or NULL when `out` or `last` is NULL.
char* StrFromGuid(char* out, uint32_t first, uint16_t second, uint16_t third,
                  const uint8_t last[8]);

}  // extern "C"
