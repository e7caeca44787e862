// The development resources service: releases and installer files for the updater, on loopback.
#include "devservice/ResourcesService.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

void PrintHelp()
{
    std::cout << "Usage: resources-service --releases DIR --files DIR [--host HOST] [--port PORT]\n"
                 "                        [--rate BYTES]\n"
                 "\n"
                 "Serves the resources web service's release answers and installer files.\n"
                 "  --releases DIR  release descriptions: SKU.json (or SKU/PLATFORM.json) holding one\n"
                 "                  resource object; \"{base}\" in it stands for this service's URL\n"
                 "  --files DIR     installer files, served under /files/ with byte ranges\n"
                 "  --host HOST     address to listen on (default 127.0.0.1)\n"
                 "  --port PORT     port to listen on (default 8765; 0 picks a free one)\n"
                 "  --rate BYTES    serve files at most this many bytes per second (default: full speed)\n"
                 "  --sign-key FILE sign what is published: each release gets the \"sha256\",\n"
                 "                  \"package_sha256\" and \"signature\" of the file its permalink\n"
                 "                  names, as sign-release signs it, made with this Ed25519\n"
                 "                  private key (PEM, as sign-release keygen writes it)\n"
                 "  --help          show this text\n"
                 "Stops cleanly on SIGINT or SIGTERM.\n";
}

}  // namespace

int main(int argc, char* argv[])
{
    // Settings start from their defaults. Only the port is set here, to the 8765 the help text
    // promises, and each option below overrides one field.
    Toravex::DevService::ResourcesService::Settings settings;
    settings.port = 8765;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        // Help is honoured wherever it appears, but the options before it have already been
        // parsed, so an earlier bad value exits with 2 before help is reached.
        if (option == "--help" || option == "-h")
        {
            PrintHelp();
            return 0;
        }
        // Every option but help takes a value. This is checked before the option is recognised, so
        // an unknown word at the very end is reported as needing a value rather than as unknown.
        if (i + 1 >= argc)
        {
            std::cerr << "resources-service: " << option << " needs a value (see --help)\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--releases")
            settings.releases = value;
        else if (option == "--files")
            settings.files = value;
        else if (option == "--host")
            settings.host = value;
        else if (option == "--rate")
        {
            // The checks run left to right and stop at the first failure. Digits only and at most
            // 12 of them keep std::stoll from overflowing, and only then is the value stored and
            // tested for zero. So "1000" gives 1000 bytes per second, while "0", "-5" and "1e6"
            // all exit with 2.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 12 ||
                (settings.bytesPerSecond = std::stoll(value)) == 0)
            {
                std::cerr << "resources-service: --rate needs a positive number of bytes per second, not '" << value
                          << "' (see --help)\n";
                return 2;
            }
        }
        else if (option == "--sign-key")
        {
            // The whole file is read as raw bytes. Only a file that cannot be opened or is empty
            // is refused here; the bytes are not checked as a key at this point.
            std::ifstream key(value, std::ios::binary);
            settings.signKey.assign(std::istreambuf_iterator<char>(key), std::istreambuf_iterator<char>());
            if (!key || settings.signKey.empty())
            {
                std::cerr << "resources-service: cannot read the signing key " << value << "\n";
                return 2;
            }
        }
        else if (option == "--port")
        {
            if (!Toravex::DevService::ResourcesService::ParsePort(value, settings.port))
            {
                std::cerr << "resources-service: --port needs a number from 0 to 65535, not '" << value
                          << "' (see --help)\n";
                return 2;
            }
        }
        else
        {
            std::cerr << "resources-service: unknown option " << option << " (see --help)\n";
            return 2;
        }
    }
    // Both folders are required. Host, port, rate and key all have usable defaults.
    if (settings.releases.empty() || settings.files.empty())
    {
        std::cerr << "resources-service: --releases and --files are required (see --help)\n";
        return 2;
    }

    // Block the stop signals before the server's threads start, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads created later inherit this mask, so neither signal can reach a server thread and end
    // the process with its default action. It stays pending until the sigwait below takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try
    {
        // Constructing the service is what starts it. Any exception it throws lands in the catch
        // below and exits with status 1.
        Toravex::DevService::ResourcesService service(settings);
        // This line is printed only once the service exists, so a script can wait for it before
        // sending requests.
        std::cout << "resources-service listening on " << service.BaseUrl() << std::endl;
        int received = 0;
        // Blocks until SIGINT or SIGTERM arrives. Leaving the try block then destroys the service,
        // which is the clean stop the help text promises.
        sigwait(&stopSignals, &received);
        std::cout << "resources-service stopping" << std::endl;
    }
    catch (const std::exception& error)
    {
        std::cerr << "resources-service: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
