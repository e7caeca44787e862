#include "basictools/stlutils.h"

namespace Toravex::stlutils {

std::string replace_all(const std::string& text, const std::string& from, const std::string& to)
{
    std::string result = text;
    std::size_t pos = 0;
    while ((pos = result.find(from, pos)) != std::string::npos)
    {
        result.replace(pos, from.size(), to);
        pos += to.size();
    }
    return result;
}

void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters)
{
    std::size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos)
    {
        const std::size_t end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = text.find_first_not_of(delimiters, end);
    }
}

}  // namespace Toravex::stlutils
