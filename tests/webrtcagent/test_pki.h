// A certificate authority of the test's own and a server certificate for "localhost" signed by
// it, made with the openssl program in a folder that is removed at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessaran::testpki {

class TestPKI {
 public:
  TestPKI() {
    dir_ = std::filesystem::temp_directory_path() / ("tessaran-turns-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tessaran-test-ca"
        " -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr"
        " && printf 'subjectAltName=DNS:localhost' > ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext -out srv.pem";
    ok_ = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestPKI() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace tessaran::testpki
