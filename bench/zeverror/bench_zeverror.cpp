// bench_zeverror - how long ZevError takes from Send to "Send successful" for
// 1 MB and 50 MB reports sent to the local error server, against socat
// sending the same bytes to the same server, in one run.
//
// Three ways through ZevError: the real program in its window on a virtual
// X server, Send pressed and the status line read through the accessibility
// tree (bench_window.py); the sender alone as the program runs it, one poll
// per pass of the message loop and 25 ms of sleep after it; and the sender
// polled without sleeping, which shows what the sender itself costs. Each
// figure is the median of several runs, and every run waits for the server
// to store the whole report before the next. The last line is the ratio of
// the window's 50 MB figure to socat's.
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

// Waits for the server's line about the report and checks its size: exact,
// or at least `size` when the program adds its description and hardware
// block.
void ExpectStored(Server &server, size_t size, bool exact = true) {
  char line[512];
  if (!fgets(line, sizeof line, server.output)) exit(1);
  std::string text = line;
  size_t sizeAt = text.find(" (");
  unsigned long long stored = sizeAt == std::string::npos ? 0 : strtoull(text.c_str() + sizeAt + 2, nullptr, 10);
  if (text.rfind("stored ", 0) != 0 || stored < size || (exact && stored != size)) {
    fprintf(stderr, "bench_zeverror: unexpected server line: %s", line);
    exit(1);
  }
  unlink(text.substr(7, sizeAt - 7).c_str());
}

struct WindowFigures {
  double ms = 0, processorMs = 0;
  long peakKib = 0;
};

// The real window: bench_window.py runs the program `runs` times on the
// report and prints one line per run.
WindowFigures WindowRuns(Server &server, const std::string &file, size_t size, int runs) {
  // What the virtual display and the session bus say goes to a log, shown
  // only when the runs fail.
  std::string log = server.folder + "/../window.log";
  std::string command = std::string(ZEVERROR_BENCH_PYTHON) + " '" + ZEVERROR_BENCH_WINDOW + "' --app '" +
                        ZEVERROR_BENCH_APP + "' --port " + std::to_string(server.port) + " --report '" + file +
                        "' --runs " + std::to_string(runs) + " 2>'" + log + "'";
  FILE *output = popen(command.c_str(), "r");
  if (!output) exit(1);
  std::vector<double> ms, processor;
  std::vector<long> peak;
  char line[256];
  while (fgets(line, sizeof line, output)) {
    unsigned long long bytes = 0;
    double runMs = 0, runProcessor = 0;
    long runPeak = 0;
    if (sscanf(line, "window %llu %lf %lf %ld", &bytes, &runMs, &runProcessor, &runPeak) != 4) continue;
    ms.push_back(runMs);
    processor.push_back(runProcessor);
    peak.push_back(runPeak);
    ExpectStored(server, size, false);
  }
  if (pclose(output) != 0 || static_cast<int>(ms.size()) != runs) {
    fprintf(stderr, "bench_zeverror: the window runs failed (Xvfb and the accessibility bus are needed):\n");
    std::string show = "grep -v '^dbus-daemon' '" + log + "' >&2";
    if (system(show.c_str()) != 0) fprintf(stderr, "(no log)\n");
    kill(server.pid, SIGTERM);
    exit(1);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(processor.begin(), processor.end());
  std::sort(peak.begin(), peak.end());
  return WindowFigures{ms[ms.size() / 2], processor[processor.size() / 2], peak[peak.size() / 2]};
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
    int runs, windowRuns;
  } sizes[] = {{"1 MB", 1u << 20, 9, 5}, {"50 MB", 50u << 20, 5, 3}};
  std::vector<std::string> costs;
  double lastRatio = 0;
  for (const auto &entry : sizes) {
    std::string bytes(entry.size, '\0');
    // Lines of 78 letters and a CR LF, as a report's text runs.
    for (size_t i = 0; i < entry.size; ++i)
      bytes[i] = i % 80 == 78 ? '\r' : i % 80 == 79 ? '\n' : static_cast<char>('A' + (i * 7 + i / 4096) % 26);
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
    WindowFigures window = WindowRuns(server, file, entry.size, entry.windowRuns);
    printf("%-8s %-34s %12.1f %12.1f %8.2f\n", entry.name, "real window under Xvfb", window.ms, socatMs,
           window.ms / socatMs);
    lastRatio = window.ms / socatMs;
    char cost[160];
    snprintf(cost, sizeof cost, "%-8s the window by \"Send successful\": %.0f ms of processor time, %.1f MB peak memory",
             entry.name, window.processorMs, window.peakKib / 1024.0);
    costs.push_back(cost);
    printf("%-8s %-34s %12.1f %12.1f %8.2f\n", entry.name, "message loop (25 ms per pass)", Median(paced), socatMs,
           Median(paced) / socatMs);
    printf("%-8s %-34s %12.1f %12.1f %8.2f\n", entry.name, "sender polled without sleeping", Median(unpaced),
           socatMs, Median(unpaced) / socatMs);
    KMemFree(ReportText, __FILE__, __LINE__, 0);
    ReportText = nullptr;
    unlink(file.c_str());
  }
  for (const std::string &cost : costs) printf("%s\n", cost.c_str());
  printf("ratio ZevError window / socat, 50 MB, Send to \"Send successful\": %.2f\n", lastRatio);
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  std::string command = "rm -rf '" + folder + "'";
  return system(command.c_str()) == 0 ? 0 : 1;
}
