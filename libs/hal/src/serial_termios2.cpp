// termios2 (arbitrary rates through BOTHER). <asm/termbits.h> redefines
// struct termios, so this translation unit stays apart from <termios.h>.

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include <brovand_hal/serial.hpp>

namespace brovand_hal::serial::termios2 {
namespace {

int get(int fd, struct termios2& t) {
    t = {};
    return ::ioctl(fd, TCGETS2, &t) == 0 ? 0 : errno;
}

}  // namespace

bool unsupported(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS; }

int get_state(int fd, State& out) {
    struct termios2 t;
    if (const int err = get(fd, t)) return unsupported(err) ? standard_termios::get_state(fd, out) : err;
    out.bother = (t.c_cflag & CBAUD) == BOTHER;
    out.ospeed = t.c_ospeed;
    return 0;
}

int set_bother(int fd, std::uint32_t baud) {
    struct termios2 t;
    if (const int err = get(fd, t)) {
        if (!unsupported(err)) return err;
        // Without termios2 only a standard rate can be set; any other keeps
        // the termios2 answer, which names what the kernel lacks.
        return is_standard_rate(baud) ? standard_termios::set_raw(fd, baud) : err;
    }
    // The same raw line as cfmakeraw gives on the termios path.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= BOTHER | CS8 | CREAD | CLOCAL;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    return ::ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

int set_read_timing(int fd, std::uint8_t vmin, std::uint8_t vtime, int& get_errno) {
    struct termios2 t;
    get_errno = get(fd, t);
    if (unsupported(get_errno)) return standard_termios::set_read_timing(fd, vmin, vtime, get_errno);
    if (get_errno != 0) return -1;
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = vtime;
    return ::ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

}  // namespace brovand_hal::serial::termios2
