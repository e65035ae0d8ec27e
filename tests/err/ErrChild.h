// ErrChild.h - runs err_child (or another program) in a folder of its own,
// without a controlling terminal or a display, and reads what it left.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace errtest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh folder holding a copy of err_child.
inline fs::path ChildFolder(const std::string &name) {
  fs::path folder = fs::path(testing::TempDir()) / ("kiln-err-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(fs::path(KILN_TEST_BINARY_DIR) / "tests/err/err_child", folder / "err_child");
  return folder;
}

struct ChildResult {
  int status = -1;
  std::string out, err;
  bool Signalled(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
  bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs folder/program (or an absolute program) with the arguments in the
// folder, in a session of its own (so no terminal to prompt on) and without
// a display; at most 60 s.
inline ChildResult RunIn(const fs::path &folder, const std::string &program, const std::vector<std::string> &args,
                         const std::vector<std::pair<std::string, std::string>> &env = {}) {
  ChildResult result;
  fs::path outPath = folder / "child.out", errPath = folder / "child.err";
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (chdir(folder.c_str()) != 0) _exit(120);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("KILN_MSGBOX_ANSWER");
    // A crash is reported from inside the signal handler, with calls that are
    // not async-signal-safe (as the platform's own crash reporting does);
    // ThreadSanitizer would report each of them.
    const char *tsan = getenv("TSAN_OPTIONS");
    setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + ":report_signal_unsafe=0").c_str(), 1);
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program[0] == '/' ? program.c_str() : (folder / program).c_str(), argv.data());
    _exit(121);
  }
  for (int waited = 0; waited < 6000; ++waited) {
    if (waitpid(pid, &result.status, WNOHANG) == pid) break;
    usleep(10000);
    if (waited == 5999) {
      kill(pid, SIGKILL);
      waitpid(pid, &result.status, 0);
      ADD_FAILURE() << program << " did not end within 60 s";
    }
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// The files in folder/Errors whose names end in the suffix.
inline std::vector<fs::path> ErrorFiles(const fs::path &folder, const std::string &suffix) {
  std::vector<fs::path> found;
  if (!fs::is_directory(folder / "Errors")) return found;
  for (const auto &entry : fs::directory_iterator(folder / "Errors")) {
    std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(entry.path());
  }
  return found;
}

// Every LF of the text follows a CR.
inline bool AllLinesEndInCrLf(const std::string &text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return true;
}

// What a shell command prints on its standard output.
inline std::string CommandOutput(const std::string &command) {
  std::string output;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

// What lldb prints for "bt" on the dump, opened with the program beside it.
inline std::string LldbBacktrace(const fs::path &program, const fs::path &dump) {
  return CommandOutput("timeout 90 lldb --batch --no-lldbinit -c '" + dump.string() + "' '" + program.string() +
                       "' -o bt 2>&1");
}

}  // namespace errtest
