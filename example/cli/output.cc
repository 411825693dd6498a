#include "example/cli/output.h"

#include <unistd.h>

#include <cerrno>

namespace cli {

std::string ColourLine(std::string_view colour, std::string_view text) {
  std::string line;
  line.reserve(colour.size() + text.size() + kReset.size() + 1);
  line.append(colour);
  line.append(text);
  line.append(kReset);
  line.push_back('\n');
  return line;
}

void WriteOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace cli
