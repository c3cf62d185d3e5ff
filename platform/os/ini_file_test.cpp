#include "platform/os/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/os/testing/temp_dir.h"

namespace platform::os {
namespace {

namespace fs = std::filesystem;

constexpr char kSample[] =
    "; settings of the node\n"
    "[Config]\n"
    "Porta = 8080\n"
    "vazio=\n"
    "  Nome  =  a b  \n"
    "quoted=\"x y\"\n"
    "single='z'\n"
    "neg=-5\n"
    "bad=12abc\n"
    "flagT=TRUE\n"
    "flagF=false\n"
    "flag2=2\n"
    "flagX=yes\n"
    "dup=first\n"
    "dup=second\n"
    "eq=a=b\n"
    "not a key line\n"
    "\n"
    "# connections follow\n"
    "[ Conexao ]\n"
    "Banco=demo\n"
    "[config]\n"
    "porta=9999\n";

struct ReadCase {
  const char* section;
  const char* key;
  std::string str;  // ReadString with default "def"
  int64_t num;      // ReadInteger with default -1
  bool flag;        // ReadBool with default false
};

TEST(IniFile, ReadTable) {
  IniFile ini = IniFile::FromText(kSample);
  const std::vector<ReadCase> cases = {
      {"config", "porta", "8080", 8080, true},       // case-insensitive, first section wins
      {"CONFIG", "PORTA", "8080", 8080, true},
      {"Config", "vazio", "", -1, false},            // present empty value wins over the default
      {"Config", "nome", "a b", -1, false},          // key and value trimmed
      {"Config", "quoted", "x y", -1, false},        // surrounding quotes dropped
      {"Config", "single", "z", -1, false},
      {"Config", "neg", "-5", -5, true},
      {"Config", "bad", "12abc", -1, false},         // bad integer reads as default
      {"Config", "flagT", "TRUE", -1, true},
      {"Config", "flagF", "false", -1, false},
      {"Config", "flag2", "2", 2, true},
      {"Config", "dup", "first", -1, false},         // first key wins
      {"Config", "eq", "a=b", -1, false},            // only the first '=' splits
      {"Config", "missing", "def", -1, false},
      {"conexao", "banco", "demo", -1, false},       // section name trimmed
      {"Missing", "porta", "def", -1, false},
      {"Conexao", "porta", "def", -1, false},        // keys belong to their own section
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "def"), c.str);
    EXPECT_EQ(ini.ReadInteger(c.section, c.key, -1), c.num);
    EXPECT_EQ(ini.ReadBool(c.section, c.key, false), c.flag);
  }
  EXPECT_TRUE(ini.ReadBool("Config", "flagX", true));  // neither number nor true/false: default
  EXPECT_TRUE(ini.ReadBool("Config", "vazio", true));
  EXPECT_TRUE(ini.KeyExists("config", "VAZIO"));
  EXPECT_FALSE(ini.KeyExists("config", "missing"));
  EXPECT_TRUE(ini.SectionExists("CONEXAO"));
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Config", "Conexao"}));
  EXPECT_EQ(ini.Keys("config"), (std::vector<std::string>{"Porta", "vazio", "Nome", "quoted", "single", "neg", "bad",
                                                          "flagT", "flagF", "flag2", "flagX", "dup", "eq"}));
  EXPECT_TRUE(ini.Keys("missing").empty());
  // Untouched, the text comes back byte for byte.
  EXPECT_EQ(ini.ToText(), kSample);
  EXPECT_FALSE(ini.Changed());
}

TEST(IniFile, WritesKeepEverythingElseInPlace) {
  IniFile ini = IniFile::FromText(
      "; top\n"
      "[a]\n"
      "one=1\n"
      "; about two\n"
      "Two = 2\n"
      "\n"
      "; section b follows\n"
      "[b]\n"
      "x=1\n");
  ini.WriteString("A", "TWO", "  22 ");      // in place, key keeps its spelling, value trimmed
  ini.WriteInteger("a", "three", 3);         // after the last key of [a], before the blank and comment
  ini.WriteBool("new", "on", true);          // new section at the end
  ini.WriteBool("new", "off", false);
  EXPECT_TRUE(ini.Changed());
  EXPECT_EQ(ini.ToText(),
            "; top\n"
            "[a]\n"
            "one=1\n"
            "; about two\n"
            "Two=22\n"
            "three=3\n"
            "\n"
            "; section b follows\n"
            "[b]\n"
            "x=1\n"
            "\n"
            "[new]\n"
            "on=1\n"
            "off=0\n");
  EXPECT_TRUE(ini.ReadBool("new", "on", false));
  EXPECT_FALSE(ini.ReadBool("new", "off", true));

  IniFile same = IniFile::FromText("[a]\r\nk = v\r\n");
  same.WriteString("a", "k", "v");  // same value: nothing to save
  EXPECT_FALSE(same.Changed());
  same.WriteString("a", "n", "w");
  EXPECT_EQ(same.ToText(), "[a]\r\nk = v\r\nn=w\r\n");  // CRLF files stay CRLF

  IniFile empty;
  empty.WriteString("s", "k", "v");
  EXPECT_EQ(empty.ToText(), "[s]\nk=v\n");  // no leading blank line in an empty file
}

TEST(IniFile, EraseKeyAndSection) {
  IniFile ini = IniFile::FromText("[a]\nk=1\nK=2\nm=3\n[b]\nk=1\n[A]\nk=9\n");
  ini.EraseKey("a", "k");
  EXPECT_FALSE(ini.KeyExists("a", "k"));  // every copy goes
  EXPECT_EQ(ini.ReadString("b", "k"), "1");
  ini.EraseSection("a");
  EXPECT_FALSE(ini.SectionExists("a"));   // the duplicate [A] too
  EXPECT_EQ(ini.ToText(), "[b]\nk=1\n");
  ini.EraseKey("b", "missing");
  ini.EraseSection("missing");
  EXPECT_EQ(ini.ToText(), "[b]\nk=1\n");
}

TEST(IniFile, BadNamesAndValuesAreRefused) {
  IniFile ini;
  EXPECT_THROW(ini.WriteString("", "k", "v"), std::invalid_argument);
  EXPECT_THROW(ini.WriteString("a]", "k", "v"), std::invalid_argument);
  EXPECT_THROW(ini.WriteString("a", " ", "v"), std::invalid_argument);
  EXPECT_THROW(ini.WriteString("a", "k=1", "v"), std::invalid_argument);
  EXPECT_THROW(ini.WriteString("a", "k", "line\nbreak"), std::invalid_argument);
  EXPECT_EQ(ini.ToText(), "");
  EXPECT_THROW(ini.Save(), std::logic_error);
}

class IniFileOnDisk : public ::testing::Test {
 protected:
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TempDir temp_{"ini_test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(IniFileOnDisk, MissingFileReadsEmptySaveKeepsModeAndLeavesNoTemporary) {
  fs::path file = dir_ / "VemoExe.ini";
  IniFile ini = IniFile::Load(file.string());
  EXPECT_TRUE(ini.Sections().empty());
  EXPECT_EQ(ini.ReadInteger("config", "porta", 8080), 8080);
  ini.WriteString("config", "porta", "9000");
  ini.Save();
  EXPECT_FALSE(ini.Changed());
  EXPECT_EQ(Slurp(file), "[config]\nporta=9000\n");

  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);  // 0600: a connection file
  IniFile again = IniFile::Load(file.string());
  again.WriteString("config", "nome", "x");
  again.Save();
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(IniFile::Load(file.string()).ReadString("config", "nome"), "x");

  // Saved through a symbolic link, the link stays and its target changes.
  fs::path link = dir_ / "link.ini";
  fs::create_symlink(file, link);
  IniFile via_link = IniFile::Load(link.string());
  via_link.WriteString("config", "porta", "1");
  via_link.Save();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(IniFile::Load(file.string()).ReadString("config", "porta"), "1");

  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);  // the file and the link: no temporary left behind
}

TEST_F(IniFileOnDisk, UnreadableFileAndUnwritableFolderAreErrors) {
  EXPECT_THROW(IniFile::Load(dir_.string()), std::system_error);  // a folder is no INI file
  IniFile ini;
  ini.WriteString("a", "k", "v");
  EXPECT_THROW(ini.SaveAs((dir_ / "no" / "such" / "x.ini").string()), std::system_error);
}

TEST_F(IniFileOnDisk, ConcurrentUpdatesLoseNothing) {
  std::string file = (dir_ / "Orvane.conexao.ini").string();
  constexpr int kThreads = 8, kKeys = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        WriteIniString(file, "base" + std::to_string(t % 2), "k" + std::to_string(t) + "_" + std::to_string(k),
                       std::to_string(k));
      }
    });
  }
  for (auto& th : threads) th.join();
  IniFile ini = IniFile::Load(file);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(ini.ReadInteger("base" + std::to_string(t % 2), "k" + std::to_string(t) + "_" + std::to_string(k), -1), k);
    }
  }
  // An update that changes nothing does not rewrite the file.
  EXPECT_FALSE(WriteIniString(file, "base0", "k0_0", "0"));
  EXPECT_TRUE(WriteIniString(file, "base0", "k0_0", "changed"));
}

}  // namespace
}  // namespace platform::os
