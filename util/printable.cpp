/*
 * Copies text byte by byte, escaping control bytes; the sized form also carries on past zero
 * bytes.
 */
#include "util/printable.h"

#include <cstring>

std::string printable(const char *text, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_control_byte(c)) {
            out += "\\x";
            // High four bits first, then low: 0x1B gives \x1b.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Null gives an empty string.
std::string printable(const char *text) { return text ? printable(text, strlen(text)) : std::string(); }

// Stops at the terminating zero; text must not be null.
bool has_control_byte(const char *text)
{
    for (; *text; text++)
        if (is_control_byte(static_cast<unsigned char>(*text)))
            return true;
    return false;
}
