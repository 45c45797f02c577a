// `update` against a release server on loopback: only a correctly signed,
// safe package whose executable runs is installed; after every other case the
// old executable is in place, byte for byte, and runs.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "integration_process/service.h"

namespace ferrow::tools_test {
namespace {

namespace fs = std::filesystem;
using integration_process::Installation;
using json = nlohmann::json;
using ferrow::testing::TempDir;

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

#if defined(__x86_64__)
// The name has to match the machine the test runs on, because update asks the server for the
// package of its own platform.
constexpr const char* kPackage = "qv-ferrow-v2-linux-amd64.tar.gz";
#elif defined(__aarch64__)
constexpr const char* kPackage = "qv-ferrow-v2-linux-arm64.tar.gz";
#endif

// An Ed25519 key pair.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~SigningKey() { EVP_PKEY_free(key_); }
  // The 32 raw bytes become 44 Base64 characters, which fit into the 64-byte buffer together with
  // the closing zero.
  std::string PublicBase64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    unsigned char b64[64] = {0};
    EVP_EncodeBlock(b64, raw, static_cast<int>(len));
    return reinterpret_cast<char*>(b64);
  }
  std::string Sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing. For the same reason the message is
    // signed in a single call and not fed in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    // Goes in as the room available and comes back as the signature's length, 64 bytes for
    // Ed25519.
    size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

// The type of the second argument picks the kind of entry: a string makes a regular file with that
// content, a file type makes a directory or, with a target, a symbolic link.
struct Entry {
  Entry(std::string p, std::string c) : path(std::move(p)), content(std::move(c)) {}
  Entry(std::string p, mode_t t, std::string target = "") : path(std::move(p)), type(t), link(std::move(target)) {}
  std::string path;
  std::string content;  // regular file
  mode_t type = AE_IFREG;
  std::string link;  // symbolic link target
};

// Packs the entries in memory in the given order. Paths are taken as they are, so a test can also
// pack "../ferrow" or an absolute path.
std::string TarGz(const std::vector<Entry>& entries) {
  // Room for 8 MiB of compressed output; `used` receives the number of bytes really written.
  std::string out(size_t{8} << 20, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0755);
    // The size belongs to the header, so it must be set before the header is written; the data
    // call below then supplies that many bytes.
    if (e.type == AE_IFREG) archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the archive and flushes the gzip filter. `used` is final only after
  // that, so the buffer is cut to size last.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Each byte becomes two lower-case digits, 64 characters in all; the buffer's third byte holds the
// closing zero.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  char buf[3];
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  return hex;
}

// A release storage on 127.0.0.1 serving fixed documents (404 otherwise).
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = docs_.find(req.path);
      if (it == docs_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding comes first so that the port is known before the thread starts to serve.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Returning only once the server runs means that neither a request nor the stop in the
    // destructor comes too early.
    ferrow::testing::WaitFor([&] { return server_.is_running(); }, std::chrono::seconds(10));
  }
  ~ReleaseServer() {
    // The thread sits in listen_after_bind until the server is stopped, so joining first would
    // hang.
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Publishes a package with its checksum file and signature.
  void Publish(const std::string& package, const SigningKey& signer, bool tamper = false) {
    const std::string dir = std::string("/tools/release/") + kPackage;
    // The layout of sha256sum: digest, two spaces, file name. The signature covers this text and
    // not the package, which is tied to it through the digest.
    const std::string sums = Sha256Hex(package) + "  " + kPackage + "\n";
    docs_[dir] = package;
    docs_[dir + ".sha256"] = sums;
    docs_[dir + ".sha256.sig"] = signer.Sign(sums);
    // Flips one bit in the middle of the package after signing. Checksum file and signature still
    // fit each other, so the package itself is what has to be found wrong.
    if (tamper) docs_[dir][docs_[dir].size() / 2] ^= 0x01;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // The server's thread reads this map without a lock, so call Publish before starting an update.
  std::map<std::string, std::string> docs_;
};

// A script that prints a version line and exits with 0 whatever its arguments are, so it passes as
// an executable that runs.
const std::string kNewExe = "#!/bin/sh\necho 'Current Version:  v9.9.9.9-20991231-new'\n";

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    in_.WriteConf();
    // The bytes every refused update is compared with, and the content expected in the .old file
    // after a successful one.
    original_ = TempDir::Read(in_.exe());
    ASSERT_FALSE(original_.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- ferrow.log\n" << in_.Log("ferrow");
  }
  // The configuration next to the executable, where update runs.
  void Configure(const json& extra) const {
    // Starts from the installation's own configuration and adds the local server and the matching
    // public key. `extra` is merged last, so a case can replace either of them, for example with
    // an empty string.
    json conf = in_.Conf();
    conf["release_url"] = release_.Base();
    conf["release_public_key"] = key_.PublicBase64();
    conf.update(extra);
    fs::create_directories(in_.bin() / "conf");
    std::ofstream(in_.bin() / "conf" / "daemon.json") << conf.dump();
  }
  // The working directory is part of the test: update must be run in the directory of its
  // executable, and the configuration is written there.
  ctrl::testing::RunResult RunUpdate() const { return ctrl::testing::Run(in_.exe(), {"update"}, in_.bin()); }
  // Checks what every refusal has in common: exit code 1, the old executable untouched and still
  // running, and no backup, package or unpacked file left behind.
  void ExpectUnchanged(const ctrl::testing::RunResult& r) const {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(TempDir::Read(in_.exe()), original_) << "the old executable must stay byte-identical";
    EXPECT_FALSE(fs::exists(in_.exe().string() + ".old"));
    EXPECT_FALSE(fs::exists(in_.bin() / "ferrow-update.tar.gz")) << "the package is deleted";
    EXPECT_FALSE(fs::exists(in_.dir() / "ferrow")) << "nothing written outside the directory";
    EXPECT_FALSE(fs::exists(in_.bin() / "ferrow-link"));
    // The full name of a leftover is not known here, so every entry of the directory is searched
    // for this part of it.
    for (const auto& e : fs::directory_iterator(in_.bin())) {
      EXPECT_FALSE(Has(e.path().filename().string(), ".ferrow-update-")) << e.path();
    }
    const auto v = ctrl::testing::Run(in_.exe(), {"version"}, in_.bin());
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_TRUE(Has(v.out, "Current Version:  v")) << v.out;
  }

  Installation in_;
  SigningKey key_;
  ReleaseServer release_;
  std::string original_;
};

// The one case that succeeds. The executable lies in a folder inside the package and must still be
// found and installed.
TEST_F(Update, SignedPackageIsInstalledAndServiceStopped) {
  release_.Publish(TarGz({{"pkg/", AE_IFDIR},
                          {"pkg/ferrow", kNewExe},
                          {"pkg/README.md", "read me"},
                          {"pkg/ferrow.service", "[Unit]\n"}}),
                   key_);
  Configure(json::object());
  in_.Append("a.log", 0, 10);
  // Started in the executable's directory, so that the service uses the same configuration that
  // update will read there.
  ASSERT_EQ(ctrl::testing::Run(in_.exe(), {"start"}, in_.bin()).exit_code, 0);
  ASSERT_TRUE(in_.WaitServiceUp());
  // Read before the update, while the service is still running, to check later that this very
  // process has ended.
  const int64_t daemon = in_.Number("ferrow.pid");

  const auto r = RunUpdate();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "download file success")) << r.out;
  EXPECT_TRUE(Has(r.out, "update success")) << r.out;
  EXPECT_FALSE(ctrl::testing::Alive(static_cast<pid_t>(daemon))) << "the service was stopped";
  EXPECT_EQ(TempDir::Read(in_.exe()), kNewExe);
  EXPECT_EQ(TempDir::Read(in_.exe().string() + ".old"), original_);
  // Masked to the permission bits and compared as a whole, so an extra or missing bit fails as
  // well.
  EXPECT_EQ(fs::status(in_.exe()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // Of the two other files in the package, ferrow.service is put next to the executable and
  // README.md is not.
  EXPECT_EQ(TempDir::Read(in_.bin() / "ferrow.service"), "[Unit]\n");
  EXPECT_FALSE(fs::exists(in_.bin() / "README.md"));
  EXPECT_FALSE(fs::exists(in_.bin() / "ferrow-update.tar.gz"));
  // Running the installed file shows that it is executable in its final place, not just equal in
  // content.
  const auto v = ctrl::testing::Run(in_.exe(), {"version"}, in_.bin());
  EXPECT_TRUE(Has(v.out, "v9.9.9.9-20991231-new")) << v.out;
}

struct Refused {
  const char* name;
  std::vector<Entry> entries;  // empty: nothing is published (404)
  bool tamper = false;
  // Signs with a key whose public half is not the configured one.
  bool otherSigner = false;
  // Merged over the configuration, to blank or replace a release setting.
  json conf = json::object();
  // Text expected in the output. It ties each refusal to its own reason, so a case cannot pass by
  // failing for a different one.
  const char* says = "";
};

class UpdateRefuses : public Update, public ::testing::WithParamInterface<Refused> {};

TEST_P(UpdateRefuses, OldExecutableStaysAndRuns) {
  const Refused& c = GetParam();
  SigningKey other;
  // With no entries nothing is published and the server answers 404.
  if (!c.entries.empty()) release_.Publish(TarGz(c.entries), c.otherSigner ? other : key_, c.tamper);
  Configure(c.conf);
  const auto r = RunUpdate();
  ExpectUnchanged(r);
  EXPECT_TRUE(Has(r.out, c.says)) << r.out;
}

// Has to stay below kNewExe, since objects in one source file are initialised from top to bottom.
const std::vector<Entry> kGood = {Entry("ferrow", kNewExe)};

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefuses,
    ::testing::Values(
        Refused{"Tampered", kGood, true, false, json::object(), "is not the signed"},
        Refused{"WrongSignature", kGood, false, true, json::object(), "does not match the release public key"},
        Refused{"NotFound", {}, false, false, json::object(), "failed to download file: 404"},
        Refused{"DotDotEntry", {{"../ferrow", kNewExe}, {"ferrow", kNewExe}}, false, false, json::object(),
                "climbs out"},
        Refused{"SymlinkEntry", {{"ferrow", kNewExe}, {"ferrow-link", AE_IFLNK, "/etc/passwd"}}, false, false,
                json::object(), "is a symbolic link"},
        Refused{"AbsoluteEntry", {{"/tmp/ferrow-abs", kNewExe}, {"ferrow", kNewExe}}, false, false, json::object(),
                "absolute path"},
        Refused{"ExecutableDoesNotRun", {{"ferrow", "#!/bin/sh\nexit 3\n"}}, false, false, json::object(),
                "the new executable does not run"},
        Refused{"NoExecutable", {{"ferrow-tool", kNewExe}}, false, false, json::object(),
                "the package holds no ferrow"},
        Refused{"NotConfigured", kGood, false, false, json{{"release_url", ""}}, "update is not configured"},
        Refused{"NoPublicKey", kGood, false, false, json{{"release_public_key", ""}}, "set release_public_key"},
        Refused{"PlainHttpElsewhere", kGood, false, false, json{{"release_url", "http://192.0.2.1:9"}},
                "must use https"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Update, RefusedOutsideTheExecutablesDirectory) {
  release_.Publish(TarGz(kGood), key_);
  Configure(json::object());
  fs::create_directories(in_.work() / "conf");
  // Gives the other directory the same valid configuration, so that the refusal is due to the
  // directory and not to missing settings.
  fs::copy_file(in_.bin() / "conf" / "daemon.json", in_.work() / "conf" / "daemon.json",
                fs::copy_options::overwrite_existing);
  const auto r = ctrl::testing::Run(in_.exe(), {"update"}, in_.work());
  ExpectUnchanged(r);
  EXPECT_TRUE(Has(r.out, "run update in the executable's directory")) << r.out;
  // The new executable must not have been unpacked into the directory the command was run from
  // either.
  EXPECT_FALSE(fs::exists(in_.work() / "ferrow"));
}

}  // namespace
}  // namespace ferrow::tools_test
