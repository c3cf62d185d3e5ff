/*
 * Checks the string cipher, the digests and the Base64 helpers through their public functions. The
 * cipher cases share a fixture with two temporary program folders: a case puts a secret, or none,
 * into a folder, makes it the program folder and enciphers, so the folder set last decides the
 * key. Folders are swapped within a case to show what depends on the secret and what does not. The
 * digest and Base64 cases need no folder and compare against fixed vectors.
 */
#include "platform/cipher/cipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/logging.h"
#include "platform/settings/settings.h"

namespace platform::cipher {
namespace {

namespace fs = std::filesystem;
using os::testing::TempDir;

// Both secrets have the same length and differ in one letter, so different results under them come
// from the content, not from the size.
constexpr char kSecretA[] = "segredo-da-instalacao-A-0123456789";
constexpr char kSecretB[] = "segredo-da-instalacao-B-0123456789";

// Binary mode keeps every byte as given, and an existing file is replaced. The stream closes on
// return, so the cipher finds the file complete.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Padding counts as unsafe too, since '=' is not in the list; an empty text passes.
bool IsUrlSafe(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A program folder of its own; the cipher reads its secret from there.
class CipherTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the folder override is gone
  // before the temporary folders are.
  ~CipherTest() override { os::SetProgramFolderForTest({}); }

  // Makes `dir` the program folder, with `secret` in its settings INI (none when empty).
  static void UseFolder(const TempDir& dir, const std::string& secret) {
    // An empty secret writes nothing and also removes nothing: an INI left by an earlier call on
    // the same folder stays in force.
    if (!secret.empty()) {
      WriteFile(dir.path() / std::string(settings::kSettingsFileName),
                "[Orvane]\nLogJobs=0\n\n[" + std::string(settings::kCipherSection) + "]\n" + std::string(settings::kCipherSecretKey) +
                    "=" + secret + "\n");
    }
    // The folder becomes current only after its INI is complete, so the first cipher call under it
    // reads the whole secret.
    os::SetProgramFolderForTest(dir.path().string());
  }

  TempDir dir_a_{"cipher-a"};
  TempDir dir_b_{"cipher-b"};
};

// Each text runs under both key names, because a fault tied to one derived key would not show
// under the other.
TEST_F(CipherTest, RoundTripIsDeterministicAndUrlSafe) {
  UseFolder(dir_a_, kSecretA);
  std::string big(1 << 20, '\0');
  // The i / 7 term breaks the 256-byte period that i * 131 alone would have: byte 0 is 0, and byte
  // 256 is 36 instead of 0 again.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  // The explicit length 7 keeps the inner NUL and also takes the literal's closing NUL, so that
  // text ends in a NUL byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one byte", "a"},
      {"password", "S3nh@!forte"},
      {"token fields", "base*@*x!usuario!senha!171!texto"},
      {"quotes", "x' OR '1'='1"},
      {"unicode", "ação — 日本語 🙂"},
      {"line breaks and NUL", std::string("a\r\nb\0c", 7)},
      {"1 MiB", big},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    for (std::string_view key : {kChaveInstalacao, kChaveSessao}) {
      std::string c = Cripto(plain, key);
      EXPECT_TRUE(IsUrlSafe(c));
      // For the empty text this also shows that the cipher text is not empty.
      EXPECT_NE(c, plain);
      // Callers compare and look up cipher texts, so a second call has to give the same one.
      EXPECT_EQ(c, Cripto(plain, key));
      EXPECT_EQ(DeCripto(c, key), plain);
    }
  }
}

TEST_F(CipherTest, DistinctTextsGiveDistinctCipherTexts) {
  UseFolder(dir_a_, kSecretA);
  std::set<std::string> seen;
  // The texts differ only in order, length or a trailing blank; the set drops duplicates, so six
  // entries mean that no two collided.
  for (const char* plain : {"", "a", "b", "ab", "ba", "a "}) seen.insert(Cripto(plain));
  EXPECT_EQ(seen.size(), 6u);
}

TEST_F(CipherTest, TamperedTextIsRefused) {
  UseFolder(dir_a_, kSecretA);
  const std::string good = Cripto("usuario!senha!171");
  ASSERT_EQ(DeCripto(good), "usuario!senha!171");
  std::vector<std::string> bad;
  // Every position, each changed to a neighbour in the alphabet.
  for (size_t pos = 0; pos < good.size(); ++pos) {
    std::string t = good;
    // 'A' becomes 'B' and every other character becomes 'A', so each variant differs from the good
    // text in exactly one position.
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    bad.push_back(t);
  }
  // Four Base64 characters hold three whole bytes, so cutting or adding four keeps the length's
  // remainder modulo 4, and the refusal cannot rest on the length alone. Cutting or adding one
  // changes that remainder.
  bad.push_back(good.substr(0, good.size() - 1));
  bad.push_back(good.substr(0, good.size() - 4));
  bad.push_back(good.substr(4));
  bad.push_back(good + "A");
  bad.push_back(good + "AAAA");
  bad.push_back(good + "=");
  // '+' belongs to the standard Base64 alphabet but not to the URL-safe one.
  bad.push_back(good.substr(0, 10) + "+" + good.substr(11));
  bad.push_back(good.substr(0, 10) + " " + good.substr(11));
  bad.push_back("");
  // These 24 characters are well-formed Base64 for 18 zero bytes, so decoding succeeds and the
  // authentication has to refuse them.
  bad.push_back("AAAAAAAAAAAAAAAAAAAAAAAA");
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_THROW(DeCripto(t), CipherError);
  }
}

TEST_F(CipherTest, KeyNamesSelectDifferentKeys) {
  UseFolder(dir_a_, kSecretA);
  std::string inst = Cripto("mesmo texto", kChaveInstalacao);
  std::string sess = Cripto("mesmo texto", kChaveSessao);
  // A name outside the two constants also selects a key of its own.
  std::string other = Cripto("mesmo texto", "outra");
  EXPECT_NE(inst, sess);
  EXPECT_NE(inst, other);
  EXPECT_NE(sess, other);
  EXPECT_THROW(DeCripto(inst, kChaveSessao), CipherError);
  EXPECT_THROW(DeCripto(sess, kChaveInstalacao), CipherError);
}

TEST_F(CipherTest, InstallationSecretDecides) {
  UseFolder(dir_a_, kSecretA);
  std::string under_a = Cripto("texto");
  UseFolder(dir_b_, kSecretB);
  std::string under_b = Cripto("texto");
  EXPECT_NE(under_a, under_b);
  EXPECT_THROW(DeCripto(under_a), CipherError);

  // Another folder (another machine) of the same installation reads it.
  TempDir same("cipher-same");
  // This folder has another path but the same secret, which shows that the path takes no part in
  // the key.
  UseFolder(same, kSecretA);
  EXPECT_EQ(Cripto("texto"), under_a);
  EXPECT_EQ(DeCripto(under_a), "texto");
  // With the secret in the INI, no key file may appear beside it.
  EXPECT_FALSE(fs::exists(same.path() / "Orvane.chave"));
}

TEST_F(CipherTest, BadSecretSettingsFailClearly) {
  UseFolder(dir_a_, "curto");
  try {
    Cripto("x");
    // FAIL() records the failure and returns from the test; it throws nothing, so the handler
    // below does not see it.
    FAIL() << "a short secret was accepted";
  } catch (const CipherError& e) {
    // The message has to name the setting, so that whoever installs the program knows what to
    // correct.
    EXPECT_NE(std::string(e.what()).find(settings::kCipherSecretKey), std::string::npos) << e.what();
  }
  UseFolder(dir_b_, "");
  // Five bytes stand where a created key file holds 32; the file must be refused, not replaced, or
  // texts enciphered earlier would become unreadable.
  WriteFile(dir_b_.path() / "Orvane.chave", "12345");
  try {
    Cripto("x");
    FAIL() << "a damaged key file was accepted";
  } catch (const CipherError& e) {
    EXPECT_NE(std::string(e.what()).find("Orvane.chave"), std::string::npos) << e.what();
  }
}

TEST_F(CipherTest, KeyFileIsCreatedOnceWhenTheSettingIsAbsent) {
  // The capture starts before the first Cripto call, because creating the key file is what logs
  // the warning.
  log::CaptureForTest capture(log::kWarning);
  UseFolder(dir_a_, "");
  const fs::path key_file = dir_a_.path() / "Orvane.chave";
  ASSERT_FALSE(fs::exists(key_file));

  std::string first = Cripto("texto");
  ASSERT_TRUE(fs::exists(key_file));
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = ReadFile(key_file);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(capture.Contains(log::kWarning, "Orvane.chave"));

  // Loaded again (another folder in between): the file is read, not made anew.
  UseFolder(dir_b_, kSecretB);
  EXPECT_NE(Cripto("texto"), first);
  UseFolder(dir_a_, "");
  EXPECT_EQ(Cripto("texto"), first);
  EXPECT_EQ(ReadFile(key_file), key);

  // A folder without the setting but with the same key file shares the texts.
  WriteFile(dir_b_.path() / "Orvane.chave", key);
  // UseFolder with no secret leaves the INI with secret B in place, and that would win over the
  // key file, so it is removed by hand.
  fs::remove(dir_b_.path() / std::string(settings::kSettingsFileName));
  UseFolder(dir_b_, "");
  EXPECT_EQ(DeCripto(first), "texto");
}

// Enciphered credentials on command lines are safe only while other users
// cannot read the secret: the file that holds it is named when they can.
TEST_F(CipherTest, SecretReadableByOthersIsNamed) {
  const fs::path ini = dir_a_.path() / std::string(settings::kSettingsFileName);
  const fs::path key_file = dir_a_.path() / "Orvane.chave";
  struct Caso {
    bool in_ini;  // the secret in the settings INI, else in the key file
    mode_t mode;
    // Whether SegredoExposto() must name the file that holds the secret.
    bool exposto;
  };
  // Only the read bits of group and others (0044) matter: 0640 keeps 0040 of them and is exposed,
  // 0620 keeps none and is not.
  const Caso casos[] = {
      {true, 0600, false}, {true, 0400, false}, {true, 0644, true}, {true, 0640, true}, {true, 0604, true},
      {true, 0620, false},  // writable is another matter; readable is what leaks it
      {false, 0600, false}, {false, 0644, true},  {false, 0640, true},
  };
  for (const Caso& c : casos) {
    // The mode is printed in decimal, so 0644 shows as 420 in a failure trace.
    SCOPED_TRACE(std::to_string(c.in_ini) + " " + std::to_string(c.mode));
    // Both files go first, so each case has one holder of the secret and no permissions left from
    // the case before.
    fs::remove(ini);
    fs::remove(key_file);
    UseFolder(dir_a_, c.in_ini ? kSecretA : "");
    if (!c.in_ini) WriteFile(key_file, std::string(32, 'k'));
    const fs::path holder = c.in_ini ? ini : key_file;
    // The mode is set explicitly because the one a new file gets depends on the process umask.
    ASSERT_EQ(::chmod(holder.c_str(), c.mode), 0);
    EXPECT_EQ(SegredoExposto(), c.exposto ? holder.string() : std::string());
  }
  // An INI without the secret is not it: the key file decides.
  fs::remove(ini);
  // The key file of the last case is still there; this INI is readable by others but holds no
  // secret, so it must not be named.
  WriteFile(ini, "[Orvane]\nLogJobs=0\n");
  ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  EXPECT_EQ(SegredoExposto(), "");

  // The warning names it once per process, at error level (seen by default).
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  log::CaptureForTest capture(log::kError);
  AvisarSegredoExposto();
  AvisarSegredoExposto();
  size_t avisos = 0;
  for (const auto& line : capture.Lines()) avisos += line.text.find(key_file.string()) != std::string::npos;
  EXPECT_EQ(avisos, 1u);
}

TEST_F(CipherTest, ConcurrentFirstUseAgrees) {
  UseFolder(dir_a_, "");
  constexpr int kThreads = 8;
  // The vector has its full size before the threads start, so each one writes its own element
  // without a reallocation or a lock.
  std::vector<std::string> out(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&out, i] {
      out[i] = Cripto("paralelo", i % 2 ? kChaveSessao : kChaveInstalacao);
      EXPECT_EQ(DeCripto(out[i], i % 2 ? kChaveSessao : kChaveInstalacao), "paralelo");
    });
  }
  for (auto& t : threads) t.join();
  // Even threads use one key name and odd ones the other, so out[5] is compared with out[1];
  // threads that had made different keys would disagree here.
  for (int i = 2; i < kThreads; ++i) EXPECT_EQ(out[i], out[i % 2]);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_a_.path())) {
    // Matching the prefix also counts leftovers such as a temporary name with a suffix, not just
    // the final key file.
    if (e.path().filename().string().rfind("Orvane.chave", 0) == 0) ++files;
  }
  EXPECT_EQ(files, 1);
}

// The last text has 80 bytes, more than one 64-byte MD5 block, so the digest has to carry over
// between blocks.
TEST(Md5Test, KnownVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, md5] : cases) EXPECT_EQ(GerarMD5Str(text), md5) << text;
}

TEST(Sha256Test, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The lengths cover each remainder modulo 3: one byte left over gives "==", two give "=", none
  // gives no padding. The bytes fb ff reach values 62 and 63, where the two alphabets differ.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64Decode(c.standard), c.bytes);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(Base64UrlDecode(c.url), c.bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\r\n"), "foobar");
  std::string long_text(100, 'x');
  // 100 bytes become 136 characters, longer than the 64 or 76 at which common encoders break
  // lines.
  EXPECT_EQ(Base64Encode(long_text).find_first_of("\r\n"), std::string::npos);
}

TEST(Base64Test, InvalidTextIsRefused) {
  // "Zh==" has the right shape, but its second character sets bits that belong to no byte;
  // accepting it would give one value two spellings. "Zg==Zg==" carries data after the padding.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!A==", "Zm=v", "Zm9v-_8=", "10.0.0.5", "Zg==Zg=="}) {
    EXPECT_THROW(Base64Decode(bad), CipherError) << bad;
    EXPECT_EQ(Base64DecodeOrEmpty(bad), "") << bad;
  }
  EXPECT_EQ(Base64DecodeOrEmpty("Zm9v"), "foo");
  // Padding, the standard alphabet and blanks are refused here, and so is a single character left
  // over, since its 6 bits cannot fill a byte.
  for (const char* bad : {"Zg==", "+/8", "Z", "Zh", "Zm9v YmFy", "Zm9vY"}) {
    EXPECT_THROW(Base64UrlDecode(bad), CipherError) << bad;
  }
}

}  // namespace
}  // namespace platform::cipher
