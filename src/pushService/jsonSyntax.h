// Strict JSON syntax (RFC 8259) of a whole text whose top value is an object:
// the service-account document is refused unless it is one.
#pragma once

#include <cstddef>

bool jsonWholeObject(const char* text);

// When text is a whole JSON object (as jsonWholeObject), the start of the
// value of its first top-level member named key (names compared with their
// escapes resolved); null when text is no such object or its top level has
// no such member, whatever lies nested in the values.
const char* jsonTopMember(const char* text, const char* key);

// Decodes the JSON string literal at quote (its opening quote; the literal
// already checked) into out, cut at cap - 1 bytes on a whole character and
// zero-terminated: the escapes resolved, \u escapes as UTF-8 (a surrogate
// without its pair as U+FFFD). Returns the bytes written, or -1 when the
// text holds an escaped zero byte, which no C text can carry.
long jsonDecodeString(const char* quote, char* out, size_t cap);
