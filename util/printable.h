// Text read from a file, made safe to print in a message.
#ifndef LEVELKIT_UTIL_PRINTABLE_H
#define LEVELKIT_UTIL_PRINTABLE_H

#include <cstddef>
#include <string>

// Whether the byte is a control byte (below 0x20, or 0x7F): one that can
// move the cursor, set a terminal's title or end a line.
inline bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The text with every control byte shown as \xHH (lower-case hex): a name
// from a file can then neither drive the terminal nor forge a line of
// output. Other bytes stay as they are.
std::string printable(const char *text, size_t len);
std::string printable(const char *text);

// Whether the text holds a control byte.
bool has_control_byte(const char *text);

#endif
