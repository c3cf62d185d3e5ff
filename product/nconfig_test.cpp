/*
 * Tests of the configuration object and the version readers, run against real files in a temporary
 * folder. Each case writes an INI or trace file first, then asks a TnConfig pointed at that
 * folder. Settings are cached until Recarregar, so a changed settings file needs a reload or a
 * fresh object, while cloud.trace is looked at on every call. The tests that redirect the program
 * folder put it back at their end, because that override and nConfig() are shared by the whole
 * process.
 */
#include "product/nconfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/settings/settings.h"

namespace product {

namespace os = platform::os;
namespace settings = platform::settings;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so each starts with its own TempDir and no
// settings, trace or version file.
class NConfigTest : public ::testing::Test {
 protected:
  // The trailing '/' matters: file names are appended directly, and PastaPrograma is compared with
  // this exact text.
  std::string Folder() const { return dir_.path().string() + "/"; }
  // The temporary stream truncates an earlier file and is closed at the end of the statement, so
  // the text is on disk before the next read.
  void WriteSettings(const std::string& text) { std::ofstream(dir_.path() / settings::kSettingsFileName) << text; }
  std::string TracePath() const { return Folder() + std::string(kCloudTraceFileName); }
  // What node control's AtualizarTrace does when switching trace on.
  void TraceOn(const std::string& ignorar) { os::WriteIniString(TracePath(), "ignore", "requests", ignorar); }

  os::testing::TempDir dir_{"nconfig"};
};

TEST_F(NConfigTest, DefaultsWithoutSettingsFile) {
  TnConfig config(Folder());
  EXPECT_FALSE(config.GetIgnorarControleConexao());
  EXPECT_TRUE(config.GetUtilizarShowForm());
  EXPECT_FALSE(config.GetNaoForcarPadroes());
  EXPECT_FALSE(config.GetHabilitarNovoBalance());
  EXPECT_FALSE(config.GetDesabilitarCompartilharModulo());
  EXPECT_FALSE(config.GetLogJobs());
  EXPECT_TRUE(config.GetReaproveitarExecutorJobs());
  EXPECT_FALSE(config.GetLogarServico());
  EXPECT_FALSE(config.GetDesligarThreadsZabriFenwo());
  EXPECT_FALSE(config.GetDesabilitarNovoTermo());
  EXPECT_EQ(config.GetLimiteUserObjects(), 8000);
  EXPECT_EQ(config.GetArquivoUsuarios(), Folder() + "usuarios.ini");
  // The durations compare across units: 10 minutes equal the default of 600000 ms.
  EXPECT_EQ(config.GetLimiteSleep(), 10min);
  EXPECT_EQ(config.GetLimiteRegistrosConsulta(), 10000);
  EXPECT_FALSE(config.GetCloudTrace());
}

// Table of INI texts, each with the getters it must affect. It covers accepted spellings, values
// of the wrong kind, values out of range, and relative and absolute paths.
TEST_F(NConfigTest, SettingsOverrideAndBadValuesFallBack) {
  struct Case {
    const char* ini;
    std::function<void(TnConfig&)> check;
  } cases[] = {
      {"[Orvane]\nIgnorarControleConexao=1\nUtilizarShowForm=0\nNaoForcarPadroes=true\n"
       "HabilitarNovoBalance=TRUE\nDesabilitarCompartilharModulo=1\nLogJobs=1\nLogarServico=1\n"
       "DesligarThreadsZabriFenwo=1\nDesabilitarNovoTermo=1\n",
       [](TnConfig& c) {
         // The values here are the opposite of the defaults, so a key that was not read would fail
         // its check. "true" and "TRUE" stand beside 1 to cover the other boolean spellings.
         EXPECT_TRUE(c.GetIgnorarControleConexao());
         EXPECT_FALSE(c.GetUtilizarShowForm());
         EXPECT_TRUE(c.GetNaoForcarPadroes());
         EXPECT_TRUE(c.GetHabilitarNovoBalance());
         EXPECT_TRUE(c.GetDesabilitarCompartilharModulo());
         EXPECT_TRUE(c.GetLogJobs());
         EXPECT_TRUE(c.GetLogarServico());
         EXPECT_TRUE(c.GetDesligarThreadsZabriFenwo());
         EXPECT_TRUE(c.GetDesabilitarNovoTermo());
       }},
      {"[orvane]\nlogjobs = 1\n", [](TnConfig& c) { EXPECT_TRUE(c.GetLogJobs()); }},  // names without case
      {"[Outra]\nLogJobs=1\n", [](TnConfig& c) { EXPECT_FALSE(c.GetLogJobs()); }},   // wrong section
      {"[Orvane]\nUtilizarShowForm=talvez\nLogJobs=\n",
       [](TnConfig& c) {
         // This setting defaults to true, so "talvez" falling back to the default can be told
         // apart from being read as false.
         EXPECT_TRUE(c.GetUtilizarShowForm());
         EXPECT_FALSE(c.GetLogJobs());
       }},
      {"[Orvane]\nReaproveitarExecutorJobs=0\n", [](TnConfig& c) { EXPECT_FALSE(c.GetReaproveitarExecutorJobs()); }},
      {"[Orvane]\nLimiteUserObjects=300\nLimiteSleepMs=0\nLimiteRegistrosConsulta=500\n",
       [](TnConfig& c) {
         EXPECT_EQ(c.GetLimiteUserObjects(), 300);
         // Zero is a valid sleep limit and is kept, whereas the two other limits accept nothing
         // below 1.
         EXPECT_EQ(c.GetLimiteSleep(), 0ms);
         EXPECT_EQ(c.GetLimiteRegistrosConsulta(), 500);
       }},
      {"[Orvane]\nLimiteUserObjects=0\nLimiteSleepMs=-1\nLimiteRegistrosConsulta=0\n",
       [](TnConfig& c) {
         EXPECT_EQ(c.GetLimiteUserObjects(), 8000);
         EXPECT_EQ(c.GetLimiteSleep(), 10min);
         EXPECT_EQ(c.GetLimiteRegistrosConsulta(), 10000);  // no way to switch the bound off
       }},
      {"[Orvane]\nLimiteUserObjects=abc\nLimiteSleepMs=5s\nLimiteRegistrosConsulta=-3\n",
       [](TnConfig& c) {
         // "abc" and "5s" fail because they are not whole numbers, the suffix included; -3 is a
         // number but lies below the minimum of 1.
         EXPECT_EQ(c.GetLimiteUserObjects(), 8000);
         EXPECT_EQ(c.GetLimiteSleep(), 10min);
         EXPECT_EQ(c.GetLimiteRegistrosConsulta(), 10000);
       }},
      {"[Orvane]\nArquivoUsuarios=conf/adm.ini\n",
       [this](TnConfig& c) { EXPECT_EQ(c.GetArquivoUsuarios(), Folder() + "conf/adm.ini"); }},
      {"[Orvane]\nArquivoUsuarios=/etc/orvane/usuarios.ini\n",
       [](TnConfig& c) { EXPECT_EQ(c.GetArquivoUsuarios(), "/etc/orvane/usuarios.ini"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    WriteSettings(c.ini);
    // A new object per case is required, since one that had already read its settings would keep
    // answering from the previous case.
    TnConfig config(Folder());
    c.check(config);
  }
}

TEST_F(NConfigTest, ValuesAreReadOnceUntilRecarregar) {
  WriteSettings("[Orvane]\nLogJobs=1\n");
  TnConfig config(Folder());
  EXPECT_TRUE(config.GetLogJobs());
  WriteSettings("[Orvane]\nLogJobs=0\n");
  // The file already says 0, but the first getter cached 1 and only Recarregar replaces it.
  EXPECT_TRUE(config.GetLogJobs());
  config.Recarregar();
  EXPECT_FALSE(config.GetLogJobs());
}

// A failed reload must leave the earlier values in place. LogJobs=1 differs from the default, so
// the last check would also notice a silent reset to defaults.
TEST_F(NConfigTest, UnreadableSettingsFileRaisesAndKeepsTheValues) {
  WriteSettings("[Orvane]\nLogJobs=1\n");
  TnConfig config(Folder());
  EXPECT_TRUE(config.GetLogJobs());
  fs::remove(dir_.path() / settings::kSettingsFileName);
  fs::create_directory(dir_.path() / settings::kSettingsFileName);  // exists, cannot be read as a file
  EXPECT_THROW(config.Recarregar(), std::system_error);
  EXPECT_TRUE(config.GetLogJobs());
}

// One object is kept throughout, with no Recarregar, to show that creating, rewriting and deleting
// cloud.trace each take effect at the next call.
TEST_F(NConfigTest, CloudTraceFollowsTheFileWithinOneCall) {
  TnConfig config(Folder());
  EXPECT_FALSE(config.GetCloudTrace());
  EXPECT_FALSE(config.GetCloudTrace("/root/ServicoModulo.Echo"));

  TraceOn("nCloneControl.Alive; .GetInfo");
  EXPECT_TRUE(config.GetCloudTrace());
  // Entries come back split at ';', trimmed and in lower case, ready to be compared with a
  // lower-cased request.
  EXPECT_EQ(config.GetCloudTraceIgnorar(), (std::vector<std::string>{"nclonecontrol.alive", ".getinfo"}));
  EXPECT_TRUE(config.GetCloudTrace("/root/ServicoModulo.Echo"));
  EXPECT_FALSE(config.GetCloudTrace("/root/NCLONECONTROL.ALIVE"));
  // Matching is by substring: ".getinfo" is found inside "/root/nclonecontrol.getinfo?x=1", so
  // neither the prefix nor the query text prevents the match.
  EXPECT_FALSE(config.GetCloudTrace("/root/nCloneControl.GetInfo?x=1"));

  // A new list is seen at the next call, also when the file keeps its size.
  TraceOn("nCloneControl.Alivx, .GetInfo");
  // The new text has the same length as the old one, and its entry "nclonecontrol.alivx" no longer
  // occurs in this request. A list kept because the size was unchanged would still ignore it.
  EXPECT_TRUE(config.GetCloudTrace("/root/nCloneControl.Alive"));
  TraceOn("");
  // An empty list leaves trace on and ignores nothing, so GetInfo is traced again.
  EXPECT_TRUE(config.GetCloudTraceIgnorar().empty());
  EXPECT_TRUE(config.GetCloudTrace("/root/nCloneControl.GetInfo"));

  fs::remove(TracePath());
  EXPECT_FALSE(config.GetCloudTrace());
  EXPECT_TRUE(config.GetCloudTraceIgnorar().empty());

  // The file's presence is the switch, whatever it holds.
  std::ofstream(TracePath()) << "not an ini\n[ignore\n";
  EXPECT_TRUE(config.GetCloudTrace("/root/x"));
  fs::remove(TracePath());
  EXPECT_FALSE(config.GetCloudTrace("/root/x"));
}

// Works on the object that outlives the test, so everything it changes has to be undone before it
// ends.
TEST_F(NConfigTest, ProcessWideObjectFollowsTheProgramFolder) {
  os::SetProgramFolderForTest(dir_.path().string());
  EXPECT_EQ(nConfig().PastaPrograma(), Folder());
  EXPECT_FALSE(nConfig().GetCloudTrace());
  TraceOn("x");
  EXPECT_TRUE(nConfig().GetCloudTrace());
  WriteSettings("[Orvane]\nHabilitarNovoBalance=1\n");
  nConfig().Recarregar();
  EXPECT_TRUE(nConfig().GetHabilitarNovoBalance());
  fs::remove(TracePath());
  fs::remove(dir_.path() / settings::kSettingsFileName);
  // Reloading while the folder override is still active, with the INI already deleted, brings back
  // the defaults. After the override is cleared, the reload would read the real program folder
  // instead.
  nConfig().Recarregar();
  os::SetProgramFolderForTest({});
  EXPECT_FALSE(nConfig().GetHabilitarNovoBalance());
}

TEST_F(NConfigTest, VersionAndBuildFromVersaoIni) {
  std::ofstream(dir_.path() / kVersaoFileName) << "[Versao]\nVersao=2024.3.1.7\nBuild=1432\nDataBuild=2024-03-05\n";
  EXPECT_EQ(PegarVersaoProduto(Folder()), "2024.3.1.7");
  ProductBuild build = PegarBuildProduto(Folder());
  EXPECT_EQ(build.build, "1432");
  EXPECT_EQ(build.data, std::chrono::year(2024) / 3 / 5);

  os::SetProgramFolderForTest(dir_.path().string());
  // With no argument the reader uses the program folder, which the override above points at the
  // same Versao.ini.
  EXPECT_EQ(PegarVersaoProduto(), "2024.3.1.7");
  os::SetProgramFolderForTest({});
}

TEST_F(NConfigTest, VersionDefaultsWhenMissingOrBad) {
  EXPECT_EQ(PegarVersaoProduto(Folder()), "0.0.0.0");
  EXPECT_EQ(PegarBuildProduto(Folder()).build, "0");
  // The default date comes from the program file, so only its validity can be checked here, not a
  // fixed day.
  EXPECT_TRUE(PegarBuildProduto(Folder()).data.ok());

  // In order: a day that does not exist, another date layout, text after a complete date, and an
  // empty value.
  for (const char* bad : {"2024-02-30", "05/03/2024", "2024-03-05x", ""}) {
    std::ofstream(dir_.path() / kVersaoFileName) << "[Versao]\nDataBuild=" << bad << "\n";
    ProductBuild build = PegarBuildProduto(Folder());
    EXPECT_TRUE(build.data.ok()) << bad;
    // Two of the bad texts contain 5 March 2024, so getting that day back would mean the reader
    // had accepted a malformed date.
    EXPECT_NE(build.data, std::chrono::year(2024) / 3 / 5) << bad;
  }
}

}  // namespace
}  // namespace product
