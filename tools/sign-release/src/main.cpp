// sign-release: the maker's side of signed releases. Creates an Ed25519 key pair and signs a
// release's statement; the updater and its privileged helper, built with the public key, install
// only what this key signed, for the product and version it names.
#include "basictools/signature.h"
#include "download/ZchunkDelta.h"
#include "platform/OsVersion.h"
#include "releasesigning/DescribeRelease.h"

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
                 "       sign-release sign PRIVATE_KEY_FILE FILE --sku SKU --version VERSION\n"
                 "                    [--platform PLATFORM] [--zchunk ZCHUNK_FILE]\n"
                 "       sign-release public-key PRIVATE_KEY_FILE\n"
                 "\n"
                 "  keygen      creates an Ed25519 key pair: writes the private key (PEM, mode 0600;\n"
                 "              an existing file is never replaced) and prints the public key, the\n"
                 "              value for the CMake variable UPDATER_PUBLIC_KEY\n"
                 "  sign        prints the release description members \"sha256\" (of FILE),\n"
                 "              \"package_sha256\" (of the package the updater installs: the one .pkg\n"
                 "              at the top of a .dmg image, else FILE itself) and \"signature\" (base64\n"
                 "              Ed25519 signature of the release statement: SKU, VERSION, PLATFORM\n"
                 "              (default: this system's), FILE's name, size and both digests)\n"
                 "              --zchunk also writes FILE's zchunk form, for delta downloads, to\n"
                 "              ZCHUNK_FILE (published as FILE's name + \".zck\" beside it) and prints\n"
                 "              \"zchunk_header_sha256\", which the statement then covers\n"
                 "  public-key  prints the public key that belongs to a private key\n"
                 "  --help      shows this text\n"
                 "Exit status: 0 on success, 1 on an error, 2 on a usage error.\n";
}

// Reads the key file's bytes unchanged. Whether they form a usable key is decided later, by the
// signing call.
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
    // The call fails if the path exists, so an existing key is never replaced. Mode 0600 is set at
    // creation, not afterwards.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    // On a short write or a failed close the file is removed, so no partial key is left to be
    // used.
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
    {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

// Every usage error ends here with status 2, before any file is read or written.
int Usage()
{
    std::cerr << "sign-release: unknown command or wrong number of arguments (see --help)\n";
    return 2;
}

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
    if (command == "sign" && args.size() >= 3)
    {
        // The platform defaults to this system's resources name. Options after FILE come in pairs
        // starting at index 3, and a repeated option keeps its last value. Example: "sign k.pem
        // a.pkg --sku ABC --version 1.2" reads pairs at indices 3 and 5.
        std::string sku, version, zchunk, platform = Platform::ResourcesPlatformName();
        for (std::size_t i = 3; i < args.size(); i += 2)
        {
            // A flag without a value, or an unknown flag, is a usage error.
            if (i + 1 >= args.size())
                return Usage();
            std::string* value = args[i] == "--sku"        ? &sku
                                 : args[i] == "--version"  ? &version
                                 : args[i] == "--platform" ? &platform
                                 : args[i] == "--zchunk"   ? &zchunk
                                                           : nullptr;
            if (!value)
                return Usage();
            *value = args[i + 1];
        }
        // SKU and version are required; omitting either gives status 2.
        if (sku.empty() || version.empty())
            return Usage();
        // The key file is read before the release is described, so a bad key path fails before any
        // image is unpacked.
        const std::string key = ReadKey(args[1]);
        ReleaseStatement statement = Signing::DescribeRelease(args[2], sku, version, platform);
        if (!zchunk.empty())
            statement.zchunkHeaderSha256 = UpdateManager::Zchunk::Compress(args[2], zchunk);
        const std::string signed_ = Signing::SignStatement(key, statement);
        // Each line but the last ends with a comma, so the output pastes straight into a JSON
        // object, with the signature last.
        std::cout << "\"sha256\": \"" << statement.sha256 << "\",\n"
                  << "\"package_sha256\": \"" << statement.packageSha256 << "\",\n";
        if (!zchunk.empty())
            std::cout << "\"zchunk_header_sha256\": \"" << statement.zchunkHeaderSha256 << "\",\n";
        std::cout << "\"signature\": \"" << signed_ << "\"\n";
        return 0;
    }
    return Usage();
}

}  // namespace

int main(int argc, char* argv[])
{
    // Exit statuses: 2 with the help text when there are no arguments, 0 for help, and 1 when
    // anything in Run throws.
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
