// strerror with texts for the error numbers that the C library has none
// for: the socket errors of its POSIX supplement and the layer's own
// (kiv_posix.h). Every call of strerror reaches it (the linker's --wrap, see
// CMakeLists.txt).
#include <cerrno>

#include "kiv_posix.h"

namespace {

struct errno_text {
  int err;
  const char* text;
};

constexpr errno_text kTexts[] = {
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EALREADY, "Operation already in progress"},
    {EBADMSG, "Bad message"},
    {ECANCELED, "Operation canceled"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EDESTADDRREQ, "Destination address required"},
    {EHOSTUNREACH, "No route to host"},
    {EINPROGRESS, "Operation now in progress"},
    {EISCONN, "Transport endpoint is already connected"},
    {EMSGSIZE, "Message too long"},
    {ENETDOWN, "Network is down"},
    {ENETRESET, "Network dropped connection on reset"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOBUFS, "No buffer space available"},
    {ENOPROTOOPT, "Protocol not available"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EOPNOTSUPP, "Operation not supported"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {ETIMEDOUT, "Connection timed out"},
    {EWOULDBLOCK, "Operation would block"},
    {ENOTBLK, "Block device required"},
    {EDQUOT, "Disk quota exceeded"},
    {EREMOTEIO, "Remote I/O error"},
    {ESTALE, "Stale file handle"},
    {ESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {EUCLEAN, "Structure needs cleaning"},
    {ENOMEDIUM, "No medium found"},
    {EHOSTDOWN, "Host is down"},
    {ETOOMANYREFS, "Too many references"},
};

}  // namespace

extern "C" char* __real_strerror(int err);

extern "C" char* __wrap_strerror(int err) {
  for (const errno_text& t : kTexts)
    if (t.err == err) return const_cast<char*>(t.text);
  return __real_strerror(err);
}
