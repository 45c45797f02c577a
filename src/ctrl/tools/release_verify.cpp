/*
 * Checks a downloaded release package against a signed checksum file, using OpenSSL and a
 * configured Ed25519 public key. verifyPackage works in a fixed order: it parses the key, verifies
 * the signature over the whole checksum text, reads the digest and file name from the first line,
 * and hashes the package last. The text is thus authenticated before it is parsed. checkPublicKey
 * runs just the key step, so a bad key can be reported before a download.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "ctrl/tools/release.h"

namespace ferrow::ctrl::tools {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Strict Base64 (padding required, no white space inside).
Result<std::string> base64(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() % 4 != 0) return Errorf("not Base64");
  // EVP_DecodeBlock writes 3 bytes per 4 characters and counts padding as data, so one byte is
  // taken off for each trailing '='. A 32-byte key is 44 characters ending in "=": 33 - 1 = 32. A
  // 64-byte signature is 88 characters ending in "==": 66 - 2 = 64.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Errorf("not Base64");
  size_t len = static_cast<size_t>(n);
  if (text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Accepts a PEM block, the Base64 of the 32 raw key bytes, or the Base64 of the DER structure; the
// decoded length tells the last two apart. Both branches check the key type, since PEM and DER can
// carry RSA or EC keys as well.
Result<Key> parseKey(std::string_view text) {
  text = trim(text);
  if (text.empty()) return Errorf("no release public key is configured (set release_public_key)");
  Key key;
  if (text.rfind("-----BEGIN", 0) == 0) {
    std::unique_ptr<BIO, KeyDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
      return Errorf("release_public_key is not an Ed25519 public key");
    }
    return key;
  }
  auto raw = base64(text);
  if (!raw) return Errorf("release_public_key is neither Base64 nor a PEM block");
  // d2i_PUBKEY advances the pointer it is given, hence this separate variable.
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  if (raw->size() == 32) {
    key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, raw->size()));
  } else {
    // The Base64 line of a PEM block (the DER public key).
    key.reset(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(raw->size())));
  }
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Errorf("release_public_key is not an Ed25519 public key");
  }
  return key;
}

Result<std::string> sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, KeyDeleter> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::string buf(1 << 16, '\0');
  // Keeps the errno of a failed read, because close may overwrite it before the message is built.
  int err = 0;
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  if (err != 0) return Errorf("read {}: {}", path, std::strerror(err));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Errorf("SHA-256 of {} failed", path);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

Status checkPublicKey(std::string_view publicKey) {
  auto key = parseKey(publicKey);
  if (!key) return key.error();
  return OkStatus();
}

Status verifyPackage(const std::string& packagePath, std::string_view name, std::string_view checksumFile,
                     std::string_view signature, std::string_view publicKey) {
  auto key = parseKey(publicKey);
  if (!key) return key.error();

  std::string sig(signature);
  // Exactly 64 bytes are taken as the raw signature; its Base64 has 88 characters, so the two
  // forms cannot be confused. A decoded value of another length is left for EVP_DigestVerify to
  // refuse.
  if (sig.size() != 64) {
    auto decoded = base64(signature);
    if (!decoded) return Errorf("the checksum signature is neither 64 bytes nor their Base64");
    sig = std::move(*decoded);
  }
  std::unique_ptr<EVP_MD_CTX, KeyDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null, and the message goes
  // through the one-shot EVP_DigestVerify instead of update calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Errorf("cannot set up the signature check");
  }
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(checksumFile.data()), checksumFile.size()) != 1) {
    return Errorf("the signature of the checksum file does not match the release public key");
  }

  // "<64 hex digits>  <name>" (sha256sum's layout; "*" marks binary mode).
  std::string_view line = trim(checksumFile.substr(0, checksumFile.find('\n')));
  const auto sp = line.find_first_of(" \t");
  // The digest must fill exactly 64 characters before the first blank; a line without a blank
  // gives npos and fails the same test.
  if (sp != 64) return Errorf("the checksum file does not start with a SHA-256");
  std::string want(line.substr(0, 64));
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Errorf("the checksum file does not start with a SHA-256");
  }
  std::string_view file = trim(line.substr(sp));
  if (!file.empty() && file.front() == '*') file.remove_prefix(1);
  // The signed name ties the digest to this package: a validly signed line for another release
  // file is refused here.
  if (file != name) return Errorf("the checksum file is for \"{}\", not for \"{}\"", file, name);

  auto have = sha256File(packagePath);
  if (!have) return have.error();
  if (*have != want) return Errorf("the package's SHA-256 {} is not the signed {}", *have, want);
  return OkStatus();
}

}  // namespace ferrow::ctrl::tools
