// The unit tests' loopback HTTP server: one self-signed certificate for
// 127.0.0.1, made once per test run and written where [HTTP] ca can name it;
// a server-side connection that reads and writes with bounded waits; and a
// scripted HTTP/1.1 server on 127.0.0.1 over TLS (or plain) that answers
// each request as a handler or a table of replies says, byte for byte when
// asked, and records what it got. Every wait is bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tlstest {

// A listening TCP socket on 127.0.0.1 at a port the system chooses: the
// socket (-1 when it could not be made) and the port in port.
inline int listenOnLoopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

class TestCert {
public:
    static TestCert& get() {
        // Made once and kept for the whole run, as server threads of any test may use it.
        static TestCert* const cert = new TestCert;
        return *cert;
    }
    bool ok() const { return ctx_ != nullptr; }
    SSL_CTX* ctx() const { return ctx_; }
    // The certificate in PEM, a trust anchor for the client side.
    const std::string& caPath() const { return caPath_; }

private:
    TestCert() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        if (!key || !x) return;
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            if (ext) X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(x, key, EVP_sha256());

        char dir[] = "/tmp/vexlon-tls-XXXXXX";
        if (mkdtemp(dir)) {
            caPath_ = std::string(dir) + "/ca.pem";
            if (FILE* f = std::fopen(caPath_.c_str(), "w")) {
                PEM_write_X509(f, x);
                std::fclose(f);
            }
        }
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1) {
            ctx_ = ctx;
        } else {
            SSL_CTX_free(ctx);
        }
        X509_free(x);
        EVP_PKEY_free(key);
    }

    SSL_CTX* ctx_ = nullptr;
    std::string caPath_;
};

// One accepted connection, plain or TLS. Every call waits at most about
// `waitMs`; the owner bounds its loops in time.
class ServerConn {
public:
    ServerConn(int fd, bool tls) : fd_(fd) {
        timeval tv{0, 100 * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        timeval send{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
        if (!tls) return;
        ssl_ = SSL_new(TestCert::get().ctx());
        if (!ssl_) return;
        SSL_set_fd(ssl_, fd_);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            const int rc = SSL_accept(ssl_);
            if (rc == 1) {
                ready_ = true;
                return;
            }
            const int err = SSL_get_error(ssl_, rc);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        }
        ERR_clear_error();
    }
    ~ServerConn() {
        if (ssl_) {
            if (ready_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    ServerConn(const ServerConn&) = delete;
    ServerConn& operator=(const ServerConn&) = delete;

    // Ends the connection at the TCP level only, without TLS close_notify,
    // as a middlebox that cuts it does.
    void abandon() { ready_ = false; }

    // False when the TLS handshake failed.
    bool usable() const { return ssl_ == nullptr ? true : ready_; }
    // True when the client resumed an earlier TLS session.
    bool resumed() const { return ssl_ != nullptr && ready_ && SSL_session_reused(ssl_) == 1; }

    // >0 bytes read, 0 nothing yet, -1 the peer closed or the connection broke.
    long recvSome(char* buf, size_t cap, int waitMs) {
        if (ssl_ && SSL_pending(ssl_) > 0) return readNow(buf, cap);
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, waitMs);
        if (rc < 0) return -1;
        if (rc == 0) return 0;
        return readNow(buf, cap);
    }

    bool sendAll(const std::string& out) {
        size_t sent = 0;
        while (sent < out.size()) {
            long n;
            if (ssl_) {
                n = SSL_write(ssl_, out.data() + sent, static_cast<int>(out.size() - sent));
            } else {
                n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            }
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

private:
    long readNow(char* buf, size_t cap) {
        if (!ssl_) {
            const ssize_t n = ::recv(fd_, buf, cap, 0);
            if (n > 0) return n;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
            return -1;
        }
        const int n = SSL_read(ssl_, buf, static_cast<int>(cap));
        if (n > 0) return n;
        const int err = SSL_get_error(ssl_, n);
        ERR_clear_error();
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }

    int fd_;
    SSL* ssl_ = nullptr;
    bool ready_ = false;
};

}  // namespace tlstest

// The scripted server. Each connection has a thread of its own and serves
// requests until it closes, idles for 10 s or a reply ends it.
class LoopbackHttp {
public:
    enum class Scheme { Tls, Plain };

    // How the connection goes on once a reply is written.
    enum class End {
        Keep,            // open for the next request
        CloseNotify,     // TLS close_notify, then the TCP close
        TcpClose,        // the TCP close alone, as a middlebox that cuts it
        EndlessHeaders,  // header lines for ever (until the client goes or 60 s pass), then cut
    };

    struct Request {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
        int connection = 0;  // 1 for the first connection accepted, and so on
        bool reused = false;  // the connection served a request before this one
        std::string header(const std::string& name) const {
            for (const auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
            return {};
        }
        int headerIndex(const std::string& name) const {
            for (size_t i = 0; i < headers.size(); ++i)
                if (strcasecmp(headers[i].first.c_str(), name.c_str()) == 0) return static_cast<int>(i);
            return -1;
        }
    };

    struct Reply {
        int status = 200;
        std::string body;
        bool drop = false;    // close the connection without answering
        std::string headers;  // extra header lines, each ending in CRLF
        bool hang = false;    // read the request, never answer
        bool close = false;   // answer with "Connection: close" and close
        End end = End::Keep;
        // When not empty: written as it stands, in pieces of at most 4 KiB,
        // instead of the reply made of status, headers and body.
        std::string raw;
        bool hangUpOnReuse = false;  // on a connection that served before: close without answering
        bool stallOnReuse = false;   // on a connection that served before: read, never answer
        // Written after the reply once the connection has sat idle for
        // strayAfterMs (none when the next request comes first); then the
        // connection is closed when strayCloses.
        std::string stray;
        int strayAfterMs = 0;
        bool strayCloses = false;
    };
    using Handler = std::function<Reply(const Request&)>;

    struct Options {
        Scheme scheme = Scheme::Tls;
        bool closeEach = false;  // every reply says "Connection: close" and closes
        std::string contentType = "text/xml";
    };

    // Answers from the reply table (reply()); a target not in it gets 200
    // with an empty body.
    explicit LoopbackHttp(Scheme scheme = Scheme::Tls) : LoopbackHttp(Handler(), Options{scheme}) {}
    // Answers each request as handler says (called on the connection's thread).
    explicit LoopbackHttp(Handler handler) : LoopbackHttp(std::move(handler), Options{}) {}
    LoopbackHttp(Handler handler, Options options)
        : handler_(std::move(handler)), options_(std::move(options)), tls_(options_.scheme == Scheme::Tls) {
        listener_ = tlstest::listenOnLoopback(32, port_);
        ok_ = listener_ >= 0 && (!tls_ || tlstest::TestCert::get().ok());
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
        ::close(listener_);
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
    void reply(const std::string& target, Reply r) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[target] = std::move(r);
    }
    // The requests answered (or dropped, or left hanging) so far, in arrival order.
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<Request> requestsTo(const std::string& prefix) const {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }
    // Connections accepted so far, and those of them that resumed a TLS session.
    int connections() const { return accepted_.load(); }
    int resumed() const { return resumed_.load(); }
    // Bytes of replies written so far.
    size_t bytesWritten() const { return written_.load(); }

private:
    static constexpr auto kLife = std::chrono::seconds(120);
    static constexpr auto kIdle = std::chrono::seconds(10);
    static constexpr size_t kRequestMax = 1u << 20;

    void run() {
        const auto end = std::chrono::steady_clock::now() + kLife;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int number = ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, fd, number] {
                tlstest::ServerConn conn(fd, tls_);
                if (conn.resumed()) ++resumed_;
                if (conn.usable()) serve(conn, number);
            });
        }
    }

    // Reads until `done` says the bytes in `in` are enough: false when the
    // connection closed, idled past kIdle, grew past kRequestMax or the server stops.
    template <class Done>
    bool readUntil(tlstest::ServerConn& conn, std::string& in, Done done) {
        char chunk[4096];
        const auto deadline = std::chrono::steady_clock::now() + kIdle;
        while (!done()) {
            if (stop_ || std::chrono::steady_clock::now() >= deadline || in.size() > kRequestMax) return false;
            const long n = conn.recvSome(chunk, sizeof chunk, 50);
            if (n < 0) return false;
            in.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    // The head of a request (up to the blank line, which is taken out of in).
    static Request parseHead(const std::string& head) {
        Request req;
        const size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
            const size_t next = head.find("\r\n", pos + 2);
            const std::string line =
                head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                req.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = next;
        }
        return req;
    }

    bool send(tlstest::ServerConn& conn, const std::string& bytes) {
        if (!conn.sendAll(bytes)) return false;
        written_ += bytes.size();
        return true;
    }

    // Holds the connection until the client goes or the server stops.
    void holdOpen(tlstest::ServerConn& conn) {
        char chunk[4096];
        const auto end = std::chrono::steady_clock::now() + kLife;
        while (!stop_ && std::chrono::steady_clock::now() < end)
            if (conn.recvSome(chunk, sizeof chunk, 50) < 0) return;
    }

    Reply answerFor(const Request& req) {
        if (handler_) return handler_(req);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = replies_.find(req.target);
        return it == replies_.end() ? Reply{} : it->second;
    }

    void serve(tlstest::ServerConn& conn, int number) {
        std::string in;
        char chunk[4096];
        bool reused = false;
        while (!stop_) {
            if (!readUntil(conn, in, [&] { return in.find("\r\n\r\n") != std::string::npos; })) return;
            const size_t headEnd = in.find("\r\n\r\n");
            Request req = parseHead(in.substr(0, headEnd));
            in.erase(0, headEnd + 4);
            const std::string length = req.header("Content-Length");
            const size_t want = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
            if (strcasecmp(req.header("Expect").c_str(), "100-continue") == 0 &&
                !conn.sendAll("HTTP/1.1 100 Continue\r\n\r\n"))
                return;
            if (!readUntil(conn, in, [&] { return in.size() >= want; })) return;
            req.body = in.substr(0, want);
            in.erase(0, want);
            req.connection = number;
            req.reused = reused;

            const Reply r = answerFor(req);
            if (r.hangUpOnReuse && reused) return;  // not recorded: it never got an answer
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req);
            }
            if (r.drop) return;
            if (r.hang || (r.stallOnReuse && reused)) return holdOpen(conn);

            const bool close = r.close || options_.closeEach;
            if (!r.raw.empty()) {
                for (size_t at = 0; at < r.raw.size(); at += 4096)
                    if (!send(conn, r.raw.substr(at, 4096))) return;
            } else if (!send(conn, "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\nContent-Type: " +
                                       options_.contentType + "\r\nContent-Length: " +
                                       std::to_string(r.body.size()) + "\r\n" + r.headers +
                                       (close ? "Connection: close\r\n" : "") + "\r\n" + r.body)) {
                return;
            }
            if (close || r.end == End::CloseNotify) return;
            if (r.end == End::TcpClose) {
                // Give the bytes time to leave before the cut.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                conn.abandon();
                return;
            }
            if (r.end == End::EndlessHeaders) {
                std::string lines;
                for (int i = 0; i < 512; ++i) lines += "x-more: " + std::string(24, 'y') + "\r\n";
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!stop_ && std::chrono::steady_clock::now() < end && send(conn, lines)) {
                }
                conn.abandon();
                return;
            }
            if (!r.stray.empty()) {
                const long n = conn.recvSome(chunk, sizeof chunk, r.strayAfterMs);
                if (n < 0) return;
                if (n > 0) {
                    in.append(chunk, static_cast<size_t>(n));
                } else if (!conn.sendAll(r.stray) || r.strayCloses) {
                    return;
                }
            }
            reused = true;
        }
    }

    Handler handler_;
    Options options_;
    bool tls_;
    int listener_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> resumed_{0};
    std::atomic<size_t> written_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::map<std::string, Reply> replies_;
    std::vector<Request> requests_;
};
