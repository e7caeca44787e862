// Writes the path of its own image, then each argument, one per line, to $ARGV_RECORD_FILE.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char* argv[])
{
    const char* file = std::getenv("ARGV_RECORD_FILE");
    if (file == nullptr)
        return 2;
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::ofstream out(file);
    out << (length > 0 ? self : "?") << '\n';
    for (int i = 0; i < argc; ++i)
        out << argv[i] << '\n';
    return 0;
}
