// The product's run-control file ".vexarc" in the base directory cmnZorBase: name=value
// lines exported into the process environment once at library start-up, so that every
// later environment read sees them (the file's values replace inherited ones).
//
// File format: white space at the start of a line is skipped; a line that is then empty
// or starts with '#' is ignored. Otherwise the name runs to the first '=' (white space
// before the '=' dropped) and the value is the rest of the line without trailing white
// space (white space right after the '=' is kept). A line without '=' is a name without a
// value. No quoting, escapes or continuation lines.
//
// Trust: the file is read only when it is a regular file (not a symbolic link) owned by
// root or by the process's effective user and not writable by group or others. Any other
// file is ignored, with a level -2 trace (which lands in the debug log) saying why.
#pragma once

extern "C" {

// The file's name in cmnZorBase: ".vexarc".
extern const char VexarcFile[];

// The whole file as a new heap text (safe_free), or NULL when it does not exist, cannot
// be read or is not trusted.
char* ReadVexarcFile(void);
// Cuts the next name (and value, or NULL for a line without '=') out of the text at
// *cursor, in place, and moves *cursor to the next line (NULL after the last line).
// 0, or -1 when no further name exists.
int ParseVexaRcFormat(char** cursor, char** name, char** value);
// Puts every line with a non-empty name and a value (also an empty one) into the
// environment as "name=value".
void ExportVexaRcVariables(void);
// Reads the file again and looks for the first line with exactly that name that has a
// value: 1 with a heap copy of the value (safe_free) in *value, else 0 and NULL. A line
// without '=' does not count, as it is not exported either.
int GetVexarcVar(const char* name, char** value);

}  // extern "C"
