// TLS for the loopback test servers: one self-signed certificate for
// 127.0.0.1, made once per test run and written where [HTTP] ca can name it,
// and a server-side connection that reads and writes with bounded waits.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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
