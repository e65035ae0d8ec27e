// bench_zeverror - how long ZevError takes from Send to "Send successful" for
// 1 MB and 50 MB reports sent to the local error server, against socat
// sending the same bytes to the same server, in one run.
//
// The sender runs as in the program: one poll per pass of the message loop
// and 25 ms of sleep after it. A second row without the sleep shows what the
// sender itself costs. Each figure is the median of several runs, and every
// run waits for the server to store the whole report before the next.
#include "ZevError.h"
#include "ZevWindow.h"

#include "KMem.h"
#include "KPlatBase.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point g_successAt;

// --- the window, reduced to the moment the status line says success -----------
}  // namespace

int ZevWndRegisterClass(void *) { return 1; }
int ZevWndCreateMain(void *, int) { return 0; }
int ZevWndRunMessageLoop(uint32_t) { return 0; }
int ZevWndGetDescription(char *buffer, int maxCount) { return ZevCopyTypedText(buffer, maxCount, ""); }
void ZevWndEnableSend(bool) {}
void ZevWndSetCancelText(const char *) {}
void ZevWndSetStatusText(const char *text) {
  if (strcmp(text, "Send successful") == 0) g_successAt = Clock::now();
}

namespace {

struct Server {
  pid_t pid = -1;
  FILE *output = nullptr;
  int port = 0;
  std::string folder;
};

Server StartServer(const std::string &folder) {
  Server server;
  server.folder = folder;
  int out[2];
  if (pipe(out) != 0) exit(1);
  server.pid = fork();
  if (server.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(ZEVERROR_BENCH_SERVER, ZEVERROR_BENCH_SERVER, "--port", "0", "--output", folder.c_str(), "--max-size",
          "134217728", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  server.output = fdopen(out[0], "r");
  char line[512];
  if (!fgets(line, sizeof line, server.output) || !strstr(line, "127.0.0.1:")) {
    fprintf(stderr, "bench_zeverror: the server did not start\n");
    exit(1);
  }
  server.port = atoi(strstr(line, "127.0.0.1:") + 10);
  return server;
}

// Waits for the server's line about the report and checks its size.
void ExpectStored(Server &server, size_t size) {
  char line[512];
  if (!fgets(line, sizeof line, server.output)) exit(1);
  std::string text = line;
  std::string expected = " (" + std::to_string(size) + " bytes)";
  size_t sizeAt = text.find(expected);
  if (text.rfind("stored ", 0) != 0 || sizeAt == std::string::npos) {
    fprintf(stderr, "bench_zeverror: unexpected server line: %s", line);
    exit(1);
  }
  unlink(text.substr(7, sizeAt - 7).c_str());
}

double ZevErrorRun(Server &server, size_t size, uint32_t sleepMs) {
  SendState = SEND_IDLE;
  Clock::time_point start = Clock::now();
  StartSendTo("127.0.0.1", static_cast<uint16_t>(server.port));
  while (SendState == SEND_CONNECTING || SendState == SEND_SENDING) {
    PollSender();
    if (sleepMs) KPlatSleep(sleepMs);
  }
  if (SendState != SEND_CLOSED) {
    fprintf(stderr, "bench_zeverror: the send failed (state %u)\n", SendState);
    exit(1);
  }
  double ms = std::chrono::duration<double, std::milli>(g_successAt - start).count();
  ExpectStored(server, size);
  return ms;
}

double SocatRun(Server &server, size_t size, const std::string &file, const std::string &socat) {
  std::string target = "TCP:127.0.0.1:" + std::to_string(server.port);
  std::string source = "OPEN:" + file + ",rdonly";
  char *argv[] = {const_cast<char *>(socat.c_str()), const_cast<char *>("-u"), source.data(), target.data(), nullptr};
  Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, socat.c_str(), nullptr, nullptr, argv, environ) != 0) exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "bench_zeverror: socat failed\n");
    exit(1);
  }
  ExpectStored(server, size);
  return ms;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string FindSocat() {
  const char *path = getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(at, end - at) + "/socat";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

}  // namespace

int main() {
  KMemInitialize();
  ZevRegisterResources();
  std::string socat = FindSocat();
  if (socat.empty()) {
    fprintf(stderr, "bench_zeverror: socat is not installed (scripts/install-deps)\n");
    return 1;
  }
  char pattern[] = "/tmp/zeverror-bench-XXXXXX";
  std::string folder = mkdtemp(pattern);
  Server server = StartServer(folder + "/received");

  printf("%-8s %-34s %12s %12s %8s\n", "report", "ZevError run", "ZevError ms", "socat ms", "ratio");
  const struct {
    const char *name;
    size_t size;
    int runs;
  } sizes[] = {{"1 MB", 1u << 20, 9}, {"50 MB", 50u << 20, 5}};
  for (const auto &entry : sizes) {
    std::string bytes(entry.size, '\0');
    for (size_t i = 0; i < entry.size; ++i) bytes[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 26);
    ReportText = static_cast<char *>(KMemAlloc(entry.size + 1, __FILE__, __LINE__, 0));
    memcpy(ReportText, bytes.data(), entry.size);
    ReportText[entry.size] = '\0';
    ReportLength = static_cast<uint32_t>(entry.size);
    std::string file = folder + "/report.bin";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    std::vector<double> paced, unpaced, peer;
    for (int run = 0; run < entry.runs; ++run) {
      paced.push_back(ZevErrorRun(server, entry.size, 25));
      unpaced.push_back(ZevErrorRun(server, entry.size, 0));
      peer.push_back(SocatRun(server, entry.size, file, socat));
    }
    double socatMs = Median(peer);
    printf("%-8s %-34s %12.1f %12.1f %8.2f\n", entry.name, "message loop (25 ms per pass)", Median(paced), socatMs,
           Median(paced) / socatMs);
    printf("%-8s %-34s %12.1f %12.1f %8.2f\n", entry.name, "sender polled without sleeping", Median(unpaced),
           socatMs, Median(unpaced) / socatMs);
    KMemFree(ReportText, __FILE__, __LINE__, 0);
    ReportText = nullptr;
    unlink(file.c_str());
  }
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  std::string command = "rm -rf '" + folder + "'";
  return system(command.c_str()) == 0 ? 0 : 1;
}
