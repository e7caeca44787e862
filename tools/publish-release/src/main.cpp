// publish-release: puts a signed release and its zchunk form into a static tree that any web
// server, object store or CDN can serve as the resources service.
#include "platform/OsVersion.h"
#include "releasepublishing/Publish.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Toravex;

namespace {

void PrintHelp()
{
    std::cout << "Usage: publish-release --sku SKU --name NAME --version VERSION --key PRIVATE_KEY_FILE\n"
                 "                       --out DIR [--platform PLATFORM] [--base-url URL] [--page URL]\n"
                 "                       [--replace] FILE\n"
                 "\n"
                 "Writes DIR/files/FILE, DIR/files/FILE.zck (its zchunk form, for delta updates) and\n"
                 "DIR/api/resources/soft/SKU/PLATFORM/latest, the resources service's answer for the\n"
                 "release with its signature, so that any static web server can serve DIR as the\n"
                 "updater's resources host. Earlier releases' files stay in DIR/files.\n"
                 "\n"
                 "  --platform  the platform the release is for (default: this system's)\n"
                 "  --base-url  where DIR is served (e.g. https://cdn.example.com/feed); without it the\n"
                 "              answer names its files from the root of whatever host serves DIR\n"
                 "  --page      the product page link in the answer (default: empty)\n"
                 "  --replace   publish a version that is already published again\n"
                 "Exit status: 0 on success, 1 on an error, 2 on a usage error.\n";
}

int Usage(const std::string& why)
{
    std::cerr << "publish-release: " << why << " (see --help)\n";
    return 2;
}

std::string ReadKey(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char* argv[])
{
    // The program name is skipped, so index 0 is the first real argument.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The platform default is filled in up front so that a given --platform simply overwrites it.
    // Options that were never given read back as empty strings through operator[].
    std::map<std::string, std::string> options{{"--platform", Platform::ResourcesPlatformName()}};
    // These options take the next argument as their value.
    const std::vector<std::string> valued = {"--sku", "--name", "--version", "--key", "--out", "--platform",
                                             "--base-url", "--page"};
    bool replace = false;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--help" || args[i] == "-h")
        {
            PrintHelp();
            return 0;
        }
        if (args[i] == "--replace")
            replace = true;
        else if (std::find(valued.begin(), valued.end(), args[i]) != valued.end())
        {
            // A value-taking option given as the last argument is a usage error (exit 2).
            if (i + 1 >= args.size())
                return Usage(args[i] + " needs a value");
            // The next argument is taken verbatim, even if it starts with "--", so "--name --out"
            // sets the name to "--out". A repeated option keeps its last value.
            options[args[i]] = args[i + 1];
            ++i;
        }
        else if (args[i].rfind("--", 0) == 0)
            return Usage("unknown option " + args[i]);
        else
            files.push_back(args[i]);
    }
    // An option given with an empty value counts as missing, the same as one never given.
    for (const char* required : {"--sku", "--name", "--version", "--key", "--out"})
        if (options[required].empty())
            return Usage(std::string(required) + " is required");
    // Zero files or several files are both usage errors.
    if (files.size() != 1)
        return Usage("name exactly one release file");

    // Failures while reading the key or publishing are reported with exit status 1, as distinct
    // from usage errors (2).
    try
    {
        Publishing::Release release;
        release.sku = options["--sku"];
        release.name = options["--name"];
        release.version = options["--version"];
        release.platform = options["--platform"];
        // The whole key file is read as raw bytes and handed on as the PEM text.
        release.privatePem = ReadKey(options["--key"]);
        release.file = files.front();
        release.out = options["--out"];
        release.baseUrl = options["--base-url"];
        while (!release.baseUrl.empty() && release.baseUrl.back() == '/')
            release.baseUrl.pop_back();
        release.productPage = options["--page"];
        release.replace = replace;
        Publishing::Publish(release);
        // The success line is printed only after Publish has returned without throwing.
        std::cout << "Published " << release.sku << " " << release.version << " in " << release.out.string() << "\n";
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "publish-release: " << error.what() << "\n";
        return 1;
    }
}
