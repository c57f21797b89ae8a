// Argument vectors and option files: the growable word list (ArgvVector) into which
// the agents collect options from the command line, from option files named by
// "-read <pathname>" and from option texts that arrive in a message.
//
// Words are split by one rule set: white space separates words; '#' at the start of a
// word comments out the rest of the line; a quoted word keeps its blanks and may use
// a backslash before a line feed or a quote. A word has no length limit.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct ArgvVector {
  uint32_t capacity;  // item slots allocated (one more slot always holds a null pointer)
  uint32_t count;     // items in use
  char** items;       // heap copies of the words, owned by the vector; items[count] is null
} ArgvVector;

enum {
  ARGV_GROW_BY = 50,            // slots added whenever a word is added to a full vector
  ARGV_MAX_ITEMS = 0x7FFFFF00,  // most items a vector holds, so counts fit an int
};

// Capacity n, count 0, an item array of n slots. Returns 0, or -1 (vector zeroed) for a
// null vector or an n below 0 or above ARGV_MAX_ITEMS.
int ArgvInit(ArgvVector* vector, int n);
// Appends a heap copy of the text, growing the vector by ARGV_GROW_BY slots when it is
// full. Returns the copy; NULL for a null vector or text, or when the vector already
// holds ARGV_MAX_ITEMS items (error 1007 marked).
char* ArgvAdd(ArgvVector* vector, const char* text);
// ArgvAdd for each text up to a NULL argument; returns the number added.
int ArgvAdds(ArgvVector* vector, const char* text, ...);
// Inserts a copy of the text before the item at position (0 to count; count appends),
// moving later items up. Returns the item array, or NULL when nothing was inserted (null
// vector or text, position below 0 or above count, vector at ARGV_MAX_ITEMS).
char** ArgvInsert(ArgvVector* vector, const char* text, int position);
// Frees every item and the array and zeroes the three fields.
void ArgvFree(ArgvVector* vector);
// Adds the words of an option file. A file that cannot be opened or read is reported
// to the user (catalogue message 12/1033, level 0) and -1 returned; the words read
// before a read failure stay. Otherwise returns the number of words added. A null path
// is a programming error (assertion).
int ArgvRead(ArgvVector* vector, const char* path);
// Adds the words of a text (to its NUL); here both ' and " quote, and a quoted word
// ends at either. Returns the number of words added; a null text adds nothing.
int ArgvReadFromBuffer(ArgvVector* vector, const char* text);

}  // extern "C"
