#pragma once
// A small HTTPS server on 127.0.0.1 for the updater's tests: it makes its own key and a
// certificate for "localhost" and 127.0.0.1 (written to a CA file the client trusts),
// serves fixed replies by path, counts the requests per path and keeps their headers.
// One connection at a time, one request per connection.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ravlo::test {

struct SiteReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The body goes out in pieces of this size with this pause before each piece after
    // the first (0: all at once).
    std::size_t piece = 0;
    std::chrono::milliseconds pause{0};
    // Sent as Content-Length instead of the body's size when not negative.
    long long declared_length = -1;
};

class HttpsSite {
public:
    HttpsSite();
    ~HttpsSite();
    HttpsSite(const HttpsSite&) = delete;
    HttpsSite& operator=(const HttpsSite&) = delete;

    int port() const { return port_; }
    // "https://<host>:<port><path>"; the certificate holds "localhost" and 127.0.0.1.
    std::string url(const std::string& path, const std::string& host = "localhost") const;
    const std::filesystem::path& ca_file() const { return ca_file_; }

    void set(const std::string& path, SiteReply reply);
    int hits(const std::string& path) const;
    // The header lines of the last request for that path ("" when none came).
    std::string last_headers(const std::string& path) const;

private:
    void serve();
    void handle(int fd);

    std::filesystem::path folder_;
    std::filesystem::path ca_file_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, SiteReply> replies_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> headers_;
    std::thread thread_;
};

}  // namespace ravlo::test
