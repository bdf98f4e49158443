// Standard base64 (RFC 4648 section 4 alphabet, "=" padding).
#pragma once

#include <cstddef>

// Returns a malloc'd NUL-terminated text of 4 * ceil(length / 3) characters;
// *outLength (if given) receives that length. Null when memory runs out.
// The caller frees the result.
char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength);

// Returns malloc'd bytes followed by one NUL; *outLength (if given) receives
// the byte count. Null when the text is null, its length is not a multiple of
// 4, a character lies outside the alphabet, "=" stands anywhere but in the
// last two places, or memory runs out. The empty text decodes to zero bytes.
// The caller frees the result.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);
