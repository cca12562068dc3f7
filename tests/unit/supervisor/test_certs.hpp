/*
 * Uses OpenSSL to make a self-signed P-256 CA carrying the CA basic constraint and
 * certificate-signing key usage. It then issues a server certificate under that CA with one DNS
 * subject name and serverAuth usage. Both certificates are signed with the CA key and SHA-256.
 * make_test_certificates returns them and the server key as PEM text, then frees every OpenSSL
 * object.
 */
#pragma once
// A throw-away certificate authority and a server certificate it signed, made at run time.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace ostrel::test {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

namespace detail {

// The caller owns the returned key.
inline EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  if (key == nullptr)
    throw std::runtime_error("key generation failed");
  return key;
}

// The context names issuer and subject so extensions can refer to both, with no config database.
// X509_add_ext copies the extension, which is why it is freed here.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr)
    throw std::runtime_error("extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version 2 is X.509 v3, the version that allows extensions. Validity runs from one hour ago to 24
// hours ahead, so the certificate is valid as soon as it is made. A null issuer makes it
// self-issued. The caller signs the certificate and owns it.
inline X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's buffer, so it is copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

inline std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

} // namespace detail

// A server certificate for `dns_name` only.
inline TestCertificates make_test_certificates(const std::string& dns_name) {
  using namespace detail;
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, "Ostrel Test CA", nullptr, 1);
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Signing comes after the extensions because the signature covers them.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = make_key();
  X509* cert = make_cert(key, dns_name.c_str(), ca, 2);
  add_extension(cert, ca, NID_subject_alt_name, ("DNS:" + dns_name).c_str());
  add_extension(cert, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, ca_key, EVP_sha256());

  TestCertificates result{pem_of(ca), pem_of(cert), pem_of(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return result;
}

} // namespace ostrel::test
