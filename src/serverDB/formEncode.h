// Form encoding of the values sent to the management web service. Below the
// transport, the reports and the reply handlers, which all form requests.
#pragma once
#include <cstddef>

// Copies source into destination (capacity cap) with each space as "%20",
// cut at the last whole character or "%20" that fits.
void encodeSpace(const char* source, char* destination, size_t cap);

// Encodes a field value that comes from outside: as encodeSpace, and also
// "&", "=", "+", "%", "#", control bytes and bytes above 0x7E as %XX.
void encodeFormValue(const char* source, char* destination, size_t cap);
