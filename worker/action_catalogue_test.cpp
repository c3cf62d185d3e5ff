/*
 * Builds the action catalogue from a demo product, a SQLite demo database and a temporary tree of
 * report, query, spreadsheet and process files, then checks what CriarActions leaves behind. Each
 * build takes a staging list and a catalogue list; the results are read from the catalogue, and
 * the staging list is expected to end empty after success and failure alike. The fixture holds the
 * inputs, Opcoes() points the build at them, and a test changes single options to get its case. A
 * catalogue is built once, so a test that needs another real build passes fresh lists.
 */
#include "worker/action_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/db/connection.h"
#include "product/product_demo.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/logging.h"
#include "platform/os/testing/temp_dir.h"
#include "worker/testing/catalogue_files.h"

namespace worker {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using product::Action;
using product::TnActionList;
using product::TnActionPower;
using product::TnPerModulo;

using testing::Gravar;
using testing::TnFrmComFalha;

// Shared inputs for the builds. gtest makes a new fixture for each test, so files, lists and
// console text never carry over from one test to the next.
class ActionCatalogueTest : public ::testing::Test {
 protected:
  // The connection is opened on the demo database after its data is loaded. The files cover the
  // kinds the build looks for, and the folder above each one names its module: npmnCTB/Balanco.nrw
  // is expected under "Contabilidade", npmnFPA/Folha.nrs under "Folha de Pagamento".
  void SetUp() override {
    base_ = platform::db::testing::TestDatabase::Criar(platform::db::testing::DatabaseKind::kSqlite);
    base_->CarregarDemo();
    modulo_ = std::make_unique<db::TnDMConexao>(base_->Parametros());
    product::RegistrarProdutoDemo(classes_);

    const fs::path d = dir_.path();
    caminhos_ = testing::CaminhosEm(d);
    Gravar(d / "Relatorio/npmnCTB.xml", testing::kMenuRelatoriosCTB);
    Gravar(d / "Usuario/Relatorio/npmnCTB/Balanco.nrw");
    Gravar(d / "Usuario/Relatorio/npmnFIS/Livro.fr3");
    Gravar(d / "RelatorioSeq/npmnFPA/Folha.nrs");
    Gravar(d / "Usuario/RelatorioSeq/npmnFPA/Ferias.frs");
    Gravar(d / "UsuConsultas/npmnCTB/Clientes.ncp3");
    Gravar(d / "PlanilhaCTB/npmnCTB/Plano.nxs");
    Gravar(d / "Usuario/Processos/npmnFPA/Fechamento.ndl");
  }

  // The options hold pointers into the fixture, so they are valid as long as the test runs. The
  // default port 0 keeps the spinner and the total line off.
  OpcoesCatalogo Opcoes(uint32_t porta = 0) {
    return {.porta = porta,
            .console = &console_,
            .classes = &classes_,
            .caminhos = caminhos_,
            .produto = product::TnProduto::tpOrvane,
            .conexao = modulo_.get()};
  }

  // Names in catalogue order, so that comparing two results checks the order as well as the
  // content.
  std::vector<std::string> Nomes() const {
    std::vector<std::string> out;
    for (int i = 0; i < catalogo_.Count(); ++i) out.push_back(catalogo_.Actions(i).Name());
    return out;
  }

  // A missing name throws with that name in the message instead of dereferencing null. An action
  // of another type makes the reference cast throw std::bad_cast, so the test fails in both cases.
  const TnActionPower& Power(std::string_view nome) const {
    const Action* a = catalogo_.Find(nome);
    if (a == nullptr) throw std::runtime_error("sem action " + std::string(nome));
    return dynamic_cast<const TnActionPower&>(*a);
  }

  platform::os::testing::TempDir dir_;
  std::unique_ptr<platform::db::testing::TestDatabase> base_;
  // Declared after base_, so it is destroyed first and the connection goes before its database.
  std::unique_ptr<db::TnDMConexao> modulo_;
  product::TnClassList classes_;
  product::PowerPaths caminhos_;
  std::ostringstream console_;
  TnActionList staging_{"actListOwner"};
  TnActionList catalogo_;
};

TEST_F(ActionCatalogueTest, DemoProductLandsWithTheNamesCategoriesAndKindsOfItsSteps) {
  CriarActions(staging_, catalogo_, Opcoes());
  EXPECT_TRUE(staging_.Empty());
  // Twenty names: eight from classes, three sequences and nine from files, where npmnCTB.xml alone
  // gives two. Shortening drops the module prefix of 8 characters, so "npmnCTB_actTnCadPessoa"
  // becomes "actTnCadPessoa"; the first entry keeps its prefix because its short name is taken.
  EXPECT_EQ(Nomes(), (std::vector<std::string>{
                         // modules, class by class
                         "npmnCTB_actTnCadEstab", "actTnCadPessoa", "actTnConsultaPessoa", "actTnCadEmpresa",
                         "actTnCadGrupoPessoa", "actTnCadEstab",
                         "actnCtrDCDebitoFederalDARF", "actTnDPExemplo",
                         // payroll sequences after the payroll module, named without the first 8 characters
                         "DMSequenciaProcessos1", "DMSequenciaProcessos2", "DMSequenciaProcessos5",
                         // report menus (a step's actions move last first), user reports, sequences,
                         // queries, spreadsheets, processes
                         "actTnRelEstabFR", "actTnCtbRelEstab", "actnrw_Balanco", "actfr3_Livro", "actnrs_Folha",
                         "actfrs_Ferias", "actncp3_Clientes", "actnxs_Plano", "actndl_Fechamento"}));

  // One expected action. The views point at string literals, so they stay valid after the vector
  // is built.
  struct Esperado {
    std::string_view nome;
    std::string_view categoria;
    int64_t tag;
  };
  // At least one action per source. A backslash separates category levels. The sequences have no
  // module level, and the two report menu actions take their last level from the menu, not the
  // "Relatórios" of the user reports.
  for (const Esperado& e : std::vector<Esperado>{
           {"npmnCTB_actTnCadEstab", "Contabilidade\\010 Cadastros", 1},
           {"actTnCadEstab", "Escrita Fiscal\\010 Cadastros", 1},
           {"actTnConsultaPessoa", "Contabilidade\\100 Consultas", 2},
           {"actTnCadGrupoPessoa", "Contabilidade\\010 Cadastros", 1},
           {"actTnDPExemplo", "Folha de Pagamento\\120 Processos", 3},
           {"DMSequenciaProcessos2", "120 Processos", 3},
           {"actTnRelEstabFR", "Contabilidade\\Cadastros", 4},
           {"actnrw_Balanco", "Contabilidade\\Relatórios", 4},
           {"actfr3_Livro", "Escrita Fiscal\\Relatórios", 4},
           {"actnrs_Folha", "Folha de Pagamento\\Relatórios\\Seqüência", 4},
           {"actncp3_Clientes", "Contabilidade\\100 Consultas\\001 Consultas Personalizadas", 6},
           {"actnxs_Plano", "Contabilidade\\Planilha", 5},
           {"actndl_Fechamento", "Folha de Pagamento\\Processos", 3}}) {
    const Action* a = catalogo_.Find(e.nome);
    // ASSERT, because the lines below dereference the action; the streamed name tells which row
    // failed.
    ASSERT_NE(a, nullptr) << e.nome;
    EXPECT_EQ(a->category, e.categoria) << e.nome;
    EXPECT_EQ(a->tag, e.tag) << e.nome;
  }

  // File kinds of the steps, and the sequence fields.
  EXPECT_EQ(Power("actTnRelEstabFR").tipo_arquivo, 4);
  EXPECT_EQ(Power("actnrw_Balanco").tipo_arquivo, 0);
  EXPECT_EQ(Power("actfr3_Livro").tipo_arquivo, 4);
  EXPECT_EQ(Power("actnrs_Folha").tipo_arquivo, 3);
  EXPECT_EQ(Power("actfrs_Ferias").tipo_arquivo, 6);
  EXPECT_EQ(Power("actncp3_Clientes").tipo_arquivo, 10);
  EXPECT_EQ(Power("actndl_Fechamento").tipo_arquivo, 255);
  // The number in the name matches `parametro` (5), while `codigo` is a different value (15), so a
  // mix-up of the two fields shows here.
  const TnActionPower& seq = Power("DMSequenciaProcessos5");
  EXPECT_EQ(seq.caption, "5 - Provisao do decimo terceiro");
  EXPECT_EQ(seq.parametro, "5");
  EXPECT_EQ(seq.tipo_arquivo, 5);
  EXPECT_EQ(seq.codigo, 15);

  // Class actions know their class.
  ASSERT_NE(catalogo_.Find("actTnCadPessoa")->classe, nullptr);
  EXPECT_EQ(catalogo_.Find("actTnCadPessoa")->classe->ClassName(), "TnCadPessoa");
}

TEST_F(ActionCatalogueTest, SecondBuildAddsNothing) {
  CriarActions(staging_, catalogo_, Opcoes());
  const auto antes = Nomes();
  // A second walk over the folders would pick this file up as another actnrw_ action, so an
  // unchanged list proves that the second call did not build again.
  Gravar(dir_.path() / "Usuario/Relatorio/npmnCTB/Novo.nrw");
  CriarActions(staging_, catalogo_, Opcoes());
  EXPECT_EQ(Nomes(), antes);
}

TEST_F(ActionCatalogueTest, OverlappingBuildsMakeOneCatalogue) {
  // The reference list comes from a build that runs alone on its own lists, leaving the fixture's
  // catalogue unbuilt for the two threads.
  std::vector<std::string> sozinho;
  {
    TnActionList s, c;
    CriarActions(s, c, Opcoes());
    for (int i = 0; i < c.Count(); ++i) sozinho.push_back(c.Actions(i).Name());
  }
  // Each build writes to its own stream, since two threads may not write to one ostringstream
  // without a lock.
  std::ostringstream outro_console;
  auto opcoes = Opcoes();
  auto opcoes2 = Opcoes();
  opcoes2.console = &outro_console;
  // Either thread may do the build; the test does not depend on which. A double build would show
  // as extra names, and a mixed one as a changed order.
  std::jthread a([&] { CriarActions(staging_, catalogo_, opcoes); });
  std::jthread b([&] { CriarActions(staging_, catalogo_, opcoes2); });
  // Both threads must end before the catalogue is read, as Nomes() takes no lock.
  a.join();
  b.join();
  EXPECT_EQ(Nomes(), sozinho);
}

TEST_F(ActionCatalogueTest, CollidingShortNamesKeepTheLongNameOfTheEarlierAction) {
  // Two modules give the same class action; the walk from the end shortens the
  // later one first, so the earlier one keeps its module prefix.
  CriarActions(staging_, catalogo_, Opcoes());
  const Action* longo = catalogo_.Find("npmnCTB_actTnCadEstab");
  const Action* curto = catalogo_.Find("actTnCadEstab");
  ASSERT_NE(longo, nullptr);
  ASSERT_NE(curto, nullptr);
  EXPECT_EQ(longo->category, "Contabilidade\\010 Cadastros");
  EXPECT_EQ(curto->category, "Escrita Fiscal\\010 Cadastros");
  // The later action was renamed, not copied, so its long name must be gone.
  EXPECT_EQ(catalogo_.Find("npmnFIS_actTnCadEstab"), nullptr);
}

TEST_F(ActionCatalogueTest, FailureWhileWalkingModulesKeepsWhatWasBuiltAndIsNotRetried) {
  product::TnClassList classes;
  product::RegistrarProdutoDemo(classes);
  // Registered after the demo classes, so these get their turn before it in each module.
  classes.Registrar(std::make_shared<TnFrmComFalha>());
  auto opcoes = Opcoes();
  opcoes.classes = &classes;

  log::CaptureForTest captura;
  try {
    CriarActions(staging_, catalogo_, opcoes);
    FAIL() << "the build did not fail";
  } catch (const std::runtime_error& e) {
    // The text between "Erro:" and "-" is the step name. It is empty during the module walk, hence
    // the two spaces; a file step fills it, as the next test shows.
    EXPECT_STREQ(e.what(), "CriarActions Erro:  - classe quebrada");
  }
  EXPECT_TRUE(captura.Contains(log::kError, "CriarActions Erro:  - classe quebrada"));
  // The actions built before the failure have moved on to the catalogue; none stay behind in
  // staging.
  EXPECT_TRUE(staging_.Empty());
  const auto parcial = Nomes();
  // The first module's actions, unshortened (the build stopped before step 5).
  EXPECT_EQ(parcial, (std::vector<std::string>{"npmnCTB_actTnCadEstab", "npmnCTB_actTnCadPessoa",
                                               "npmnCTB_actTnConsultaPessoa", "npmnCTB_actTnCadEmpresa",
                                               "npmnCTB_actTnCadGrupoPessoa", "npmnCTB_actAntesDaFalha",
                                               "npmnFIS_actTnCadEstab", "npmnFIS_actnCtrDCDebitoFederalDARF"}));
  // The failed build counts as done: this call neither throws nor adds, although the broken class
  // is still registered.
  CriarActions(staging_, catalogo_, opcoes);  // a later Carregar
  EXPECT_EQ(Nomes(), parcial);
}

TEST_F(ActionCatalogueTest, FailureOfAFileStepNamesTheStep) {
  // The XML ends in the middle of a tag, so it cannot be parsed.
  Gravar(dir_.path() / "Relatorio/npmnFIS.xml", "<MenuRelatorio><Relatorio");
  try {
    CriarActions(staging_, catalogo_, Opcoes());
    FAIL() << "the build did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("CriarActions Erro: Criando actions Relatorios XML. - "))
        << e.what();
    // The message must also name the file, since a step reads several.
    EXPECT_NE(std::string(e.what()).find("npmnFIS.xml"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(staging_.Empty());
  // The name still has its prefix because the build stopped before the shortening.
  EXPECT_NE(catalogo_.Find("npmnCTB_actTnCtbRelEstab"), nullptr);  // the CTB menu went in before
}

TEST_F(ActionCatalogueTest, OtherProductHasNoSpreadsheetsNorUserProcesses) {
  auto opcoes = Opcoes();
  // With the same files on disk, the product alone decides that the spreadsheet and process steps
  // are left out, while the queries stay.
  opcoes.produto = product::TnProduto::tpOutro;
  CriarActions(staging_, catalogo_, opcoes);
  EXPECT_EQ(catalogo_.Find("actnxs_Plano"), nullptr);
  EXPECT_EQ(catalogo_.Find("actndl_Fechamento"), nullptr);
  EXPECT_NE(catalogo_.Find("actncp3_Clientes"), nullptr);
  // Tag 5 is the one expected of actnxs_Plano, so this covers spreadsheet actions under any name.
  for (int i = 0; i < catalogo_.Count(); ++i) EXPECT_NE(catalogo_.Actions(i).tag, 5);
}

TEST_F(ActionCatalogueTest, SequencesThatCannotBeReadAreLoggedAndTheBuildGoesOn) {
  auto vazia = platform::db::testing::TestDatabase::Criar(platform::db::testing::DatabaseKind::kSqlite);  // no tables
  db::TnDMConexao sem_tabela(vazia->Parametros());
  // Two ways to fail: a database without the tables, and no connection at all. The cast gives both
  // elements one type, which the braced list needs.
  for (db::TnDMConexao* modulo : {&sem_tabela, static_cast<db::TnDMConexao*>(nullptr)}) {
    // New lists in each round; a catalogue that is already built would hide the second case.
    TnActionList staging, catalogo;
    auto opcoes = Opcoes();
    opcoes.conexao = modulo;
    log::CaptureForTest captura;
    CriarActions(staging, catalogo, opcoes);
    EXPECT_TRUE(captura.Contains(log::kError, "BuscarSequenciasFolha não pode ser executado: "));
    EXPECT_EQ(catalogo.Count(), 17);  // everything but the three sequences
    EXPECT_NE(catalogo.Find("actndl_Fechamento"), nullptr);
  }
}

TEST_F(ActionCatalogueTest, ConsoleAndTotalLineOnlyWithAPort) {
  {
    log::CaptureForTest captura;
    CriarActions(staging_, catalogo_, Opcoes(0));
    // Without a port the build still ends the console line, but draws no spinner.
    EXPECT_EQ(console_.str(), "\n");
    EXPECT_FALSE(captura.Contains(log::kCustom4, "Total de objetos"));
  }
  // The fixture's catalogue is built by now, so the run with a port needs lists of its own.
  TnActionList staging, catalogo;
  console_.str("");
  log::CaptureForTest captura;
  CriarActions(staging, catalogo, Opcoes(8080));
  // Eight classes per module: spinner positions 0 to 7, three modules.
  const std::string giro = "/\b-\b\\\b-\b";
  EXPECT_EQ(console_.str(), giro + giro + giro + "\n");
  // The instance is checked inside the loop, which would pass unnoticed if no line matched; the
  // flag rules that out.
  bool achou = false;
  for (const auto& l : captura.Lines()) {
    if (l.level == log::kCustom4 && l.text == "Total de objetos: 20") {
      achou = true;
      EXPECT_EQ(l.instance, "TVemoDMServerContainer");
    }
  }
  EXPECT_TRUE(achou);
}

TEST_F(ActionCatalogueTest, BrokenConsoleDoesNotFailTheBuild) {
  // A console whose writes fail and throw, as a service without one may see.
  struct BufQuebrado : std::streambuf {
    // The buffer has no put area, so the first character written already comes here. The eof makes
    // the stream set badbit, and the exception mask turns that into a throw.
    int overflow(int) override { return traits_type::eof(); }
  } buf;
  std::ostream quebrado(&buf);
  quebrado.exceptions(std::ios::badbit);
  // A port is set so that the spinner writes to the broken stream too, not just the final line
  // break.
  auto opcoes = Opcoes(8080);
  opcoes.console = &quebrado;
  EXPECT_NO_THROW(CriarActions(staging_, catalogo_, opcoes));
  EXPECT_EQ(catalogo_.Count(), 20);
}

TEST(ActionCatalogueRightsTest, EveryActionGetsMembersThreeFourAndFive) {
  TnActionList lista;
  lista.SetOnPegarDireito(nActionListPegarDireito);
  // Bits 3, 4 and 5 set make 8 + 16 + 32 = 56. The name "actX" is in no product, so the rights do
  // not come from a known action.
  EXPECT_EQ(lista.PegarDireito(lista.Criar("actX")), (1 << 3) | (1 << 4) | (1 << 5));
}

}  // namespace
}  // namespace worker
