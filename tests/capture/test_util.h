// Helpers of the capture tests: temporary directories, fake `ffmpeg` programs first on PATH,
// child processes of the test, and a private Xvfb display.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "xvfb.h"

extern char** environ;

namespace captest {

namespace fs = std::filesystem;

using tessaran::testfiles::ReadFile;

// A fresh directory, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessaran-capture-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A directory that holds a fake `ffmpeg` (a shell script) and is the only entry of PATH.
class FakeFFmpeg {
 public:
  explicit FakeFFmpeg(const std::string& body) : path_("PATH", dir_.Path().string()) {
    if (!body.empty()) {
      fs::path exe = dir_.Path() / "ffmpeg";
      std::ofstream(exe) << "#!/bin/sh\n" << body << "\n";
      fs::permissions(exe, fs::perms::owner_all);
    }
  }
  const fs::path& Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  EnvGuard path_;
};

// The ids of this process's children whose command name is name.
inline std::vector<int> ChildrenNamed(const std::string& name) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = ReadFile(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) {
      out.push_back(std::stoi(e.path().filename().string()));
    }
  }
  return out;
}

// Runs a shell command line; true when it exits 0.
inline bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

using Xvfb = tessaran::testx::Xvfb;

}  // namespace captest
