/*
 * Trims, copies, joins and formats C strings in caller-owned buffers. A capacity includes the
 * terminator, and a capacity of 0 leaves the buffer untouched.
 */
#include "function/textTools.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void trim(char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        char c = text[n - 1];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        --n;
    }
    text[n] = '\0';
}

char* copyCut(char* dest, size_t cap, const char* src) {
    if (cap == 0) return dest;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n) memcpy(dest, src, n);
    dest[n] = '\0';
    return dest;
}

char* stradd(char* dest, size_t cap, const char* first, const char* second) {
    if (cap == 0) return dest;
    copyCut(dest, cap, first);
    // At most cap - 1, so the terminator still fits: "abcde" in 8 bytes leaves 3, room for two
    // more characters.
    size_t used = strlen(dest);
    copyCut(dest + used, cap - used, second);
    return dest;
}

int formatCut(char* dest, size_t cap, const char* fmt, ...) {
    if (cap == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dest, cap, fmt, ap);
    va_end(ap);
    if (n < 0) dest[0] = '\0';
    // The uncut length, so a result of cap or more means the text was cut.
    return n;
}
