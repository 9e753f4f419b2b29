// Strict JSON syntax (RFC 8259) of a whole text whose top value is an object:
// the service-account document is refused unless it is one.
#pragma once

bool jsonWholeObject(const char* text);
