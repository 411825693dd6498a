// How the console puts text on the screen: every message is handed over as
// one finished string and written straight to standard output with write(2),
// never buffered, so that a prompt is visible before the console blocks on
// its next read and nothing is lost when the process ends abruptly.
//
// Colours can be switched off for the whole process (--no-color, --json):
// every piece of the console that colours text asks Colour() for the
// sequence, so that switching them off leaves no escape sequence behind.
#ifndef QUILLON_EXAMPLE_CLI_OUTPUT_H_
#define QUILLON_EXAMPLE_CLI_OUTPUT_H_

#include <string>
#include <string_view>

namespace cli {

// ANSI escape sequences of the console's colours.
inline constexpr std::string_view kRed = "\033[31m";
inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kYellow = "\033[33m";
inline constexpr std::string_view kBlue = "\033[34m";
inline constexpr std::string_view kCyan = "\033[36m";
inline constexpr std::string_view kWhite = "\033[37m";
inline constexpr std::string_view kBold = "\033[1m";
inline constexpr std::string_view kReset = "\033[0m";

// Turns the colour sequences on (the default) or off. Called once at
// start-up, before anything is printed; not thread-safe.
void SetColourEnabled(bool on);

// Whether stored keys and values are shown with their control characters
// escaped (EscapeControls in text.h): on when standard output is a
// terminal, which a value holding escape sequences could otherwise retitle
// or clear; off (the default) for pipes and files, which get the bytes as
// stored. Called once at start-up, before anything is printed; not
// thread-safe.
void SetEscapeControls(bool on);
bool EscapingControls();

// code when colours are on, else the empty text.
std::string_view Colour(std::string_view code);

// colour, text, reset and a line feed: one coloured message line (text and
// a line feed when colours are off).
std::string ColourLine(std::string_view colour, std::string_view text);

// Prints message as one red line and gives it back, for the commands that
// report what failed to their caller.
std::string Failure(std::string_view message);

// Writes all of text to file descriptor 1, retrying after interrupted and
// partial writes. A write that fails otherwise (a closed terminal, a full
// disk) drops the rest of the message: the console has nowhere to report it.
void WriteOut(std::string_view text);

// The same for standard error (file descriptor 2).
void WriteErr(std::string_view text);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_OUTPUT_H_
