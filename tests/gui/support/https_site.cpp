/*
 * Serves canned replies over real TLS on loopback, for tests of code that downloads over HTTPS.
 * The constructor makes a self-signed certificate, writes it to ca_file_ for clients to trust, and
 * starts one thread that handles connections one after another. Tests fill replies_ through set()
 * and read back counts and headers from their own thread, so these three maps are guarded by
 * mutex_. stopping_ ends the thread, which must be joined before the socket and the TLS context
 * go.
 */
#include "gui/support/https_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ravlo::test {
namespace fs = std::filesystem;

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("HttpsSite: ") + what);
}

// Subject and issuer are both this certificate, as it signs itself; the "hash" identifier is
// computed from its public key, so that key must be set beforehand. X509_add_ext stores a copy,
// which is why ext is freed here.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string reason_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Carries on after a partial write; an error, a closed connection or a send timeout gives false.
bool write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        const int n = SSL_write(ssl, data, static_cast<int>(size));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

HttpsSite::HttpsSite() {
    // OpenSSL writes with write(2): a client that hangs up early must not end the tests.
    std::signal(SIGPIPE, SIG_IGN);
    // Process id plus object address keep parallel test processes, and several sites alive in one
    // process, out of each other's folders.
    folder_ = fs::temp_directory_path() / ("ravlo-https-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(folder_);
    ca_file_ = folder_ / "ca.pem";

    EVP_PKEY* key = EVP_EC_gen("P-256");
    require(key != nullptr, "key");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions
    // below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
    // Valid from an hour ago until a day from now, so a certificate made this second is not
    // refused as not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    // Clients that check the host name accept these two, so a url() with another host fails
    // verification.
    add_extension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert, NID_subject_key_identifier, "hash");
    // The signature covers the fields and extensions, so nothing in the certificate may change
    // after this.
    require(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

    FILE* out = std::fopen(ca_file_.c_str(), "w");
    require(out != nullptr, "ca file");
    PEM_write_X509(out, cert);
    std::fclose(out);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    require(ctx != nullptr, "context");
    require(SSL_CTX_use_certificate(ctx, cert) == 1, "certificate");
    require(SSL_CTX_use_PrivateKey(ctx, key) == 1, "private key");
    // The context holds its own references to both, so these can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
    context_ = ctx;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listener_ >= 0, "socket");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the zeroed address, so the system picks one and getsockname reports
    // it for url().
    require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "bind");
    require(::listen(listener_, 16) == 0, "listen");
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses context_ and listener_ at once.
    thread_ = std::thread([this] { serve(); });
}

HttpsSite::~HttpsSite() {
    // The thread sees the flag within about 50 ms when idle, the poll timeout in serve(). During a
    // reply it can take longer, up to the socket timeouts.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string HttpsSite::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

void HttpsSite::set(const std::string& path, SiteReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

// Counts requests to unknown paths as well. Ask without a query string, since handle() cuts it off
// before counting.
int HttpsSite::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

std::string HttpsSite::last_headers(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = headers_.find(path);
    return it == headers_.end() ? std::string() : it->second;
}

void HttpsSite::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without these limits a client that connects and then stays silent would hold up the
        // single thread, and with it the destructor's join.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        handle(fd);
        ::close(fd);
    }
}

void HttpsSite::handle(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    if (ssl == nullptr) return;
    std::unique_ptr<SSL, decltype(&SSL_free)> guard(ssl, SSL_free);
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate ends here and is not counted as a hit. The error queue
    // belongs to the thread, so leftovers could confuse later connections.
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        return;
    }
    std::string head;
    char buffer[4096];
    // Reads up to the blank line or about 64 KB; a request body is not interpreted.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    // If no first space was found, first + 1 wraps to 0, which is harmless because both results
    // are checked next.
    const std::size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    std::string path = line.substr(first + 1, second - first - 1);
    if (const std::size_t query = path.find('?'); query != std::string::npos) path.resize(query);

    SiteReply reply;
    {
        std::lock_guard lock(mutex_);
        ++hits_[path];
        headers_[path] = head.substr(line_end + 2, head.find("\r\n\r\n") - line_end - 2);
        const auto it = replies_.find(path);
        if (it == replies_.end()) {
            reply.status = 404;
            reply.body = "not found";
        } else {
            // Copied under the lock, so set() may replace the reply while this one is still being
            // sent, pauses included.
            reply = it->second;
        }
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_text(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // A declared length may differ from the body on purpose: 100 declared for a 10-byte body looks
    // to the client like a download cut short.
    const long long length = reply.declared_length >= 0 ? reply.declared_length
                                                         : static_cast<long long>(reply.body.size());
    out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (!write_all(ssl, out.data(), out.size())) return;
    // A piece of 0 sends the body in one go. A 10-byte body with piece 4 goes out as 4, 4 and 2
    // bytes, with the pause before the second and third. An empty body skips the loop, so a step
    // of 0 cannot make it spin.
    const std::size_t piece = reply.piece == 0 ? reply.body.size() : reply.piece;
    for (std::size_t at = 0; at < reply.body.size(); at += piece) {
        if (at > 0 && reply.pause.count() > 0) {
            // Sleeps in small steps so that the destructor is not held up long.
            const auto until = std::chrono::steady_clock::now() + reply.pause;
            while (!stopping_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stopping_) return;
        }
        if (!write_all(ssl, reply.body.data() + at, std::min(piece, reply.body.size() - at))) return;
    }
    // Sends the TLS close notice without waiting for the client's own.
    SSL_shutdown(ssl);
}

}  // namespace ravlo::test
