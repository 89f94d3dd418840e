#pragma once
// Pieces the configuration-store tests share: a umask held for one test and
// a file-system hook that fails every atomic write's sync, as a read-only or
// full /data does.

#include <brovand_common/fs.hpp>

#include <sys/stat.h>

#include <string_view>

namespace brovand_api::test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

class FailingSync final : public brovand_common::fs::FsHooks {
public:
    explicit FailingSync(int errnum) : m_errnum(errnum) {}
    int before_fsync(std::string_view /*path*/) override { return m_errnum; }

private:
    int m_errnum;
};

}  // namespace brovand_api::test
