// Plain GET of a text resource.
#pragma once
#include <cstddef>

// Returns the body as a heap text (release with free) or null on any failure.
char* read_web_text(const char* url);
size_t write_callback_text(void* piece, size_t size, size_t count, void* buffer);
