// Troubleshooting index: which catalogue messages have extended troubleshooting texts.
//
// A message with extended information has a description and a recommended action, each
// itself a catalogue message. The index is kept in the message catalogue, set 253, one
// message per indexed message, numbered from 1 without gaps:
// "<set>:<number>,\t<description> ,\t<action>". The first message that does not give all
// four numbers ends the index. The index is loaded once per process, on first use, and
// released by TrbExit (CmnExit calls it when the last user of the library leaves).
#pragma once

extern "C" {

enum {
  TRB_CATALOG_SET = 253,  // catalogue set of the index
  TRB_TRACE_LEVEL = 99,
};

// Loads the index (a second call only traces that it is loaded).
void TrbInit(void);
// Releases the index; the next look-up loads it again.
void TrbExit(void);
// Looks (set, number) up, loading the index when needed. Found: the row number counted
// from 1, with the description and action numbers in the outputs (either may be null);
// not found: 0, and -1 in the outputs.
int TrbGetExtendedInfo(int set, int number, int* description, int* action);
// 1 when the message is in the index with a description or an action number of 1 or more.
int TrbIsExtendedMessage(int set, int number);
// The description, respectively action, number; -1 when the message is not in the index.
int TrbHasDescription(int set, int number);
int TrbHasAction(int set, int number);
// Finds message references "[set:number]" in `text`. Every '[' of the text is overwritten
// with 'X'. A reference that is exactly two numbers and names an extended message adds a
// heap copy of its "set:number" text to `*list` (room for as many entries as the text had
// '[' characters, followed by a null). Returns the count of entries; the caller frees the
// entries and the list (safe_free). A null text gives 0 and a null list.
int TrbParseNext(char* text, char*** list);

}  // extern "C"
