/*
 * Holds two process-wide flags and the functions that colour text and write it out. Colour
 * consults its flag on each call, ColourLine builds on Colour, and Failure sends such a line
 * through WriteOut, so a change of flag affects only lines composed afterwards.
 */
#include "example/cli/output.h"

#include <unistd.h>

#include <cerrno>

namespace cli {

namespace {

bool colour_enabled = true;
bool escape_controls = false;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted call has written nothing, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return;
    }
    // If write takes 4 of 10 bytes, the next round starts at the fifth.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void SetColourEnabled(bool on) { colour_enabled = on; }

void SetEscapeControls(bool on) { escape_controls = on; }

bool EscapingControls() { return escape_controls; }

std::string_view Colour(std::string_view code) { return colour_enabled ? code : ""; }

std::string ColourLine(std::string_view colour, std::string_view text) {
  const std::string_view on = Colour(colour);
  const std::string_view off = Colour(kReset);
  std::string line;
  line.reserve(on.size() + text.size() + off.size() + 1);
  line.append(on);
  line.append(text);
  line.append(off);
  line.push_back('\n');
  return line;
}

// The returned copy carries no colour sequences or line feed, unlike the printed line.
std::string Failure(std::string_view message) {
  WriteOut(ColourLine(kRed, message));
  return std::string(message);
}

void WriteOut(std::string_view text) { WriteAll(1, text); }

void WriteErr(std::string_view text) { WriteAll(2, text); }

}  // namespace cli
