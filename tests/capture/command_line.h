// Command lines in the capture tests written as one text: words apart by spaces, a word with
// spaces in single quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace captest {

inline std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) out.push_back(word);
  return out;
}

}  // namespace captest
