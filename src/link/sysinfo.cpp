// System description sent once per accepted authentication.
#include <sys/utsname.h>

#include <cstring>

#include "link/link.h"
#include "link/skyvane.pb.h"

namespace {
// A uname field as NUL-terminated text, bounded by its array even if unterminated.
template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}
}  // namespace

int net_sendSysInformation() {
    struct utsname u;
    if (uname(&u) != 0) return 0;
    SysInformation info;
    info.set_sysname(field(u.sysname));
    info.set_nodename(field(u.nodename));
    info.set_release(field(u.release));
    info.set_version(field(u.version));
    info.set_machine(field(u.machine));
    return net_send_message(PKT_SYS_INFORMATION, info);
}
