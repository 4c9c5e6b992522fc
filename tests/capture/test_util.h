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

extern char** environ;

namespace captest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

// An Xvfb server on a display number it picks itself (-displayfd), stopped by its pid.
class Xvfb {
 public:
  Xvfb(const std::string& size = "640x480x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd,    "-screen", "0",
                                     size,   "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string num;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
    ::close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace captest
