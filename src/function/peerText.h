// Text that came from a peer (a server's reply, the address file, a planted
// file), made safe for the places a person or a program reads it: valid
// UTF-8, and for a console line no control character left raw.
#pragma once
#include <cstddef>
#include <string>

// Length of the well-formed UTF-8 sequence at p (left bytes there), or 0
// when the bytes there are no such sequence: a stray continuation byte, a
// lead byte without its continuations, an overlong form, a surrogate
// (U+D800-U+DFFF) or a code point above U+10FFFF.
size_t utf8SequenceLength(const unsigned char* p, size_t left);

// text with each byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string utf8Checked(const std::string& text);

// text for a console line or the service manager's status line: UTF-8
// checked as above, and control characters shown escaped (\n, \r, \t,
// other C0 controls and DEL as \xHH, C1 controls as \u0080-\u009f), so
// that no text can end a line or move the terminal.
std::string shownText(const std::string& text);
