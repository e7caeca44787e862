/*
 * Reads the whole file named by UPDATER_TEST_SIGNING_KEY; a missing or unreadable file gives an
 * empty string.
 */
#include "testsupport/SigningKey.h"

#include <fstream>
#include <iterator>

namespace Toravex::Testing {

std::string BuildSigningKey()
{
    std::ifstream in(UPDATER_TEST_SIGNING_KEY, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace Toravex::Testing
