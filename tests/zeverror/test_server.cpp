// The local error-collection server, run as the real program: concurrent
// reports stored whole, one file each and readable by their owner only;
// oversized, idle and reset reports dropped and logged; connections past the
// limit, or past what the descriptors allow, refused at once; a clean stop
// on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kServerPath[] = KILN_TEST_BINARY_DIR "/tools/zeverror-server/zeverror-server";

std::vector<std::string> FolderEntries(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent *entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server as a child process whose output the test reads line by line.
class ServerProcess {
 public:
  // fileLimit: the descriptor limit the server runs under (0: as inherited).
  explicit ServerProcess(const std::vector<std::string> &extra, rlim_t fileLimit = 0) {
    char pattern[] = "/tmp/zeverror-server-XXXXXX";
    folder_ = mkdtemp(pattern);
    output_ = folder_ + "/reports";
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      umask(0);  // the reports' mode must not depend on it
      if (fileLimit) {
        rlimit limit = {fileLimit, fileLimit};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<std::string> args = {kServerPath, "--port", "0", "--output", output_};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char *> argv;
      for (std::string &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(kServerPath, argv.data());
      _exit(127);
    }
    close(out[1]);
    output_fd_ = out[0];
    first_ = NextLine();
    size_t colon = first_.find("127.0.0.1:");
    EXPECT_NE(colon, std::string::npos) << first_;
    if (colon != std::string::npos) port_ = static_cast<uint16_t>(atoi(first_.c_str() + colon + 10));
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_fd_);
    std::string command = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // The next line the server prints, or "" after 30 s.
  std::string NextLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd wait = {output_fd_, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[4096];
      ssize_t got = read(output_fd_, buffer, sizeof buffer);
      if (got <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  // SIGTERM, then the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A socket connected to the server; *error is connect's errno, 0 when it
  // connected.
  int Dial(int *error) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *error = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    return fd;
  }

  int Connect() const {
    int error = 0;
    int fd = Dial(&error);
    EXPECT_EQ(error, 0) << strerror(error);
    return fd;
  }

  const std::string &output() const { return output_; }
  const std::string &firstLine() const { return first_; }

 private:
  std::string folder_, output_, pending_, first_;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  uint16_t port_ = 0;
};

void SendAll(int fd, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    at += static_cast<size_t>(sent);
  }
}

// "stored <path> (<n> bytes) from <peer>" -> path
std::string StoredPath(const std::string &line) {
  if (line.rfind("stored ", 0) != 0) return "";
  return line.substr(7, line.find(" (") - 7);
}

TEST(ServerTest, InterleavedReportsAreEachStoredWholeInTheirOwnFile) {
  ServerProcess server({});
  const std::string reports[] = {std::string(300000, 'a') + "end a", "Description:\r\nb\r\n", std::string(70000, 'c')};
  int fds[3];
  for (int i = 0; i < 3; ++i) fds[i] = server.Connect();
  // The three streams arrive in turns and end in the reverse order.
  for (size_t offset = 0; offset < 310000; offset += 50000)
    for (int i = 0; i < 3; ++i)
      if (offset < reports[i].size()) SendAll(fds[i], reports[i].substr(offset, 50000));
  std::vector<std::string> stored;
  for (int i = 2; i >= 0; --i) {
    close(fds[i]);
    std::string line = server.NextLine();
    std::string path = StoredPath(line);
    ASSERT_FALSE(path.empty()) << line;
    const std::string size = std::to_string(reports[i].size());
    EXPECT_NE(line.find("(" + size + " bytes)"), std::string::npos) << line;
    EXPECT_TRUE(ReadFile(path) == reports[i]) << path;
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
    stored.push_back(path);
  }
  EXPECT_EQ(FolderEntries(server.output()).size(), 3u) << "one file per report, no partial files";
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerTest, OversizedIdleAndResetReportsAreDroppedAndLogged) {
  ServerProcess server({"--max-size", "1000", "--idle-timeout", "1"});
  int exact = server.Connect();
  SendAll(exact, std::string(1000, 'x'));
  close(exact);
  EXPECT_FALSE(StoredPath(server.NextLine()).empty()) << "a report of exactly the cap is kept";

  int oversized = server.Connect();
  SendAll(oversized, std::string(1001, 'y'));
  EXPECT_NE(server.NextLine().find("dropped report from 127.0.0.1:"), std::string::npos);
  close(oversized);

  int idle = server.Connect();
  SendAll(idle, "half a report");
  std::string line = server.NextLine();
  EXPECT_NE(line.find("idle for 1 s after 13 bytes"), std::string::npos) << line;
  close(idle);

  int reset = server.Connect();
  SendAll(reset, "cut short");
  linger abort = {1, 0};
  setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(reset);
  line = server.NextLine();
  EXPECT_NE(line.find("dropped report from"), std::string::npos) << line;

  EXPECT_EQ(FolderEntries(server.output()).size(), 1u) << "only the report within the cap is stored";
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerTest, StopsCleanlyOnSigtermDroppingOnlyTheUnfinishedReport) {
  ServerProcess server({});
  int done = server.Connect();
  SendAll(done, "finished");
  close(done);
  ASSERT_FALSE(StoredPath(server.NextLine()).empty());
  int open = server.Connect();
  SendAll(open, "unfinished");
  // The server has taken the connection once its partial file exists.
  for (int i = 0; i < 3000 && FolderEntries(server.output()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(FolderEntries(server.output()).size(), 2u);
  EXPECT_EQ(server.Stop(), 0);
  std::string line = server.NextLine();
  EXPECT_NE(line.find("the server is stopping"), std::string::npos) << line;
  EXPECT_EQ(server.NextLine(), "stopped");
  std::vector<std::string> left = FolderEntries(server.output());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("report-", 0), 0u);
  close(open);
}

}  // namespace

namespace {

// Whether the server refused a new connection with a reset within a few
// seconds. The reset may come before the connecting thread runs again (a
// loaded machine): connect() itself then fails with ECONNRESET, which is
// the same refusal.
bool RefusedWithReset(const ServerProcess &server) {
  int error = 0;
  int fd = server.Dial(&error);
  bool reset = error == ECONNRESET;
  if (error == 0) {
    pollfd wait = {fd, POLLIN, 0};
    char byte;
    reset = poll(&wait, 1, 5000) > 0 && recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
  }
  close(fd);
  return reset;
}

// Connections past the limit are reset at once; the ones held are served,
// and a place that frees up is taken again. Under a descriptor limit of 40
// the server lowers its limit to what the descriptors allow, so it refuses
// instead of failing a report it has taken for want of a descriptor.
TEST(ServerTest, ConnectionsPastTheLimitAreRefusedAtOnceAndServingGoesOn) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    rlim_t fileLimit;
    size_t held;  // the limit the server must keep to
  } cases[] = {
      {"flag", {"--max-connections", "2"}, 0, 2},
      {"descriptor limit of 40", {}, 40, 0},  // 0: whatever the descriptors allow
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.flags, c.fileLimit);
    size_t limitAt = server.firstLine().find("at most ");
    ASSERT_NE(limitAt, std::string::npos) << server.firstLine();
    size_t limit = strtoul(server.firstLine().c_str() + limitAt + 8, nullptr, 10);
    if (c.held) EXPECT_EQ(limit, c.held);
    else EXPECT_TRUE(limit >= 10 && limit < 20) << limit;  // 40 descriptors, two a connection
    std::vector<int> held;
    for (size_t i = 0; i < limit; ++i) {
      held.push_back(server.Connect());
      SendAll(held.back(), "held");
    }
    // The server has taken them all once their partial files exist.
    for (int i = 0; i < 3000 && FolderEntries(server.output()).size() < limit; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(FolderEntries(server.output()).size(), limit);
    for (int extra = 0; extra < 4; ++extra) {
      EXPECT_TRUE(RefusedWithReset(server)) << "connection " << extra << " past the limit";
      EXPECT_NE(server.NextLine().find("refused a connection from 127.0.0.1:"), std::string::npos);
    }
    close(held.back());
    held.pop_back();
    EXPECT_FALSE(StoredPath(server.NextLine()).empty());
    int report = server.Connect();
    SendAll(report, "Description:\r\nafter the crowd\r\n");
    close(report);
    std::string line = server.NextLine();
    ASSERT_FALSE(StoredPath(line).empty()) << line;
    EXPECT_EQ(ReadFile(StoredPath(line)), "Description:\r\nafter the crowd\r\n");
    for (int fd : held) close(fd);
    for (size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(StoredPath(server.NextLine()).empty());
    EXPECT_EQ(server.Stop(), 0);
  }
}

}  // namespace
