/*
 * Runs the worker's catalogue build with the executor's options over the demo classes and report
 * files in a temporary folder, then checks the resulting names, categories, tags, console text and
 * log lines. The fixture supplies the inputs and two lists: the build works through staging_ and
 * leaves its result in catalogo_. A catalogue that already holds actions is not built again, so a
 * case that needs a new build must start with empty lists.
 */
#include "jobs/executor/executor_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/testing/temp_dir.h"
#include "platform/rest/logging.h"
#include "product/product_actions.h"
#include "product/product_demo.h"
#include "product/product_model.h"
#include "worker/testing/catalogue_files.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using Nomes = std::vector<std::string>;

using worker::testing::Gravar;
using worker::testing::TnFrmComFalha;

// The demo product's classes, its report menu, and user files of every kind
// the worker's catalogue would list.
class ExecutorCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::RegistrarProdutoDemo(classes_);
    const fs::path d = dir_.path();
    caminhos_ = worker::testing::CaminhosEm(d);
    // Of the files written here, only this menu adds to the expected catalogue: it gives
    // actTnCtbRelEstab, the last name in the first test's list.
    Gravar(d / "Relatorio/npmnCTB.xml", worker::testing::kMenuRelatoriosCTB);
    Gravar(d / "Usuario/Relatorio/npmnCTB/Balanco.nrw");
    Gravar(d / "RelatorioSeq/npmnFPA/Folha.nrs");
    Gravar(d / "UsuConsultas/npmnCTB/Clientes.ncp3");
    Gravar(d / "PlanilhaCTB/npmnCTB/Plano.nxs");
    Gravar(d / "Usuario/Processos/npmnFPA/Fechamento.ndl");
  }

  worker::OpcoesCatalogo Opcoes(uint32_t porta = 0) {
    // Starting from the executor's own options keeps its settings under test; only inputs and the
    // console are replaced. The result points into the fixture, so it must not outlive it.
    worker::OpcoesCatalogo o = OpcoesCatalogoExecutor(porta);
    o.console = &console_;
    o.classes = &classes_;
    o.caminhos = caminhos_;
    o.produto = product::TnProduto::tpOrvane;
    // No database: the executor never reads the payroll sequences.
    o.conexao = nullptr;
    return o;
  }

  Nomes Lidos() const {
    Nomes out;
    for (int i = 0; i < catalogo_.Count(); ++i) out.push_back(catalogo_.Actions(i).Name());
    return out;
  }

  platform::os::testing::TempDir dir_;
  product::TnClassList classes_;
  product::PowerPaths caminhos_;
  std::ostringstream console_;
  product::TnActionList staging_{"actListOwner"};
  product::TnActionList catalogo_;
};

TEST_F(ExecutorCatalogueTest, HoldsTheModuleActionsAndTheXmlReportsOnly) {
  log::CaptureForTest captura;
  CriarActions(staging_, catalogo_, Opcoes());
  EXPECT_TRUE(staging_.Empty());
  // Both modules give actTnCadEstab: walking from the end, the later one gets
  // the short name and the earlier one keeps its module prefix.
  EXPECT_EQ(Lidos(), (Nomes{"npmnCTB_actTnCadEstab", "actTnCadPessoa", "actTnConsultaPessoa", "actTnCadEmpresa",
                            "actTnCadGrupoPessoa", "actTnCadEstab", "actnCtrDCDebitoFederalDARF", "actTnDPExemplo",
                            "actTnRelEstabFR", "actTnCtbRelEstab"}));
  // The rows cover tags 1 to 4 and both actTnCadEstab actions, whose categories show which module
  // kept the prefix and which got the short name.
  struct Esperado {
    const char* nome;
    const char* categoria;
    int64_t tag;
  } esperados[] = {
      {"npmnCTB_actTnCadEstab", "Contabilidade\\010 Cadastros", 1},
      {"actTnCadEstab", "Escrita Fiscal\\010 Cadastros", 1},
      {"actTnConsultaPessoa", "Contabilidade\\100 Consultas", 2},
      {"actTnDPExemplo", "Folha de Pagamento\\120 Processos", 3},
      {"actTnCtbRelEstab", "Contabilidade\\Cadastros", 4},
  };
  for (const Esperado& e : esperados) {
    const product::Action* a = catalogo_.Find(e.nome);
    ASSERT_NE(a, nullptr) << e.nome;
    EXPECT_EQ(a->category, e.categoria) << e.nome;
    EXPECT_EQ(a->tag, e.tag) << e.nome;
  }
  // Without a port: the empty console line, no spinner and no total.
  EXPECT_EQ(console_.str(), "\n");
  EXPECT_FALSE(captura.Contains(log::kCustom4, "Total de objetos"));

  // A second Carregar changes nothing, whatever appeared since.
  Gravar(dir_.path() / "Relatorio/npmnFIS.xml",
         "<MenuRelatorio><Relatorio Nome=\"TnFisNovo\" Titulo=\"Novo\" Categoria=\"Livros\"/></MenuRelatorio>");
  const Nomes antes = Lidos();
  CriarActions(staging_, catalogo_, Opcoes());
  EXPECT_EQ(Lidos(), antes);
}

TEST_F(ExecutorCatalogueTest, WithAPortTheSpinnerAndTheTotalNameTheExecutorsContainer) {
  // The capture has to exist before the build, or the total's log line would be missed.
  log::CaptureForTest captura;
  CriarActions(staging_, catalogo_, Opcoes(8080));
  // Eight classes per module, three modules.
  const std::string giro = "/\b-\b\\\b-\b";
  // Each giro is four frames, each followed by a backspace so that the next one overwrites it;
  // three of them and the newline make up the whole output.
  EXPECT_EQ(console_.str(), giro + giro + giro + "\n");
  bool total = false;
  for (const auto& l : captura.Lines()) {
    // The total of 10 matches the ten names the first test lists. Both text and instance must fit:
    // the same total logged under another instance leaves the flag false.
    if (l.level == log::kCustom4 && l.text == "Total de objetos: 10") total = l.instance == "TZoltExeDMServerContainer";
  }
  EXPECT_TRUE(total);
}

TEST_F(ExecutorCatalogueTest, AFailureIsPrefixedWithItsStepAndThePartialCatalogueStays) {
  product::TnClassList com_falha;
  product::RegistrarProdutoDemo(com_falha);
  com_falha.Registrar(std::make_shared<TnFrmComFalha>());
  // Messages have the form "CriarActions Erro: step - cause". The class case has an empty step,
  // hence the two spaces before its dash; the report case is compared only up to the dash, leaving
  // the parser's own text open.
  struct Caso {
    const char* nome;
    bool classe_quebrada;
    const char* mensagem;  // the start of the message
    const char* restante;  // an action the catalogue keeps
  } casos[] = {
      {"class", true, "CriarActions Erro:  - classe quebrada", "npmnCTB_actAntesDaFalha"},
      {"report menu", false, "CriarActions Erro: Criando actions Relatorios XML. - ", "npmnCTB_actTnCtbRelEstab"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // New lists for each case, since the partial catalogue of the one before would stop the build.
    product::TnActionList staging, catalogo;
    worker::OpcoesCatalogo opcoes = Opcoes();
    if (c.classe_quebrada) {
      opcoes.classes = &com_falha;
    } else {
      // The menu is cut off inside a tag, so parsing it fails after the classes and the npmnCTB
      // menu have added their actions.
      Gravar(dir_.path() / "Relatorio/npmnFIS.xml", "<MenuRelatorio><Relatorio");
    }
    log::CaptureForTest captura;
    try {
      CriarActions(staging, catalogo, opcoes);
      ADD_FAILURE() << "the build did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.mensagem)) << e.what();
      EXPECT_TRUE(captura.Contains(log::kError, c.mensagem));
    }
    // The prefix is still there because short names are given only after these steps: a finished
    // build lists the same report as actTnCtbRelEstab.
    EXPECT_NE(catalogo.Find(c.restante), nullptr);
    // Not empty any more: a later Carregar does not build it again.
    const int parcial = catalogo.Count();
    // In the report case the broken menu is still on disk, so a rebuild would read it and throw
    // here.
    CriarActions(staging, catalogo, Opcoes());
    EXPECT_EQ(catalogo.Count(), parcial);
  }
}

}  // namespace
}  // namespace jobs::executor
