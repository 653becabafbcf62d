// The debug trace: "MORVANTE: " and the formatted line, every line feed
// preceded by a carriage return, sent to the debug output.
#pragma once

void dprintf(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
