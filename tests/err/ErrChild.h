// ErrChild.h - runs err_child (or another program) in a folder of its own,
// without a controlling terminal or a display, and reads what it left.
#pragma once

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
  fs::path folder = fs::path(testing::TempDir()) / ("kiln-err-" + std::to_string(ktest::ProcessId()) + "-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(fs::path(KILN_TEST_BINARY_DIR) / "tests/err" / ktest::ExeName("err_child"),
                folder / ktest::ExeName("err_child"));
  return folder;
}

struct ChildResult {
  ktest::RunResult run;
  int status = -1;  // the exit code, or 128 + the signal
  std::string out, err;
  bool Signalled(int signal) const { return run.started && run.signal == signal; }
  bool Exited(int code) const { return run.started && !run.signal && !run.timedOut && run.exitCode == code; }
};

// Runs folder/program (or an absolute program) with the arguments in the
// folder, in a session of its own (so no terminal to prompt on) and without
// a display; at most 60 s.
inline ChildResult RunIn(const fs::path &folder, const std::string &program, const std::vector<std::string> &args,
                         const std::vector<std::pair<std::string, std::string>> &env = {}) {
  ktest::RunOptions options;
  options.folder = folder.string();
  options.detach = true;
  options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"KILN_MSGBOX_ANSWER", std::nullopt}};
  // A crash is reported from inside the signal handler, with calls that are
  // not async-signal-safe (as the platform's own crash reporting does);
  // ThreadSanitizer would report each of them.
  options.env.emplace_back("TSAN_OPTIONS", ktest::GetEnv("TSAN_OPTIONS").value_or("") + ":report_signal_unsafe=0");
  for (const auto &[name, value] : env) options.env.emplace_back(name, value);
  const bool absolute = fs::path(program).is_absolute();
  options.program = absolute ? program : (folder / ktest::ExeName(program)).string();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildResult result;
  result.run = ktest::Run(argv, options);
  if (!result.run.started) ADD_FAILURE() << program << " did not start";
  if (result.run.timedOut) ADD_FAILURE() << program << " did not end within 60 s";
  result.status = result.run.exitCode;
#ifdef _WIN32
  // Its text-mode lines end in CR LF there.
  result.out = ktest::Lf(result.run.out);
  result.err = ktest::Lf(result.run.err);
#else
  result.out = result.run.out;
  result.err = result.run.err;
#endif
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
  ktest::Shell(command, &output);
  return output;
}

// What lldb prints for "bt" on the dump, opened with the program beside it.
inline std::string LldbBacktrace(const fs::path &program, const fs::path &dump) {
  return CommandOutput("timeout 90 lldb --batch --no-lldbinit -c '" + dump.string() + "' '" + program.string() +
                       "' -o bt 2>&1");
}

}  // namespace errtest
