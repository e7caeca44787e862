#pragma once

#include <string>
#include <vector>

namespace Toravex::stlutils {

// One left-to-right pass: every occurrence of `from` is replaced by `to`; replaced text is not
// searched again. `from` must not be empty.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);

// Appends to `tokens` the runs of `text` between characters of `delimiters`; runs of delimiters
// yield no empty tokens, and `tokens` is not cleared.
void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters);

}  // namespace Toravex::stlutils
