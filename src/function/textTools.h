// Small text tools shared by every module.
#pragma once
#include <cstddef>

// Removes trailing spaces, tabs, carriage returns and line feeds in place.
void trim(char* text);

// Writes first followed by second into dest (capacity cap bytes), cut to
// cap - 1 characters and always terminated. Returns dest.
char* stradd(char* dest, size_t cap, const char* first, const char* second);

// Copies src into dest (capacity cap), cut to cap - 1 and terminated.
// A null src gives an empty text. Returns dest.
char* copyCut(char* dest, size_t cap, const char* src);

// Bounded printf into dest (capacity cap): cut to cap - 1 and terminated.
int formatCut(char* dest, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
