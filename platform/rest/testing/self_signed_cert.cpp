/*
 * Makes a fresh P-256 key and a certificate signed with that same key, and stores both as PEM
 * files for TLS tests. The constructor does all the work in order: temporary folder, key,
 * certificate fields, extensions, signature, files. A step that fails its Check throws
 * std::runtime_error. The destructor deletes the folder, so the paths must not be used after the
 * object is gone.
 */
#include "platform/rest/testing/self_signed_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace platform::rest::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what + " failed");
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original must still be freed here.
  X509_EXTENSION_free(ext);
}

}  // namespace

SelfSignedCert::SelfSignedCert() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rest-tls-XXXXXX").string();
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  dir_ = tmpl;
  cert_file_ = dir_ + "/cert.pem";
  key_file_ = dir_ + "/key.pem";

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate valid when clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers every field and extension set above.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  FILE* f = std::fopen(cert_file_.c_str(), "w");
  Check(f != nullptr, "opening the certificate file");
  bool ok = PEM_write_X509(f, cert.get()) == 1;
  std::fclose(f);
  Check(ok, "writing the certificate");
  f = std::fopen(key_file_.c_str(), "w");
  Check(f != nullptr, "opening the key file");
  ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "writing the key");
}

SelfSignedCert::~SelfSignedCert() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace platform::rest::testing
