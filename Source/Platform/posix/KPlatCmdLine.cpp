// KPlatCmdLine.cpp - Linux backend of the command-line services: the command
// line rebuilt from /proc/self/cmdline, and response files read with open and
// read.
#include "KPlatCmdLine.h"

#include "KPlatBase.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The characters the parser splits a command line at.
constexpr char kPlatCmdSeparators[] = " ,;\"\t\n\r\x1A";

bool NeedsQuotes(const std::string &text) {
  return text.empty() || text.find_first_of(kPlatCmdSeparators) != std::string::npos;
}

// The text in double quotes, without double quotes of its own: the parser's
// tokenizer has no way to take one into a token.
std::string Quoted(const std::string &text) {
  std::string result = "\"";
  for (char c : text)
    if (c != '"')
      result += c;
  return result + '"';
}

// One argument as it is typed on Windows. A switch with a value keeps its
// name and "=" or ":" outside the quotes ("-name=\"two words\""): the parser
// then takes the name, and the quoted token after it as the value.
std::string TypedArgument(const std::string &argument) {
  if (!NeedsQuotes(argument))
    return argument;
  if (argument[0] == '-' || argument[0] == '/') {
    size_t mark = argument.find_first_of("=:");
    if (mark != std::string::npos && mark > 1) {
      std::string name = argument.substr(0, mark + 1);
      if (!NeedsQuotes(name))
        return name + Quoted(argument.substr(mark + 1));
    }
  }
  return Quoted(argument);
}

std::string ReadProcCmdLine() {
  std::string raw;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return raw;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    raw.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return raw;
}

// Each argument in /proc/self/cmdline ends with a NUL.
std::string JoinArguments(const std::string &raw) {
  std::string line;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos)
      end = raw.size();
    std::string argument = raw.substr(start, end - start);
    if (!line.empty())
      line += ' ';
    line += TypedArgument(argument);
    start = end + 1;
  }
  return line;
}

}  // namespace

const char *KPlatGetCommandLine() {
  static const std::string line = JoinArguments(ReadProcCmdLine());
  return line.c_str();
}

KPLAT_CMD_FILE KPlatCmdFileOpen(const char *path, uint64_t *size) {
  // Without O_NONBLOCK the open of a named pipe would wait for a writer
  // before the type check below could refuse it; plain files ignore the flag.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    KPlatSetLastErrorFromErrno();
    return KPLAT_CMD_NO_FILE;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    KPlatSetLastErrorFromErrno();
    close(fd);
    return KPLAT_CMD_NO_FILE;
  }
  // CreateFile refuses a folder without backup semantics; devices and pipes
  // have no size to read up to.
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    KPlatSetLastError(KPLAT_ERROR_ACCESS_DENIED);
    return KPLAT_CMD_NO_FILE;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *size = static_cast<uint64_t>(info.st_size);
  return fd;
}

int KPlatCmdFileRead(KPLAT_CMD_FILE file, void *buffer, size_t bytes, size_t *read) {
  size_t done = 0;
  while (done < bytes) {
    ssize_t got = ::read(static_cast<int>(file), static_cast<char *>(buffer) + done, bytes - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      KPlatSetLastErrorFromErrno();
      *read = done;
      return 0;
    }
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  *read = done;
  return 1;
}

int KPlatCmdFileIdentity(KPLAT_CMD_FILE file, uint64_t *volume, uint64_t *index) {
  struct stat info;
  if (fstat(static_cast<int>(file), &info) != 0) {
    KPlatSetLastErrorFromErrno();
    return 0;
  }
  *volume = static_cast<uint64_t>(info.st_dev);
  *index = static_cast<uint64_t>(info.st_ino);
  return 1;
}

void KPlatCmdFileClose(KPLAT_CMD_FILE file) {
  if (file != KPLAT_CMD_NO_FILE)
    close(static_cast<int>(file));
}
