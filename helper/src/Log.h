#pragma once

#include <string>
#include <string_view>

namespace Toravex::Helper {

// Control characters as \n, \t or \xNN, and the backslash doubled, so that text from a caller or
// a package (a name with a newline, say) can never forge a line of the log.
std::string Escape(std::string_view text);

// Writes one escaped line to standard error and to the system's log: the journal where it runs,
// else syslog. The bus starts the helper with standard error on /dev/null, so the system's log is
// where an administrator finds why an installation was refused. Any thread.
void Log(const std::string& line);

} // namespace Toravex::Helper
