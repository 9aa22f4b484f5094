// The checks at start of the files flowpost uses for TLS: the authorities it trusts, and what it
// shows an endpoint that asks for a client certificate (the files can be read, the key is kept
// from other users, both are PEM and the key is the certificate's).
//
//   check_client_certificate("/etc/flowtap/client.pem", "/etc/flowtap/client.key");
#pragma once

#include <string>
#include <string_view>

namespace uploader {

// Throws settings::SettingsError naming `key` (the setting) unless `path` is a regular file that
// can be read and that other users (not of its group) can neither read nor write.
void check_private_key_file(std::string_view key, const std::string& path);

// Throws settings::SettingsError naming `key` unless `path` can be read and holds at least one
// PEM certificate: a file of authorities to trust (CaFile), which TLS would otherwise find
// empty only at the first connection.
void check_authorities_file(std::string_view key, const std::string& path);

// Throws settings::SettingsError unless `cert_file` holds a PEM certificate and `key_file` (or,
// when empty, `cert_file` itself) its unencrypted PEM private key, that file passing
// check_private_key_file.
void check_client_certificate(const std::string& cert_file, const std::string& key_file);

}  // namespace uploader
