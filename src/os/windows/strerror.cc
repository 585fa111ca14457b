// Texts for the error numbers that the C library has none for: the socket
// errors of its POSIX supplement and the layer's own (kiv_posix.h).
#include <cerrno>
#include <cstring>

#include "kiv_posix.h"

#undef strerror

char* kiv_win_strerror(int err) {
  const char* text = nullptr;
  switch (err) {
    case EADDRINUSE:
      text = "Address already in use";
      break;
    case EADDRNOTAVAIL:
      text = "Cannot assign requested address";
      break;
    case EAFNOSUPPORT:
      text = "Address family not supported by protocol";
      break;
    case EALREADY:
      text = "Operation already in progress";
      break;
    case EBADMSG:
      text = "Bad message";
      break;
    case ECANCELED:
      text = "Operation canceled";
      break;
    case ECONNABORTED:
      text = "Software caused connection abort";
      break;
    case ECONNREFUSED:
      text = "Connection refused";
      break;
    case ECONNRESET:
      text = "Connection reset by peer";
      break;
    case EDESTADDRREQ:
      text = "Destination address required";
      break;
    case EHOSTUNREACH:
      text = "No route to host";
      break;
    case EINPROGRESS:
      text = "Operation now in progress";
      break;
    case EISCONN:
      text = "Transport endpoint is already connected";
      break;
    case EMSGSIZE:
      text = "Message too long";
      break;
    case ENETDOWN:
      text = "Network is down";
      break;
    case ENETRESET:
      text = "Network dropped connection on reset";
      break;
    case ENETUNREACH:
      text = "Network is unreachable";
      break;
    case ENOBUFS:
      text = "No buffer space available";
      break;
    case ENOPROTOOPT:
      text = "Protocol not available";
      break;
    case ENOTCONN:
      text = "Transport endpoint is not connected";
      break;
    case ENOTSOCK:
      text = "Socket operation on non-socket";
      break;
    case EOPNOTSUPP:
      text = "Operation not supported";
      break;
    case EPROTONOSUPPORT:
      text = "Protocol not supported";
      break;
    case ETIMEDOUT:
      text = "Connection timed out";
      break;
    case EWOULDBLOCK:
      text = "Operation would block";
      break;
    case ENOTBLK:
      text = "Block device required";
      break;
    case EDQUOT:
      text = "Disk quota exceeded";
      break;
    case EREMOTEIO:
      text = "Remote I/O error";
      break;
    case ESTALE:
      text = "Stale file handle";
      break;
    case ESHUTDOWN:
      text = "Cannot send after transport endpoint shutdown";
      break;
    case EUCLEAN:
      text = "Structure needs cleaning";
      break;
    case ENOMEDIUM:
      text = "No medium found";
      break;
    case EHOSTDOWN:
      text = "Host is down";
      break;
    case ETOOMANYREFS:
      text = "Too many references";
      break;
    default:
      return strerror(err);
  }
  return const_cast<char*>(text);
}
