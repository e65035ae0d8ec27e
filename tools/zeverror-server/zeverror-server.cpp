// zeverror-server - a local error-collection server for development and
// tests: accepts ZevError's report streams over TCP and stores each report
// that ends with an orderly close as one file.
//
// One thread serves every connection through poll. A report is streamed
// into a hidden temporary file in the output folder and, on the client's
// orderly close, synced and linked under its final name, so a reader of the
// folder only ever sees whole reports, each readable by its owner only. A
// report that grows past the size cap, stays idle too long or ends with a
// reset is dropped and logged. SIGINT and SIGTERM stop the server cleanly:
// partial reports are dropped, stored ones stay.
//
// Under pressure the server refuses rather than starves: it holds at most a
// set number of connections (fewer when the descriptor limit cannot serve
// that many, two descriptors each), and a connection past the limit is
// accepted and reset at once. A spare descriptor kept in reserve lets it do
// that even when descriptors run out, so it never spins on a full table and
// never drops a report it has taken for want of one.
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 8086;
  std::string output = "received";
  uint64_t maxSize = 64ull << 20;
  int idleSeconds = 30;
  uint64_t maxConnections = 64;
};

struct Connection {
  int socket = -1;
  int file = -1;
  std::string tempPath;
  std::string peer;
  uint64_t bytes = 0;
  int64_t lastActivityMs = 0;
};

constexpr size_t kReadChunk = 256 * 1024;

volatile sig_atomic_t g_stopRequested;
int g_wakePipe[2] = {-1, -1};

void OnStopSignal(int) {
  g_stopRequested = 1;
  int saved = errno;
  if (g_wakePipe[1] >= 0) {
    ssize_t ignored = write(g_wakePipe[1], "x", 1);
    (void)ignored;
  }
  errno = saved;
}

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Usage(FILE *to) {
  fprintf(to,
          "usage: zeverror-server [--address A] [--port P] [--output DIR] [--max-size BYTES] [--idle-timeout S]\n"
          "                       [--max-connections N]\n"
          "  --address A        address to listen on (default 127.0.0.1)\n"
          "  --port P           TCP port (default 8086; 0 picks a free one)\n"
          "  --output DIR       folder for the received reports (default ./received)\n"
          "  --max-size BYTES   largest report kept (default 67108864)\n"
          "  --idle-timeout S   seconds a connection may stay silent (default 30)\n"
          "  --max-connections N  connections served at once, 1 to 100000 (default 64); more are refused\n");
}

bool ParseNumber(const char *text, uint64_t limit, uint64_t *value) {
  if (!text || !*text) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long parsed = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || parsed > limit) return false;
  *value = parsed;
  return true;
}

bool ParseOptions(int argc, char **argv, ServerOptions *options) {
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      Usage(stdout);
      exit(0);
    }
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t number = 0;
    if (name == "--address" && value) options->address = value;
    else if (name == "--output" && value) options->output = value;
    else if (name == "--port" && ParseNumber(value, 65535, &number)) options->port = static_cast<int>(number);
    else if (name == "--max-size" && ParseNumber(value, UINT64_MAX, &number) && number > 0) options->maxSize = number;
    else if (name == "--idle-timeout" && ParseNumber(value, 86400, &number) && number > 0)
      options->idleSeconds = static_cast<int>(number);
    else if (name == "--max-connections" && ParseNumber(value, 100000, &number) && number > 0)
      options->maxConnections = number;
    else {
      fprintf(stderr, "zeverror-server: bad option %s%s%s\n", argv[i], value ? " " : "", value ? value : "");
      return false;
    }
  }
  return true;
}

int OpenListener(const ServerOptions &options, int *boundPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
    fprintf(stderr, "zeverror-server: %s is not an IPv4 address\n", options.address.c_str());
    return -1;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
    fprintf(stderr, "zeverror-server: cannot listen on %s:%d: %s\n", options.address.c_str(), options.port,
            strerror(errno));
    close(listener);
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  *boundPort = ntohs(address.sin_port);
  return listener;
}

// The connections the descriptor limit can serve, two descriptors each (the
// socket and the report's file), counted once everything else is open: the
// descriptors the server was started with, its own, and one kept free for
// syncing the folder while a report is stored.
uint64_t ConnectionsTheLimitAllows() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  uint64_t slots = static_cast<uint64_t>(limit.rlim_cur);
  uint64_t used = 0;
  if (DIR *folder = opendir("/proc/self/fd")) {
    while (dirent *entry = readdir(folder))
      if (entry->d_name[0] != '.' && strtoull(entry->d_name, nullptr, 10) < slots) ++used;
    closedir(folder);
    --used;  // the folder's own descriptor
  } else {
    used = 8;
  }
  uint64_t free = slots > used + 1 ? slots - used - 1 : 0;
  return free >= 4 ? free / 2 : 1;
}

// Closes a socket with a reset: the client learns at once that it was not
// served.
void Refuse(int socket) {
  linger abort = {1, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(socket);
}

std::string PeerName(const sockaddr_in &peer) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

class Server {
 public:
  // The limit is what the options ask, or less when the descriptors left
  // once the spare is open cannot serve that many.
  explicit Server(const ServerOptions &options)
      : options_(options), spare_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    uint64_t allowed = ConnectionsTheLimitAllows();
    maxConnections_ = options.maxConnections < allowed ? options.maxConnections : allowed;
  }
  uint64_t maxConnections() const { return maxConnections_; }
  ~Server() {
    if (spare_ >= 0) close(spare_);
  }

  int Run(int listener);

 private:
  void Accept(int listener);
  void RefuseOneWithoutDescriptors(int listener);
  void Serve(size_t index);
  void Finish(size_t index);
  void Drop(size_t index, const char *why);
  void Remove(size_t index);
  void DropIdle();
  std::string FinalName();

  const ServerOptions &options_;
  int spare_ = -1;
  uint64_t maxConnections_ = 0;
  std::vector<Connection> connections_;
  uint64_t tempCounter_ = 0;
  uint64_t reportCounter_ = 0;
  std::vector<char> buffer_ = std::vector<char>(kReadChunk);
};

// Out of descriptors with a client waiting: the spare makes room to take
// the client and reset it, so it is told at once and the listener does not
// stay ready for ever.
void Server::RefuseOneWithoutDescriptors(int listener) {
  if (spare_ < 0) return;
  close(spare_);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int client = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
  if (client >= 0) {
    Refuse(client);
    printf("refused a connection from %s: out of descriptors\n", PeerName(peer).c_str());
  }
  spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Server::Accept(int listener) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int client = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE) RefuseOneWithoutDescriptors(listener);
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        fprintf(stderr, "zeverror-server: accept: %s\n", strerror(errno));
      return;
    }
    Connection connection;
    connection.socket = client;
    connection.peer = PeerName(peer);
    if (connections_.size() >= maxConnections_) {
      Refuse(client);
      printf("refused a connection from %s: %zu connections open\n", connection.peer.c_str(), connections_.size());
      continue;
    }
    connection.tempPath =
        options_.output + "/.incoming-" + std::to_string(getpid()) + "-" + std::to_string(++tempCounter_) + ".part";
    connection.file = open(connection.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (connection.file < 0) {
      printf("refused a connection from %s: cannot create %s: %s\n", connection.peer.c_str(),
             connection.tempPath.c_str(), strerror(errno));
      Refuse(client);
      continue;
    }
    fchmod(connection.file, 0600);  // whatever the umask: reports are the owner's alone
    connection.lastActivityMs = NowMs();
    connections_.push_back(connection);
  }
}

bool WriteAll(int file, const char *data, size_t length) {
  while (length > 0) {
    ssize_t written = write(file, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

void Server::Serve(size_t index) {
  Connection &connection = connections_[index];
  for (;;) {
    ssize_t got = recv(connection.socket, buffer_.data(), buffer_.size(), 0);
    if (got > 0) {
      connection.lastActivityMs = NowMs();
      if (connection.bytes + static_cast<uint64_t>(got) > options_.maxSize) {
        std::string why = "larger than " + std::to_string(options_.maxSize) + " bytes";
        Drop(index, why.c_str());
        return;
      }
      if (!WriteAll(connection.file, buffer_.data(), static_cast<size_t>(got))) {
        std::string why = std::string("cannot write: ") + strerror(errno);
        Drop(index, why.c_str());
        return;
      }
      connection.bytes += static_cast<uint64_t>(got);
      continue;
    }
    if (got == 0) {
      Finish(index);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    std::string why = std::string(strerror(errno)) + " after " + std::to_string(connection.bytes) + " bytes";
    Drop(index, why.c_str());
    return;
  }
}

// report-<UTC date and time>-<number>.txt; the number grows until the name
// is free, and link never replaces an existing file.
std::string Server::FinalName() {
  time_t now = time(nullptr);
  tm utc;
  gmtime_r(&now, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  char name[64];
  snprintf(name, sizeof name, "report-%s-%04" PRIu64 ".txt", stamp, ++reportCounter_);
  return options_.output + "/" + name;
}

void Server::Finish(size_t index) {
  Connection &connection = connections_[index];
  if (connection.bytes == 0) {
    unlink(connection.tempPath.c_str());
    printf("ignored an empty connection from %s\n", connection.peer.c_str());
    Remove(index);
    return;
  }
  if (fsync(connection.file) != 0) {
    std::string why = std::string("cannot sync: ") + strerror(errno);
    Drop(index, why.c_str());
    return;
  }
  close(connection.file);
  connection.file = -1;
  std::string finalPath;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    finalPath = FinalName();
    if (link(connection.tempPath.c_str(), finalPath.c_str()) == 0) break;
    if (errno != EEXIST) {
      std::string why = std::string("cannot store: ") + strerror(errno);
      Drop(index, why.c_str());
      return;
    }
    finalPath.clear();
  }
  unlink(connection.tempPath.c_str());
  if (finalPath.empty()) {
    printf("dropped report from %s: no free file name\n", connection.peer.c_str());
  } else {
    int folder = open(options_.output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      fsync(folder);
      close(folder);
    }
    printf("stored %s (%" PRIu64 " bytes) from %s\n", finalPath.c_str(), connection.bytes, connection.peer.c_str());
  }
  Remove(index);
}

void Server::Drop(size_t index, const char *why) {
  Connection &connection = connections_[index];
  // The partial file is gone before the line says so.
  unlink(connection.tempPath.c_str());
  printf("dropped report from %s: %s\n", connection.peer.c_str(), why);
  Remove(index);
}

void Server::Remove(size_t index) {
  Connection &connection = connections_[index];
  if (connection.file >= 0) close(connection.file);
  close(connection.socket);
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Server::DropIdle() {
  int64_t now = NowMs();
  int64_t limit = static_cast<int64_t>(options_.idleSeconds) * 1000;
  for (size_t i = connections_.size(); i-- > 0;) {
    if (now - connections_[i].lastActivityMs < limit) continue;
    std::string why = "idle for " + std::to_string(options_.idleSeconds) + " s after " +
                      std::to_string(connections_[i].bytes) + " bytes";
    Drop(i, why.c_str());
  }
}

int Server::Run(int listener) {
  std::vector<pollfd> fds;
  while (!g_stopRequested) {
    fds.clear();
    fds.push_back(pollfd{g_wakePipe[0], POLLIN, 0});
    fds.push_back(pollfd{listener, POLLIN, 0});
    for (const Connection &connection : connections_) fds.push_back(pollfd{connection.socket, POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), connections_.empty() ? -1 : 250);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "zeverror-server: poll: %s\n", strerror(errno));
      return 1;
    }
    if (g_stopRequested) break;
    // Serve from the back so that removing a connection keeps the indices
    // of those still to be served.
    for (size_t i = fds.size(); i-- > 2;)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Serve(i - 2);
    if (fds[1].revents & POLLIN) Accept(listener);
    DropIdle();
  }
  while (!connections_.empty()) Drop(connections_.size() - 1, "the server is stopping");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ServerOptions options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  if (mkdir(options.output.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "zeverror-server: cannot create %s: %s\n", options.output.c_str(), strerror(errno));
    return 1;
  }
  if (pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction stop{};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int port = 0;
  int listener = OpenListener(options, &port);
  if (listener < 0) return 1;
  Server server(options);
  printf("listening on %s:%d, storing reports in %s, at most %" PRIu64 " connections at once%s\n",
         options.address.c_str(), port, options.output.c_str(), server.maxConnections(),
         server.maxConnections() < options.maxConnections ? " (the descriptor limit allows no more)" : "");
  int result = server.Run(listener);
  close(listener);
  printf("stopped\n");
  return result;
}
