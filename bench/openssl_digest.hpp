#pragma once
// OpenSSL's SHA-256 of a fixed buffer: the baseline the hashing benchmarks
// time their own code against in the same run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <utility>
#include <vector>

class OpenSslDigest {
public:
    explicit OpenSslDigest(std::vector<std::uint8_t> data) : m_data(std::move(data)) {}
    OpenSslDigest(const OpenSslDigest&) = delete;
    OpenSslDigest& operator=(const OpenSslDigest&) = delete;
    ~OpenSslDigest() {
        EVP_MD_CTX_free(m_ctx);
        EVP_MD_free(m_md);
    }
    // One digest of the whole buffer.
    void operator()() {
        unsigned char out[32];
        unsigned len = 0;
        EVP_DigestInit_ex(m_ctx, m_md, nullptr);
        EVP_DigestUpdate(m_ctx, m_data.data(), m_data.size());
        EVP_DigestFinal_ex(m_ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }

private:
    std::vector<std::uint8_t> m_data;
    EVP_MD* m_md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* m_ctx = EVP_MD_CTX_new();
};
