// A throw-away self-signed certificate (P-256, CN localhost, SAN 127.0.0.1) in
// a temporary folder that is removed with the object.
#pragma once

#include <string>

namespace platform::rest::testing {

class SelfSignedCert {
 public:
  SelfSignedCert();
  ~SelfSignedCert();
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string dir_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace platform::rest::testing
