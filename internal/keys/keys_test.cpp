#include "keys/keys.hpp"

#include "platform/environment.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() / ("keys_test_" + std::to_string(stamp) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string slurp(const std::string& p) {
    auto r = platform::ReadFile(p);
    return r ? *r : std::string("<unreadable>");
  }
  static std::string pkcs8Pem(EVP_PKEY* key) {
    common::Bio mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem.get(), &p);
    return std::string(p, static_cast<size_t>(n));
  }
  // The names in `dir`, sorted.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(KeyFileTest, CreatesWithOwnerOnlyModesAndReadsTheSameKeyBack) {
  const auto path = (dir_ / "a" / "b" / "agent-key.pem").string();
  auto first = keys::LoadOrCreate(path);
  ASSERT_TRUE(first) << first.error().Text();
#ifndef _WIN32
  // On Windows an owner-only ACL does this; the platform layer's Windows
  // test reads it back.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  const std::string text = slurp(path);
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  auto second = keys::LoadOrCreate(path);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(EVP_PKEY_eq((*first)->Key.get(), (*second)->Key.get()), 1);
  EXPECT_EQ(slurp(path), text);  // never rewritten
}

TEST_F(KeyFileTest, CertificateFields) {
  auto id = keys::LoadOrCreate((dir_ / "k.pem").string());
  ASSERT_TRUE(id) << id.error().Text();
  X509* c = (*id)->Cert.get();
  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c)), 1);
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  EXPECT_STREQ(buf, "/C=US/O=Android/CN=Adb");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
  EXPECT_EQ(X509_get_ext_count(c), 2);
  EXPECT_EQ(X509_get_key_usage(c), unsigned(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  int crit = 0;
  auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(c, NID_key_usage, &crit, nullptr));
  ASSERT_NE(ku, nullptr);
  ASN1_BIT_STRING_free(ku);
  EXPECT_EQ(crit, 1);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(c, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(c, (*id)->Key.get()), 1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  EXPECT_GE(days, 3652 + 1 - 1);  // ten calendar years and a day
  EXPECT_LE(days, 3654);
  const std::string host = platform::HostName();
  EXPECT_EQ((*id)->Name, host.empty() ? "tovrik@agent" : "tovrik@" + host);
}

TEST_F(KeyFileTest, FileCases) {
  common::PKey rsa(EVP_RSA_gen(2048));
  common::PKey small(EVP_RSA_gen(1024));
  common::PKey big(EVP_RSA_gen(3072));
  common::PKey ec(EVP_EC_gen("P-256"));
  common::PKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const std::string good = pkcs8Pem(rsa.get());
  std::string relabelled = good;
  relabelled.replace(relabelled.find("PRIVATE KEY"), 11, "SOMETHING");
  relabelled.replace(relabelled.find("PRIVATE KEY"), 11, "SOMETHING");
  std::string pkcs1;
  {
    common::Bio mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(mem.get(), rsa.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem.get(), &p);
    pkcs1.assign(p, static_cast<size_t>(n));
  }
  const struct {
    const char* name;
    std::string text;
    std::string want;  // empty: loads; "agent key: *": that prefix
  } kCases[] = {
      {"text around", "hello\n" + good + "trailing words\n", ""},
      {"other label", relabelled, ""},
      {"empty", "", "agent key: not PEM"},
      {"garbage", "not a key at all\n", "agent key: not PEM"},
      {"pkcs1 block", pkcs1, "agent key: *"},
      {"elliptic curve", pkcs8Pem(ec.get()), "agent key: not an RSA key"},
      {"ed25519", pkcs8Pem(ed.get()), "agent key: not an RSA key"},
      {"rsa 1024", pkcs8Pem(small.get()), "agent key must be RSA 2048"},
      {"rsa 3072", pkcs8Pem(big.get()), "agent key must be RSA 2048"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto path = write(std::string(c.name) + ".pem", c.text);
    auto id = keys::LoadOrCreate(path);
    if (c.want.empty()) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(EVP_PKEY_eq((*id)->Key.get(), rsa.get()), 1);
    } else {
      ASSERT_FALSE(id);
      if (c.want == "agent key: *") {
        EXPECT_EQ(id.error().Text().rfind("agent key: ", 0), 0u) << id.error().Text();
        EXPECT_NE(id.error().Text(), "agent key: not PEM");
      } else {
        EXPECT_EQ(id.error().Text(), c.want);
      }
    }
    EXPECT_EQ(slurp(path), c.text);  // left as it was
  }
}

// Agents that start together on a fresh home each make a key; the one whose
// file reached the disk first is the one every agent uses, and nothing else
// is left beside it.
TEST_F(KeyFileTest, AgentsStartingTogetherShareOneKey) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const fs::path dir = dir_ / ("home" + std::to_string(round));
    const std::string path = (dir / "agent-key.pem").string();
    common::Result<std::shared_ptr<const keys::Identity>> a, b;
    std::thread other([&] { a = keys::LoadOrCreate(path); });
    b = keys::LoadOrCreate(path);
    other.join();
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(EVP_PKEY_eq((*a)->Key.get(), (*b)->Key.get()), 1);
    auto onDisk = keys::LoadOrCreate(path);
    ASSERT_TRUE(onDisk) << onDisk.error().Text();
    EXPECT_EQ(EVP_PKEY_eq((*a)->Key.get(), (*onDisk)->Key.get()), 1);
    EXPECT_EQ(names(dir), std::vector<std::string>{"agent-key.pem"});
  }
}

// A file already in place is never replaced, and the attempt leaves nothing.
TEST_F(KeyFileTest, ExistingFileIsNeverReplaced) {
  const std::string path = write("agent-key.pem", "theirs\n");
  const common::Error err = platform::PublishFileOwnerOnly(path, "mine\n");
  EXPECT_EQ(err.kind, std::errc::file_exists) << err.Text();
  EXPECT_EQ(slurp(path), "theirs\n");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"agent-key.pem"});
}

// What a crash or power cut left while writing a key is removed at the next
// start; a temporary file written within the last ten minutes may be
// another agent's at work and stays, as does anything not of the key
// file's. The two are dated either side of that bound, two minutes off.
TEST_F(KeyFileTest, StaleTemporaryFilesAreRemoved) {
  const auto age = [](const std::string& p, std::chrono::minutes m) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - m);
  };
  age(write("agent-key.pem.tmp-crashed", "-----BEGIN PRIV"), std::chrono::minutes(12));
  age(write("agent-key.pem.tmp-writing", "-----BEGIN PRIVATE KEY-----\n"), std::chrono::minutes(8));
  age(write("other.pem.tmp-1", "x"), std::chrono::hours(1));
  auto id = keys::LoadOrCreate((dir_ / "agent-key.pem").string());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"agent-key.pem", "agent-key.pem.tmp-writing",
                                                   "other.pem.tmp-1"}));
}

#ifndef _WIN32
// A write that fails part-way (here: the file size limit) leaves neither a
// key file nor a temporary one, so the next start simply makes the key.
TEST_F(KeyFileTest, FailedWriteLeavesNothing) {
  const std::string path = (dir_ / "agent-key.pem").string();
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 512;  // a key file is about 1.7 KiB
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto id = keys::LoadOrCreate(path);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, std::errc::file_too_large) << id.error().Text();
  EXPECT_EQ(id.error().Text().rfind("write " + path + ".tmp-", 0), 0u) << id.error().Text();
  EXPECT_TRUE(names(dir_).empty());
  auto again = keys::LoadOrCreate(path);
  ASSERT_TRUE(again) << again.error().Text();
}
#endif

TEST_F(KeyFileTest, UnreadableFileAndHomeLessDir) {
  // A directory where the file should be: the read error passes through.
  fs::create_directories(dir_ / "isdir");
  auto id = keys::LoadOrCreate((dir_ / "isdir").string());
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().kind, std::errc::no_such_file_or_directory);
  EXPECT_NE(id.error().Text().find("isdir"), std::string::npos);
}

}  // namespace
