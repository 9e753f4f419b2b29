// Service-account assertion: JSON lookup, base64url and the RS256 JWT.
#pragma once

// Heap texts (release with free); null when not found or on failure.
char* json_get_string(const char* json, const char* key);
char* base64url_encode(const unsigned char* data, int length);
char* create_jwt_from_string(const char* pemKey, const char* clientEmail);

// JSON string escaping of value into out (capacity cap), cut and terminated.
void jsonEscape(const char* value, char* out, unsigned long cap);
