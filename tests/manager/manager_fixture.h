// A manager on a private directory with a fixed device list and a fixed clock,
// and helpers to read what it left in ROZAzo.ini and ROZAzo.log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "manager/rozazo.h"
#include "serial/fixed_device_source.h"
#include "support/contract.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace tarvel::testing {

class ManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeClock clock;
  FixedDeviceSource devices;
  // Set `throw_in` to a method's name to make its fault hook throw.
  std::string throw_in;
  std::unique_ptr<CROZAzo> m = MakeManager();

  std::string ini_path() const { return dir.File("ROZAzo.ini"); }
  std::string log_path() const { return dir.File("ROZAzo.log"); }

  std::unique_ptr<CROZAzo> MakeManager() {
    ManagerEnvironment env{&clock, &devices, dir.path(), {}};
    env.fault_hook = [this](const char* method) {
      if (throw_in == method) throw std::runtime_error("injected");
    };
    return std::make_unique<CROZAzo>(std::move(env));
  }

  // Writes the settings file and loads it without touching a port.
  void LoadFrom(const std::string& text) {
    WriteFile(ini_path(), text);
    m->IniFilePath = ToUtf16(ini_path());
    ASSERT_EQ(m->LoadSettings(), S_OK);
  }

  // The log's messages without their time stamps and line ends.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    const std::string text = ReadFile(log_path());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      const std::size_t stamp = line.find(") ");
      out.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
      start = end + 2;
    }
    return out;
  }

  int CountLogLines(const std::string& message) const {
    int n = 0;
    for (const std::string& line : LogMessages()) n += line == message ? 1 : 0;
    return n;
  }
};

}  // namespace tarvel::testing
