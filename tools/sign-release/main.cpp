// sign-release: the maker's side of signed releases. Creates an Ed25519 key pair and signs
// installer files; the updater, built with the public key, installs only what this key signed.
#include "basictools/CDigest.h"
#include "basictools/signature.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Toravex;

namespace {

void PrintHelp()
{
    std::cout << "Usage: sign-release keygen PRIVATE_KEY_FILE\n"
                 "       sign-release sign PRIVATE_KEY_FILE FILE\n"
                 "       sign-release public-key PRIVATE_KEY_FILE\n"
                 "\n"
                 "  keygen      creates an Ed25519 key pair: writes the private key (PEM, mode 0600;\n"
                 "              an existing file is never replaced) and prints the public key, the\n"
                 "              value for the CMake variable UPDATER_PUBLIC_KEY\n"
                 "  sign        prints the release description members \"sha256\" (hexadecimal) and\n"
                 "              \"signature\" (base64 Ed25519 signature of the 32-byte SHA-256) of FILE\n"
                 "  public-key  prints the public key that belongs to a private key\n"
                 "  --help      shows this text\n"
                 "Exit status: 0 on success, 1 on an error, 2 on a usage error.\n";
}

// Reads the key file's bytes unchanged. Only a file that cannot be opened is refused here; a wrong
// key is rejected by the signature call that uses it.
std::string ReadKey(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Created only by us and readable only by its owner from the first byte on.
void WriteNewPrivateFile(const std::string& path, const std::string& content)
{
    // O_EXCL makes open fail if the path already exists, so an earlier key is never overwritten.
    // Mode 0600 is applied at creation, so the key is never readable by others; the umask can only
    // narrow it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    // A short write and a failed close both count as failure. The partial file is then removed, so
    // no truncated key is left behind to be mistaken for a good one.
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
    {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

// Each command also needs its exact argument count. Anything else falls through to the usage
// message with status 2.
int Run(const std::vector<std::string>& args)
{
    const std::string& command = args[0];
    if (command == "keygen" && args.size() == 2)
    {
        const signature::KeyPair keys = signature::GenerateKeyPair();
        WriteNewPrivateFile(args[1], keys.privatePem);
        std::cout << keys.publicBase64 << "\n";
        return 0;
    }
    if (command == "public-key" && args.size() == 2)
    {
        std::cout << signature::PublicKeyOf(ReadKey(args[1])) << "\n";
        return 0;
    }
    if (command == "sign" && args.size() == 3)
    {
        const std::string key = ReadKey(args[1]);
        boost::system::error_code error;
        // The size is read first and compared with the number of bytes the digest consumed. A file
        // that cannot be read, or whose length changes while it is read, is therefore refused
        // rather than signed.
        const auto size = boost::filesystem::file_size(args[2], error);
        CDigest digest(true);
        if (error || digest.UpdateFromFile(args[2]) != static_cast<std::int64_t>(size))
            throw std::runtime_error("cannot read " + args[2]);
        digest.Finish();
        // The signature covers the raw 32-byte SHA-256, not its hexadecimal text. The printed
        // lines can be pasted as members of a release description.
        const std::string signed_ = signature::Sign(key, digest.Sha256());
        std::cout << "\"sha256\": \"" << digest.Sha256Hex() << "\",\n"
                  << "\"signature\": \"" << signed_ << "\"\n";
        return 0;
    }
    std::cerr << "sign-release: unknown command or wrong number of arguments (see --help)\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Exit statuses: 2 with the help text when there are no arguments, 0 for help, 1 when a
    // command throws.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
    {
        PrintHelp();
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h")
    {
        PrintHelp();
        return 0;
    }
    try
    {
        return Run(args);
    }
    catch (const std::exception& error)
    {
        std::cerr << "sign-release: " << error.what() << "\n";
        return 1;
    }
}
