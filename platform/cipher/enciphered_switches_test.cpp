/*
 * Checks that a switch value enciphered for a child process is read back in its place, and that
 * other switches pass unchanged. The fixture gives the process a program folder with a fixed
 * secret, so both directions run under one key.
 */
#include "platform/cipher/enciphered_switches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/cipher/cipher.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/settings/settings.h"

namespace platform::cipher {
namespace {

using Args = std::vector<std::string>;

class EncipheredSwitchesTest : public ::testing::Test {
 protected:
  EncipheredSwitchesTest() {
    // The temporary stream closes at the end of this statement, so the INI is complete before the
    // folder becomes current.
    std::ofstream(dir_.path() / std::string(settings::kSettingsFileName))
        << "[" << settings::kCipherSection << "]\n" << settings::kCipherSecretKey << "=segredo-das-chaves\n";
    os::SetProgramFolderForTest(dir_.path().string());
  }
  ~EncipheredSwitchesTest() override { os::SetProgramFolderForTest({}); }

  os::testing::TempDir dir_{"switches-cifrados"};
};

TEST_F(EncipheredSwitchesTest, AValueTravelsEncipheredAndIsReadBackInPlace) {
  // The value holds colons and semicolons of its own besides a password, so splitting a switch at
  // the wrong colon would show.
  const std::string brokers = "http://b1:80;http://u:s3nha@b2:80";
  EXPECT_EQ(SwitchCifravel("ServidorHttp", brokers, false), "/ServidorHttp:" + brokers);
  const std::string cifrado = SwitchCifravel("ServidorHttp", brokers, true);
  EXPECT_TRUE(cifrado.starts_with("/ServidorHttpC:\"")) << cifrado;
  EXPECT_EQ(cifrado.find("s3nha"), std::string::npos) << cifrado;

  const os::Switches lidas = DecifrarSwitches(os::Switches({"/porta:1", cifrado, "-log"}), {"ServidorHttp"});
  EXPECT_EQ(lidas.Args(), (Args{"/porta:1", "/ServidorHttp:" + brokers, "-log"}));
  EXPECT_EQ(lidas.Value("servidorhttp"), brokers);
  // Any prefix and letter case, as every switch reads.
  EXPECT_EQ(DecifrarSwitches(os::Switches({"-servidorhttpc:" + Cripto("x")}), {"ServidorHttp"}).Args(),
            (Args{"/ServidorHttp:x"}));
}

TEST_F(EncipheredSwitchesTest, OtherSwitchesStayAndATextThatDoesNotDecipherIsRefused) {
  // Three reasons to stay: a plain value, a name that was not asked for (its value is never
  // deciphered), and an enciphered form without a value.
  const Args outras{"/ServidorHttp:http://b:80", "/notifyserverC:\"abc\"", "/ServidorHttpC"};
  EXPECT_EQ(DecifrarSwitches(os::Switches(outras), {"ServidorHttp"}).Args(), outras);
  EXPECT_THROW(DecifrarSwitches(os::Switches({"/ServidorHttpC:\"nao-e-cifra\""}), {"ServidorHttp"}), CipherError);

  // A program's own switches: refused, not thrown, so its main ends cleanly.
  const char* argv[] = {"VemoExe", "/porta:1", "/ServidorHttpC:\"nao-e-cifra\""};
  // The program name in argv[0] is no switch; the bad third argument gives nullopt.
  EXPECT_FALSE(LerSwitchesDecifrados(3, argv, {"ServidorHttp"}).has_value());
  const char* boa[] = {"VemoExe", "/porta:1"};
  EXPECT_EQ(LerSwitchesDecifrados(2, boa, {"ServidorHttp"})->Args(), (Args{"/porta:1"}));
}

}  // namespace
}  // namespace platform::cipher
