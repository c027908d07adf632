#pragma once
// What standard output is to the person reading it: a terminal of some width that may
// show colour, or a pipe or file, which gets plain text at full length. Colour follows
// the common convention: only on a terminal, and never while NO_COLOR is set to
// anything but an empty text.

namespace ostrel::base {

struct OutputTerminal {
  bool isTerminal = false;
  int width = 0;  // columns; 0 when not a terminal, or when it does not say
  bool colour = false;
};

// Read once at the program's start. On Windows a console that takes escape sequences
// (virtual terminal mode) is switched to them and to UTF-8 output; one that does not
// gets no colour.
OutputTerminal standardOutputTerminal();

// The colour rule for a terminal, with NO_COLOR's value (null when unset).
bool colourWanted(bool isTerminal, const char* noColour);

}  // namespace ostrel::base
