// A registry folder of its own for each test: KILN_REGISTRY_DIR points at a
// fresh temporary folder (in memory where the machine has /dev/shm, so that
// the many synced writes of the crash tests stay cheap).
#pragma once

#include "KErr.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : testing::TempDir();
    std::string pattern = base + "/kiln-reg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("KILN_REGISTRY_DIR", folder_.c_str(), 1);
    KPlatRegDropCache();
  }

  void TearDown() override {
    uint32_t zero = 0;
    KOptSet(KOPT_UTF8, &zero, 4);
    unsetenv("KILN_REGISTRY_DIR");
    KPlatRegDropCache();
    std::error_code ignored;
    std::filesystem::permissions(UserHive(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::permissions(MachineHive(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string UserHive() const { return folder_ + "/user.reg"; }
  std::string MachineHive() const { return folder_ + "/system.reg"; }

  static std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string folder_;
};
