/*
 * Writes an nginx configuration into its own temporary folder, starts nginx in the foreground and
 * polls the port until it accepts a connection. The access log uses a custom format that Requests
 * and BytesSent read back. With firstRangeOnly, the server proxies requests to itself under
 * /.files/ with the Range header cut down to its first range.
 */
#include "testsupport/StaticWebServer.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace Toravex::Testing {

namespace {

unsigned short FreePort()
{
    // Binding to port 0 lets the system pick a free port, which is read back and released when the
    // probe socket closes.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

StaticWebServer::StaticWebServer(Settings settings)
    : mSettings(std::move(settings)), mPort(mSettings.port != 0 ? mSettings.port : FreePort())
{
    const std::string dir = mDir.Path().string();
    fs::create_directories(mDir / "temp");
    std::ofstream conf((mDir / "nginx.conf").string());
    // One process, no privileges dropped: the served folder need only be readable by the tests.
    conf << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
         << "  log_format ranges '$request_method $request_uri \"$http_range\" $status $body_bytes_sent';\n"
         << "  access_log " << dir << "/access.log ranges;\n";
    // Each temporary path points inside the folder, so nginx writes nothing outside it.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << kind << "_temp_path " << dir << "/temp/" << kind << ";\n";
    const std::string root = fs::absolute(mSettings.root).string();
    conf << "  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" << mPort << ";\n"
         << "    root " << root << ";\n    max_ranges " << mSettings.maxRanges << ";\n    limit_rate "
         << mSettings.bytesPerSecond << ";\n";
    if (mSettings.firstRangeOnly)
        conf << "    location / {\n      proxy_pass http://127.0.0.1:" << mPort << "/.files$uri;\n"
             << "      proxy_set_header Range $first_range;\n    }\n"
             << "    location /.files/ {\n      access_log off;\n      limit_rate 0;\n      alias " << root
             << "/;\n    }\n";
    conf << "  }\n";
    if (mSettings.firstRangeOnly)
        conf << "  map $http_range $first_range {\n    \"~^(bytes=[0-9]*-[0-9]*)\" $1;\n    default \"\";\n  }\n";
    conf << "}\n";
    conf.close();
    Start();
}

StaticWebServer::~StaticWebServer()
{
    Stop();
}

void StaticWebServer::Start()
{
    if (mProcess)
        return;
    const std::string dir = mDir.Path().string();
    // Debian keeps it in /usr/sbin, which a user's PATH often lacks.
    const std::string program = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    mProcess = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
        program, {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, dir, nullptr, nullptr, nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        try
        {
            // A successful connection means nginx is listening; the probe socket closes when it
            // leaves scope.
            Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.1", mPort));
            return;
        }
        catch (const Poco::Exception&)
        {
            // Retries every 20 ms, and gives up after ten seconds or as soon as nginx has exited,
            // for example on a bad configuration.
            if (std::chrono::steady_clock::now() > deadline || !Poco::Process::isRunning(*mProcess))
            {
                Stop();
                throw std::runtime_error("nginx did not start: " + ReadAll(mDir / "error.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

void StaticWebServer::Stop()
{
    if (!mProcess)
        return;
    Poco::Process::kill(*mProcess);
    // Waiting reaps the process before the handle is dropped, so a later Start can launch nginx
    // again.
    mProcess->wait();
    mProcess.reset();
}

std::string StaticWebServer::Host() const
{
    return "127.0.0.1:" + std::to_string(mPort);
}

std::string StaticWebServer::Url(const std::string& path) const
{
    return "http://" + Host() + path;
}

std::vector<std::string> StaticWebServer::Requests() const
{
    std::vector<std::string> lines;
    std::istringstream log(ReadAll(mDir / "access.log"));
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

std::int64_t StaticWebServer::BytesSent(const std::string& suffix) const
{
    std::int64_t total = 0;
    for (const std::string& line : Requests())
    {
        std::istringstream fields(line);
        std::string method, uri;
        fields >> method >> uri;
        if (uri.size() < suffix.size() || uri.compare(uri.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // The count is taken after the last space: for GET /a.bin "bytes=0-99" 206 100 with suffix
        // ".bin", the total grows by 100.
        const std::size_t last = line.rfind(' ');
        total += std::stoll(line.substr(last + 1));
    }
    return total;
}

}  // namespace Toravex::Testing
