// Environment readers: every tunable variable (names beginning KZ2) is read here, with
// one rule for numbers and booleans (a leading "%d" number, else true/yes/on and
// false/no/off without regard to case). An unset or unreadable value keeps the default.
#pragma once

extern "C" {

int EnvReadInt(const char* name, int* value);
int EnvGetBool(const char* name);
char* EnvGetString(const char* name);

}  // extern "C"
