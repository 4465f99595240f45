#include "os/sha256.h"

#include "os/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#ifdef KESTRINE_SHA256_NETTLE
#include <nettle/sha2.h>
#else
#include <openssl/evp.h>
#endif
#include <unistd.h>

namespace kestrine {
namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

std::optional<std::string> sha256_file(const std::string& path, int& error) {
    const int fd = open_for_reading(path);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    return sha256_descriptor(fd, error);
}

namespace {

/// SHA-256 over a stream of chunks, from the system library chosen at build
/// time.
class Sha256 {
public:
#ifdef KESTRINE_SHA256_NETTLE
    Sha256() { sha256_init(&ctx_); }
    void update(const unsigned char* data, std::size_t size) { sha256_update(&ctx_, size, data); }
    std::string hex() {
        unsigned char digest[SHA256_DIGEST_SIZE];
        sha256_digest(&ctx_, sizeof digest, digest);
        return to_hex(digest, sizeof digest);
    }

private:
    sha256_ctx ctx_;
#else
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(const unsigned char* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return to_hex(digest, length);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
#endif
    static std::string to_hex(const unsigned char* digest, std::size_t size) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (std::size_t k = 0; k < size; ++k) {
            hex.push_back(kHex[digest[k] >> 4]);
            hex.push_back(kHex[digest[k] & 0xF]);
        }
        return hex;
    }
};

}  // namespace

std::optional<std::string> sha256_descriptor(int fd, int& error) { return sha256_descriptor(fd, std::nullopt, error); }

std::optional<std::string> sha256_descriptor(int fd, std::optional<std::uint64_t> size, int& error) {
    // Read-ahead is asked for only where it pays: a file a read or two
    // takes whole needs no advice.
    if (!size || *size > kChunk) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 sha;
    // One buffer per thread for its life: hashing the many small files of a
    // package must not map and fault in a fresh megabyte for each.
    thread_local const std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    std::uint64_t done = 0;
    // With the size known, the read that reaches it ends the file: no
    // further read is made to be told so.
    while (!size || done < *size) {
        const ssize_t n = ::read(fd, buf.get(), kChunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        const std::size_t take = size ? static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), *size - done))
                                      : static_cast<std::size_t>(n);
        sha.update(buf.get(), take);
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return sha.hex();
}

std::string sha256_text(std::string_view bytes) {
    Sha256 sha;
    sha.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return sha.hex();
}

}  // namespace kestrine
