/*
 * Exercises the object model from identifiers up to folders, menus and locale defaults. Most tests
 * write a small tree of files into a temporary folder or build a local list, call one function and
 * compare the resulting action names, their order included. Some tests reach process-wide state
 * instead: the main action list, the program folder, nConfig and the format settings are reset at
 * the end of the test that changes them, because later tests run in the same process. The class
 * list filled by AbrirPacotes stays filled.
 */
#include "product/product_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/db/testing/test_databases.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/settings/settings.h"
#include "product/date_time.h"
#include "product/nconfig.h"
#include "product/product_demo.h"

namespace product {

namespace os = platform::os;
namespace settings = platform::settings;

namespace {

namespace fs = std::filesystem;

// Parent folders are created first because an ofstream does not create them. The stream is a
// temporary, so it is closed when the statement ends and the text can be read as soon as the
// function returns. Writing to the same path again replaces the content.
void Gravar(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Returns the names in list order, so one comparison checks the count, the names and their
// sequence.
std::vector<std::string> Nomes(const TnActionList& lista) {
  std::vector<std::string> out;
  for (int i = 0; i < lista.Count(); ++i) out.push_back(lista.Actions(i).Name());
  return out;
}

// ---- action lists ------------------------------------------------------------

TEST(ValidIdentTest, Table) {
  struct Caso {
    std::string_view texto;
    std::string_view ident;
    bool valido;
  };
  // Each invalid byte becomes one underscore, so the space and the hyphen give one each and "ç",
  // two bytes in UTF-8, gives two. A leading digit is kept behind an added underscore, and an
  // empty text becomes "_".
  for (const Caso& c : std::vector<Caso>{{"actTnCadEstab", "actTnCadEstab", true},
                                         {"act nrw-Balanço", "act_nrw_Balan__o", false},
                                         {"1abc", "_1abc", false},
                                         {"", "_", false},
                                         {"_x9", "_x9", true}}) {
    EXPECT_EQ(PegarValidIdent(c.texto), c.ident) << c.texto;
    EXPECT_EQ(IsValidIdent(c.texto), c.valido) << c.texto;
    // Cleaning must end in a valid name for every row, since Criar refuses names such as "1x".
    EXPECT_TRUE(IsValidIdent(PegarValidIdent(c.texto))) << c.texto;
  }
}

TEST(ActionListTest, NamesAreUniqueWithoutRegardToCase) {
  TnActionList lista("actList");
  // The reference is used again after another action is added and after renames, so the list has
  // to keep an action at the same address.
  Action& a = lista.Criar("actUm");
  lista.Criar("actDois");
  EXPECT_THROW(lista.Criar("ACTUM"), EnNomeComponente);
  EXPECT_THROW(lista.Criar("1x"), EnNomeComponente);
  // The two refused calls must leave nothing behind in the list.
  EXPECT_EQ(lista.Count(), 2);
  EXPECT_EQ(lista.Find("actdois"), &lista.Actions(1));
  EXPECT_EQ(a.ActionList(), &lista);

  EXPECT_THROW(lista.Rename(a, "ActDois"), EnNomeComponente);
  // A refused rename keeps the old name.
  EXPECT_EQ(a.Name(), "actUm");
  EXPECT_THROW(lista.Rename(a, ""), EnNomeComponente);
  lista.Rename(a, "ACTUM");  // its own name in other case
  EXPECT_EQ(a.Name(), "ACTUM");
  lista.Rename(a, "actTres");
  // Find follows the rename: the old name is free again and the new one is found in any case.
  EXPECT_EQ(lista.Find("actUm"), nullptr);
  EXPECT_EQ(lista.Find("acttres"), &a);
}

TEST(ActionListTest, MoveKeepsTheActionWhereTheNameIsTaken) {
  TnActionList origem, destino;
  origem.Criar("actA");
  origem.Criar("actB");
  destino.Criar("actB");
  Action& movida = origem.MoverPara(0, destino);
  EXPECT_EQ(movida.ActionList(), &destino);
  // Moving actA shifted actB down to index 0, so the same index now names the action that
  // collides. The refusal must leave it in the source list, not lose it between the two.
  EXPECT_THROW(origem.MoverPara(0, destino), EnNomeComponente);
  EXPECT_EQ(Nomes(origem), std::vector<std::string>{"actB"});
  EXPECT_EQ(Nomes(destino), (std::vector<std::string>{"actB", "actA"}));
  EXPECT_EQ(origem.Find("actA"), nullptr);
}

TEST(ActionListTest, RightsAndMainAction) {
  TnActionList lista;
  Action& a = lista.Criar("actX");
  // With no callback set, the right is 0; afterwards the callback's answer is passed on unchanged.
  EXPECT_EQ(lista.PegarDireito(a), 0);
  lista.SetOnPegarDireito([](const Action&) -> AccessRights { return 56; });
  EXPECT_EQ(lista.PegarDireito(a), 56);

  EXPECT_EQ(MainAction("actX"), nullptr);
  SetFnActionListDireitos(&lista);
  EXPECT_EQ(MainAction("ACTX"), &a);
  EXPECT_EQ(MainAction("actY"), nullptr);
  // The list is local to this test, so the global pointer has to be cleared before it is
  // destroyed.
  SetFnActionListDireitos(nullptr);
}

// ---- classes -------------------------------------------------------------------

TEST(ClassListTest, DemoProductRegistersOnceAndDeclaresItsActions) {
  // A local list keeps the count independent of whether another test has already opened the
  // packages.
  TnClassList lista;
  RegistrarProdutoDemo(lista);
  const int total = lista.Count();
  RegistrarProdutoDemo(lista);
  // The second registration finds every name taken. Comparing with the first total, not a fixed
  // number, lets the demo product gain classes.
  EXPECT_EQ(lista.Count(), total);

  auto estab = std::dynamic_pointer_cast<const FormClass>(lista.Find("tncadestab"));
  ASSERT_NE(estab, nullptr);
  TnActionList staging;
  // The class does not belong to this module, so it creates nothing and does not throw.
  estab->CriarActions(staging, {}, {TnPerModulo::npmnFPA});
  EXPECT_TRUE(staging.Empty());
  estab->CriarActions(staging, {}, {TnPerModulo::npmnFIS});
  ASSERT_EQ(staging.Count(), 1);
  EXPECT_EQ(staging.Actions(0).Name(), "actTnCadEstab");
  EXPECT_EQ(staging.Actions(0).classe, estab.get());
  // The same module again: the name is taken in the list.
  EXPECT_THROW(estab->CriarActions(staging, {}, {TnPerModulo::npmnCTB}), EnNomeComponente);

  auto aux = lista.Find("TnUtilProcInfo");
  ASSERT_NE(aux, nullptr);
  // A registered class may be neither a form nor a data module. Code that walks the list must
  // therefore test the cast before asking for actions.
  EXPECT_EQ(dynamic_cast<const ClassWithActions*>(aux.get()), nullptr);
}

TEST(ModulosTest, EnumeratorNamesHaveSevenCharacters) {
  for (TnPerModulo m : TodosModulos()) {
    EXPECT_EQ(NomeModulo(m).size(), kTamanhoNomeModulo) << NomeModulo(m);
    EXPECT_FALSE(STR_nPerModulo(m).empty());
  }
  // The count is written by hand beside the enumeration; this ties the two together, here 2 == 3 -
  // 1. Adding a module means changing both.
  EXPECT_EQ(static_cast<int>(FnPerModuloHigh), kQuantModulos - 1);
  EXPECT_EQ(STR_nPerModulo(static_cast<TnPerModulo>(2)), "Folha de Pagamento");
}

TEST(AbrirPacotesTest, RecordsEachPackageOnce) {
  std::vector<std::string> pacotes{"Outro"};
  AbrirPacotes(pacotes);
  AbrirPacotes(pacotes);
  // "Outro" keeps its place, new packages follow it in opening order, and the second call adds
  // none.
  EXPECT_EQ(pacotes, (std::vector<std::string>{"Outro", "OrvaneBase", "KitroCTB", "KitroFIS", "KitroFPA"}));
  EXPECT_NE(nClassList().Find("TnDPExemplo"), nullptr);
}

TEST(ConfigurarPadroesLocaleTest, AppliesTheLocaleUnlessNaoForcarPadroes) {
  os::testing::TempDir dir;
  const LocaleFormat salvo = FormatSettings();
  // Points the settings lookup at the temporary folder, so the file written in the loop is the one
  // nConfig reads.
  os::SetProgramFolderForTest(dir.path().string());
  for (bool nao_forcar : {true, false}) {
    // Each pass starts from the default format, whose decimal separator is '.', so a ',' can only
    // come from the call under test.
    SetFormatSettings(LocaleFormat{});
    Gravar(dir.path() / settings::kSettingsFileName, nao_forcar ? "[Orvane]\nNaoForcarPadroes=1\n" : "[Orvane]\n");
    nConfig().Recarregar();
    EXPECT_EQ(ConfigurarPadroesLocale(), !nao_forcar);
    EXPECT_EQ(FormatSettings().decimal_separator, nao_forcar ? '.' : ',') << nao_forcar;
  }
  // The file goes first and nConfig is reloaded while the program folder is still the temporary
  // one, so no test setting stays loaded once the folder is reset.
  fs::remove(dir.path() / settings::kSettingsFileName);
  nConfig().Recarregar();
  os::SetProgramFolderForTest({});
  SetFormatSettings(salvo);
}

// ---- folders -------------------------------------------------------------------

TEST(CaminhosPowerTest, DefaultsProductIniAndConnectionIni) {
  os::testing::TempDir dir;
  const std::string pasta = dir.path().string() + "/";
  Gravar(dir.path() / "produto.ini",
         "[PowerCaminhos]\nRelatorio=/srv/rel\nUsuRelatorio=usu/rel\nUsuConsultas=/srv/consultas\n");
  // The section [outra] sets UsuRelatorio only to show that another database's section is ignored.
  Gravar(dir.path() / "conexao.ini", "[demo]\nArquivo=x.db\nUsuConsultas=cliente/consultas\n[outra]\nUsuRelatorio=/z\n");

  // "DEMO" must match the section [demo], so case does not count. Passing all four arguments keeps
  // the real program folder and current database out of the test.
  PowerPaths c = LerCaminhosPower(pasta, pasta + "produto.ini", pasta + "conexao.ini", "DEMO");
  // An absolute value is kept as it is and only gains the trailing '/'.
  EXPECT_EQ(c.Relatorio, "/srv/rel/");
  EXPECT_EQ(c.UsuRelatorio, pasta + "usu/rel/");                 // product INI, relative
  EXPECT_EQ(c.UsuConsultas, pasta + "cliente/consultas/");       // connection INI wins
  EXPECT_EQ(c.RelatorioSeq, pasta + "RelatorioSeq/");
  EXPECT_EQ(c.UsuRelatorioSeq, pasta + "Usuario/RelatorioSeq/");
  EXPECT_EQ(c.PlanilhaCTB, pasta + "PlanilhaCTB/");
  EXPECT_EQ(c.UsuPlanilhaCTB, pasta + "Usuario/PlanilhaCTB/");
  EXPECT_EQ(c.Processos, pasta + "Processos/");
  EXPECT_EQ(c.UsuProcessos, pasta + "Usuario/Processos/");

  // Missing files: every default.
  PowerPaths d = LerCaminhosPower(pasta, pasta + "nao.ini", pasta + "nao2.ini", "demo");
  EXPECT_EQ(d.Relatorio, pasta + "Relatorio/");
  EXPECT_EQ(d.UsuConsultas, pasta + "UsuConsultas/");
  EXPECT_EQ(JuntarPastas("a/", "b/"), "a/|b/");
}

// ---- file and report-menu actions ---------------------------------------------

TEST(GerarActionPowerTest, OneActionPerFileOfEachFolderAndModule) {
  os::testing::TempDir dir;
  const fs::path prod = dir.path() / "prod", usu = dir.path() / "usu";
  // The upper-case extension must still match "nrs", while the .nrk file beside it is only a
  // companion and gets no action of its own.
  Gravar(prod / "npmnCTB" / "Balanco.NRS");
  Gravar(prod / "npmnCTB" / "Balanco.nrk");
  Gravar(prod / "npmnCTB" / "Ativo 2.nrs");
  Gravar(prod / "npmnCTB" / "outro.txt");
  Gravar(prod / "npmnFIS" / "Livro.nrs");
  Gravar(usu / "npmnCTB" / "Balanco.nrs");  // same name in the user folder

  TnActionList lista;
  // The trailing '|' adds an empty folder part, which must be skipped.
  GerarActionPower(JuntarPastas(prod.string(), usu.string()) + "|", lista, {}, {TnPerModulo::npmnCTB}, 3,
                   "Relatórios\\Seqüência", "nrs", "nrk");
  // The product folder comes first, in file-name order. The user's Balanco then finds
  // "actnrs_Balanco" taken and gets "_2".
  ASSERT_EQ(Nomes(lista), (std::vector<std::string>{"actnrs_Ativo_2", "actnrs_Balanco", "actnrs_Balanco_2"}));
  auto& balanco = dynamic_cast<TnActionPower&>(lista.Actions(1));
  EXPECT_EQ(balanco.caption, "Balanco");
  EXPECT_EQ(balanco.category, "Relatórios\\Seqüência");
  EXPECT_EQ(balanco.parametro, (prod / "npmnCTB" / "Balanco.NRS").string());
  EXPECT_EQ(balanco.arquivo_auxiliar, (prod / "npmnCTB" / "Balanco.nrk").string());
  EXPECT_EQ(balanco.tipo_arquivo, 3);
  EXPECT_EQ(balanco.tag, 0);
  auto& usuario = dynamic_cast<TnActionPower&>(lista.Actions(2));
  EXPECT_EQ(usuario.parametro, (usu / "npmnCTB" / "Balanco.nrs").string());
  // The companion is looked up beside the file itself, so the product folder's Balanco.nrk is not
  // used for the user's report.
  EXPECT_TRUE(usuario.arquivo_auxiliar.empty());

  TnActionList fiscal;
  // Neither the missing folder nor the missing npmnFPA subfolder is an error.
  GerarActionPower(prod.string() + "|" + (dir.path() / "nao-existe").string(), fiscal, {},
                   {TnPerModulo::npmnFIS, TnPerModulo::npmnFPA}, 0, "R", "nrs", "");
  EXPECT_EQ(Nomes(fiscal), std::vector<std::string>{"actnrs_Livro"});
}

TEST(MenuRelatorioTest, ReadsTheReportsOfEachModuleMenu) {
  os::testing::TempDir dir;
  Gravar(dir.path() / "npmnCTB.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MenuRelatorio>\n"
         "  <Relatorio Nome=\"TnCtbRelEstab\" Titulo=\"Relação de estabelecimentos\" Categoria=\"Cadastros\"/>\n"
         "  <Relatorio Nome=\"TnRelEstabFR\" Titulo=\"Estabelecimentos (FR)\" Categoria=\"Cadastros\" Tipo=\"4\"/>\n"
         "</MenuRelatorio>\n");
  TnActionList lista;
  // There is no npmnFIS.xml, and a module without a menu file simply adds nothing.
  TnMenuRelatorio::MontarMenuXML(lista, dir.path().string(), {}, {TnPerModulo::npmnFIS});
  EXPECT_TRUE(lista.Empty());
  TnMenuRelatorio::MontarMenuXML(lista, dir.path().string(), {}, {TnPerModulo::npmnCTB});
  ASSERT_EQ(Nomes(lista), (std::vector<std::string>{"actTnCtbRelEstab", "actTnRelEstabFR"}));
  auto& fr = dynamic_cast<TnActionPower&>(lista.Actions(1));
  EXPECT_EQ(fr.caption, "Estabelecimentos (FR)");
  EXPECT_EQ(fr.category, "Cadastros");
  EXPECT_EQ(fr.parametro, "TnRelEstabFR");
  EXPECT_EQ(fr.tipo_arquivo, 4);
  // The first entry has no Tipo attribute and falls back to 0.
  EXPECT_EQ(dynamic_cast<TnActionPower&>(lista.Actions(0)).tipo_arquivo, 0);
}

TEST(MenuRelatorioTest, BadMenusFailNamingTheFile) {
  // In order: cut-off XML, a wrong root element, a name that is no identifier, a Tipo that is no
  // number, and a Tipo above 255.
  for (std::string_view xml : {std::string_view("<MenuRelatorio><Relatorio Nome=\"x\""),
                               std::string_view("<Outro/>"),
                               std::string_view("<MenuRelatorio><Relatorio Nome=\"a b\"/></MenuRelatorio>"),
                               std::string_view("<MenuRelatorio><Relatorio Nome=\"A\" Tipo=\"x\"/></MenuRelatorio>"),
                               std::string_view("<MenuRelatorio><Relatorio Nome=\"A\" Tipo=\"300\"/></MenuRelatorio>")}) {
    os::testing::TempDir dir;
    Gravar(dir.path() / "npmnFPA.xml", xml);
    TnActionList lista;
    try {
      TnMenuRelatorio::MontarMenuXML(lista, dir.path().string(), {}, {TnPerModulo::npmnFPA});
      ADD_FAILURE() << "accepted " << xml;
    } catch (const std::runtime_error& e) {
      // One call can read several module menus, so the message has to say which file is bad.
      EXPECT_NE(std::string(e.what()).find("npmnFPA.xml"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(lista.Empty()) << xml;
  }
}

TEST(MenuRelatorioTest, DemoProductMenuOfTheSourceTreeReads) {
  TnActionList lista;
  TnMenuRelatorio::MontarMenuXML(lista, platform::db::testing::CaminhoFonte("data/Relatorio"), {},
                                 {TnPerModulo::npmnCTB, TnPerModulo::npmnFIS, TnPerModulo::npmnFPA});
  // Pins the demo data itself: all three modules together yield these two reports, so editing the
  // menus means editing this test.
  ASSERT_EQ(Nomes(lista), (std::vector<std::string>{"actTnCtbRelEstab", "actTnRelEstabFR"}));
  EXPECT_EQ(dynamic_cast<TnActionPower&>(lista.Actions(1)).tipo_arquivo, 4);
  EXPECT_EQ(lista.Actions(0).category, "200 Relatórios\\Cadastros");
}

TEST(ExtensaoConsultaPersoTest, KindsSevenToFifteenAreDistinct) {
  std::set<std::string_view> vistos;
  for (int j = kTipoConsultaPersoMin; j <= kTipoConsultaPersoMax; ++j) vistos.insert(ExtensaoConsultaPerso(j));
  // The set drops duplicates, so 9 (15 - 7 + 1) proves that no two kinds share a suffix.
  EXPECT_EQ(vistos.size(), 9u);
  EXPECT_THROW(ExtensaoConsultaPerso(6), std::out_of_range);
  EXPECT_THROW(ExtensaoConsultaPerso(16), std::out_of_range);
}

}  // namespace
}  // namespace product
