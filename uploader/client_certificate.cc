/*
 * Turns an unusable PEM file into a SettingsError that names the setting and the path. Each check
 * first calls settings::check_readable_file; the two that look for a certificate then parse the
 * file with OpenSSL, keep nothing of it but the verdict, and empty OpenSSL's error queue once
 * parsing is done. The client certificate check also puts the file its key came from through the
 * private key check.
 */
#include "uploader/client_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>

#include "settings/ini_file.h"
#include "settings/settings_file.h"

namespace uploader {
namespace {

using settings::SettingsError;

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Refuses a passphrase: flowpost runs unattended, and must never wait for one on a terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

std::unique_ptr<BIO, FreeBio> open_bio(std::string_view key, const std::string& path) {
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw SettingsError(std::string(key) + " '" + path + "' cannot be read");
  return bio;
}

}  // namespace

void check_private_key_file(std::string_view key, const std::string& path) {
  settings::check_readable_file(key, path);
  struct stat st {};
  // Group bits pass: 0640 is accepted, 0644 is refused as "read", 0602 as "change". With both bits
  // set the message says "read".
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw SettingsError(std::string(key) + " '" + path +
                        "' holds a private key that other users can " +
                        ((st.st_mode & S_IROTH) != 0 ? "read" : "change") + " (mode " + mode +
                        "): chmod o-rw '" + path + "'");
  }
}

void check_authorities_file(std::string_view key, const std::string& path) {
  settings::check_readable_file(key, path);
  // The temporary BIO lives to the end of the full expression, so it stays open during the parse.
  // Parsing stops at the first certificate.
  const std::unique_ptr<X509, FreeX509> first(
      PEM_read_bio_X509(open_bio(key, path).get(), nullptr, no_passphrase, nullptr));
  ERR_clear_error();
  if (!first) throw SettingsError(std::string(key) + " '" + path + "' holds no PEM certificate");
}

void check_client_certificate(const std::string& cert_file, const std::string& key_file) {
  settings::check_readable_file("ClientCertFile", cert_file);
  const bool own_file = !key_file.empty();
  const std::string key_path = own_file ? key_file : cert_file;
  const char* key_setting = own_file ? "ClientKeyFile" : "ClientCertFile";
  settings::check_readable_file(key_setting, key_path);
  // Certificate and key are read through separate BIOs, each from the start of its file. The PEM
  // readers skip blocks of other kinds, so a combined file may hold the two in either order.
  const std::unique_ptr<X509, FreeX509> cert(PEM_read_bio_X509(
      open_bio("ClientCertFile", cert_file).get(), nullptr, no_passphrase, nullptr));
  const std::unique_ptr<EVP_PKEY, FreeKey> private_key(PEM_read_bio_PrivateKey(
      open_bio(key_setting, key_path).get(), nullptr, no_passphrase, nullptr));
  ERR_clear_error();  // what failed is said below; nothing is left for a later TLS handshake
  if (!cert) {
    throw SettingsError("ClientCertFile '" + cert_file + "' holds no PEM certificate");
  }
  // An encrypted key also ends up null here, because no_passphrase returns 0; hence the two causes
  // in one message.
  if (!private_key) {
    throw SettingsError(std::string(key_setting) + " '" + key_path +
                        "' holds no PEM private key, or one encrypted with a passphrase (which "
                        "flowpost cannot be given)");
  }
  // With no key file of its own this tests the certificate file, so a combined file of mode 0644
  // is refused.
  check_private_key_file(key_setting, key_path);
  if (X509_check_private_key(cert.get(), private_key.get()) != 1) {
    ERR_clear_error();
    throw SettingsError(std::string(key_setting) + " '" + key_path +
                        "' is not the private key of the certificate in ClientCertFile '" +
                        cert_file + "'");
  }
}

}  // namespace uploader
