// Text shaping for the console's output and command words. Widths count
// code points of the UTF-8 text, each byte that begins no valid sequence
// counting as one (util/utf8.h), so that columns line up for any bytes a key
// or value may hold.
#ifndef QUILLON_EXAMPLE_CLI_TEXT_H_
#define QUILLON_EXAMPLE_CLI_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// text followed by blanks up to width code points; text already that wide
// or wider comes back whole.
std::string PadRight(std::string_view text, std::size_t width);

// text itself when it has at most width code points; otherwise its first
// width - 3 bytes and "...". The cut counts bytes, so it may fall inside a
// multi-byte character; the stray bytes are kept as they are. width >= 3.
std::string CutToWidth(std::string_view text, std::size_t width);

// text as a terminal may show it: every character a terminal would act on
// instead of showing, and every byte that begins no valid UTF-8 sequence, is
// replaced by a backslash, an x and its byte in two lower-case hex digits,
// one such group per byte. These are the C0 controls U+0000..U+001F (ESC,
// CR, LF and tab among them: tab would break a table's alignment), DEL and
// the C1 controls U+0080..U+009F, whose two bytes show as \xc2\x80 to
// \xc2\x9f. Every other character is kept, a backslash too, so a value that
// holds the text \x1b looks like one that holds ESC. The result is printable
// ASCII and valid UTF-8, so its code points are what the terminal shows.
std::string EscapeControls(std::string_view text);

// text with every code point replaced by its Unicode simple lower-case
// mapping ("EXİT" becomes "exit"). Bytes that begin no valid sequence are
// kept unchanged.
std::string LowerCase(std::string_view text);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_TEXT_H_
