#include "file_tail.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brovand_api::routes {

std::optional<FileTail> read_file_tail(const brovand_common::fs::Root& root, std::string_view path,
                                       std::size_t window) {
    const std::string real = root.resolve(path).string();
    brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, window));
    FileTail tail;
    tail.size = size;
    tail.bytes.resize(take);
    std::size_t got = 0;
    auto offset = static_cast<off_t>(size - take);
    while (got < take) {
        const ssize_t n = ::pread(fd.get(), tail.bytes.data() + got, take - got, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // the file shrank while it was read
        got += static_cast<std::size_t>(n);
        offset += n;
    }
    tail.bytes.resize(got);
    return tail;
}

}  // namespace brovand_api::routes
