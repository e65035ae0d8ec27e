// KPlatErrno.cpp - the Windows code the layer reports for a C library errno
// value. Both backends use it: the Linux one for every failed system call,
// the Windows one where a C runtime call fails.
#include "KPlatBase.h"

#include <cerrno>

uint32_t KPlatErrnoToWin(int err) {
  switch (err) {
  case 0: return KPLAT_ERROR_SUCCESS;
  case ENOENT: return KPLAT_ERROR_FILE_NOT_FOUND;
  case ENOTDIR: return KPLAT_ERROR_PATH_NOT_FOUND;
  case EMFILE: case ENFILE: return KPLAT_ERROR_TOO_MANY_OPEN_FILES;
  case EACCES: case EPERM: return KPLAT_ERROR_ACCESS_DENIED;
  case EBADF: return KPLAT_ERROR_INVALID_HANDLE;
  case ENOMEM: return KPLAT_ERROR_NOT_ENOUGH_MEMORY;
  case EROFS: return KPLAT_ERROR_WRITE_PROTECT;
  case ETXTBSY: return KPLAT_ERROR_SHARING_VIOLATION;
  case EAGAIN: return KPLAT_ERROR_LOCK_VIOLATION;
  case EEXIST: return KPLAT_ERROR_ALREADY_EXISTS;
  case EINVAL: return KPLAT_ERROR_INVALID_PARAMETER;
  case EPIPE: return KPLAT_ERROR_BROKEN_PIPE;
  case ENOSPC: return KPLAT_ERROR_DISK_FULL;
  case ENOSYS: return KPLAT_ERROR_CALL_NOT_IMPLEMENTED;
  case ENAMETOOLONG: return KPLAT_ERROR_FILENAME_EXCED_RANGE;
  case ENOTEMPTY: return KPLAT_ERROR_DIR_NOT_EMPTY;
  case EBUSY: return KPLAT_ERROR_BUSY;
  case EISDIR: return KPLAT_ERROR_DIRECTORY;
  case ETIMEDOUT: return KPLAT_ERROR_TIMEOUT;
  case EFAULT: return KPLAT_ERROR_NOACCESS;
  case EOVERFLOW: return KPLAT_ERROR_ARITHMETIC_OVERFLOW;
  case ENOTSUP: return KPLAT_ERROR_NOT_SUPPORTED;
  case ECONNREFUSED: return KPLAT_ERROR_CONNECTION_REFUSED;
  case EIO: return KPLAT_ERROR_NOT_READY;
  default: return KPLAT_ERROR_INVALID_FUNCTION;
  }
}
