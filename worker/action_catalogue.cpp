// DESIGN
// The catalogue is built once per process by the first Carregar, into the
// container's catalogue list. Package code creates actions into the staging
// list; after every creation step each staged action, from the last to the
// first, gets the step's kind, "<module display name>\" before its category
// and "<module enumerator>_" before its name, and moves to the catalogue. At the
// end every name loses its first eight characters where the shorter name is
// free, walking from the last action to the first, so the later of two
// colliding actions gets the short name.
//
// Threads: Carregar runs outside the container lock and may overlap another
// Carregar; one process-wide mutex serialises the builds, and the "already
// built" test runs under it. Readers use the catalogue after Carregar answered.
#include "worker/action_catalogue.h"

#include <iostream>
#include <stdexcept>

#include <fmt/core.h>

#include "platform/os/mutex.h"
#include "platform/db/connection.h"
#include "platform/rest/logging.h"

namespace worker {

namespace {

namespace log = platform::log;
using product::Action;
using product::TnActionList;
using product::TnActionPower;
using product::TnPerModulo;
using product::ModuleSet;

constexpr size_t kPrefixoNome = product::kTamanhoNomeModulo + 1;  // "npmnCTB_"

platform::Mutex g_build_mu;

// Writing to the console must never fail the build (a service has none).
void Escrever(std::ostream& out, std::string_view text) {
  try {
    out << text;
    out.flush();
  } catch (...) {
  }
  out.clear();
}

class Construtor {
 public:
  Construtor(TnActionList& staging, TnActionList& catalogo, const OpcoesCatalogo& opcoes)
      : staging_(staging),
        catalogo_(catalogo),
        opcoes_(opcoes),
        console_(opcoes.console ? *opcoes.console : std::cout) {}

  void Executar() {
    try {
      log::Format(log::kTrace, "", "{}.CriarActions", opcoes_.instancia);
      passo_.clear();
      log::Format(log::kTrace, "", "{}.CriarActions - Modulos", opcoes_.instancia);
      CriarModulos();
      CriarArquivos();
      AjustarNomes();
    } catch (const std::exception& e) {
      // Whatever was staged belongs to no step any more.
      staging_.Clear();
      std::string msg = fmt::format("CriarActions Erro: {} - {}", passo_, e.what());
      log::Write(log::kError, opcoes_.instancia, msg);
      throw std::runtime_error(msg);
    }
    Escrever(console_, "\n");
    if (opcoes_.porta != 0) {
      log::Format(log::kCustom4, opcoes_.instancia, "Total de objetos: {}", catalogo_.Count());
    }
  }

 private:
  // Moves every staged action to the catalogue, last to first, as made for `m`.
  void PosProcessar(TnPerModulo m, int64_t tipo) {
    for (int i = staging_.Count() - 1; i >= 0; --i) {
      Action& a = staging_.Actions(i);
      a.tag = tipo;
      a.category = fmt::format("{}\\{}", product::STR_nPerModulo(m), a.category);
      staging_.Rename(a, fmt::format("{}_{}", product::NomeModulo(m), a.Name()));
      staging_.MoverPara(i, catalogo_);
    }
  }

  void Girar(int c) {
    if (opcoes_.porta == 0) return;
    static constexpr std::string_view kGiro[8] = {"/", "\b", "-", "\b", "\\", "\b", "-", "\b"};
    Escrever(console_, kGiro[c % 8]);
  }

  void CriarModulos() {
    const product::TnClassList& lista = opcoes_.classes ? *opcoes_.classes : product::nClassList();
    const auto classes = lista.Classes();
    for (TnPerModulo m : product::TodosModulos()) {
      int c = 0;
      for (const auto& classe : classes) {
        if (const auto* com_actions = dynamic_cast<const product::ClassWithActions*>(classe.get())) {
          // A form or a data-module class; any other class creates nothing.
          com_actions->CriarActions(staging_, {}, ModuleSet{m});
          PosProcessar(m, com_actions->Tipo());
        }
        Girar(c++);
      }
      if (static_cast<int>(m) == 2 && opcoes_.sequencias_e_arquivos) BuscarSequenciasFolha();
    }
  }

  void BuscarSequenciasFolha() {
    try {
      db::TnDMConexao* modulo = opcoes_.conexao ? *opcoes_.conexao : db::nDMConexao();
      if (modulo == nullptr) throw std::runtime_error("Conexão com o banco de dados não configurada");
      db::SQLConnectionPtr con = modulo->CriarNovanSQLConnection();
      db::ResultSetPtr q = con->Abrir("Select * from SequenciaProcessos order by CodigoSequencia");
      for (; !q->Eof(); q->Next()) {
        const int64_t codigo = q->FieldByName("CodigoSequencia").AsInteger();
        const std::string nome = q->FieldByName("NomeSequencia").AsString();
        auto& a = catalogo_.Criar<TnActionPower>(
            product::PegarValidIdent(fmt::format("actTnFpaDMSequenciaProcessos{}", codigo)));
        a.category = "120 Processos";
        a.caption = fmt::format("{} - {}", codigo, nome);
        a.tag = 3;
        a.parametro = std::to_string(codigo);
        a.tipo_arquivo = 5;
        a.codigo = codigo + 10;
      }
    } catch (const std::exception& e) {
      log::Format(log::kError, opcoes_.instancia, "BuscarSequenciasFolha não pode ser executado: {}", e.what());
    }
  }

  void Passo(std::string_view texto) {
    passo_ = std::string(texto);
    log::Format(log::kTrace, "", "{}.AMessage - {}", opcoes_.instancia, passo_);
  }

  // GerarActionsArquivos: one file step over every module.
  void GerarActionsArquivos(const std::string& pastas, std::string_view categoria, std::string_view extensao,
                            std::string_view extensao2, uint8_t codigo) {
    for (TnPerModulo m : product::TodosModulos()) {
      product::GerarActionPower(pastas, staging_, {}, ModuleSet{m}, codigo, categoria, extensao, extensao2,
                                 "", true);
      PosProcessar(m, tipo_);
    }
  }

  // GerarActionsRelatorioXML: the report menus of `pasta` over every module.
  void GerarActionsRelatorioXML(const std::string& pasta) {
    for (TnPerModulo m : product::TodosModulos()) {
      product::TnMenuRelatorio::MontarMenuXML(staging_, pasta, {}, ModuleSet{m});
      PosProcessar(m, tipo_);
    }
  }

  void CriarArquivos() {
    const product::PowerPaths c = opcoes_.caminhos ? *opcoes_.caminhos : product::LerCaminhosPower();
    const std::string seq = product::JuntarPastas(c.RelatorioSeq, c.UsuRelatorioSeq);

    Passo("Criando actions Relatorios XML.");
    tipo_ = 4;
    GerarActionsRelatorioXML(c.Relatorio);
    if (!opcoes_.sequencias_e_arquivos) return;
    Passo("Criando actions Relatorios Usuário.");
    GerarActionsArquivos(c.UsuRelatorio, "Relatórios", "nrw", "nrl", 0);
    Passo("Criando actions Relatorios Usuarios FastReport.");
    GerarActionsArquivos(c.UsuRelatorio, "Relatórios", "fr3", "nfl", 4);
    Passo("Criando actions Sequencia de Relatórios.");
    GerarActionsArquivos(seq, "Relatórios\\Seqüência", "nrs", "nrk", 3);
    Passo("Criando actions Sequencia de Relatórios Nova.");
    GerarActionsArquivos(seq, "Relatórios\\Seqüência", "qrs", "nrk", 190);
    Passo("Criando actions Sequencia de Relatórios Usuário.");
    GerarActionsArquivos(seq, "Relatórios\\Seqüência", "frs", "nfk", 6);

    tipo_ = 6;
    for (int j = product::kTipoConsultaPersoMin; j <= product::kTipoConsultaPersoMax; ++j) {
      GerarActionsArquivos(c.UsuConsultas, "100 Consultas\\001 Consultas Personalizadas",
                           fmt::format("ncp{}", product::ExtensaoConsultaPerso(j)), "", static_cast<uint8_t>(j));
    }

    const product::TnProduto produto = opcoes_.produto ? *opcoes_.produto : product::PegarProduto();
    if (static_cast<int>(produto) == 0) {
      Passo("Criando actions Planilhas.");
      tipo_ = 5;
      GerarActionsArquivos(product::JuntarPastas(c.PlanilhaCTB, c.UsuPlanilhaCTB), "Planilha", "nxs", "nxl", 0);
      Passo("Criando actions Processos Usuário.");
      tipo_ = 3;
      GerarActionsArquivos(product::JuntarPastas(c.Processos, c.UsuProcessos), "Processos", "ndl", "nll", 255);
    }
  }

  void AjustarNomes() {
    log::Format(log::kTrace, "", "{}.Ajustando nomes", opcoes_.instancia);
    for (int i = catalogo_.Count() - 1; i >= 0; --i) {
      Action& a = catalogo_.Actions(i);
      if (a.Name().size() <= kPrefixoNome) continue;  // nothing would be left
      try {
        catalogo_.Rename(a, a.Name().substr(kPrefixoNome));
      } catch (const product::EnNomeComponente&) {
        // Taken or not an identifier: the action keeps its long name.
      }
    }
    log::Format(log::kTrace, "", "{}.Ajustados nomes", opcoes_.instancia);
  }

  TnActionList& staging_;
  TnActionList& catalogo_;
  const OpcoesCatalogo& opcoes_;
  std::ostream& console_;
  std::string passo_;
  int64_t tipo_ = 0;
};

}  // namespace

product::AccessRights nActionListPegarDireito(const product::Action&) { return kDireitosWorker; }

void CriarActions(product::TnActionList& staging, product::TnActionList& catalogo, const OpcoesCatalogo& opcoes) {
  platform::MutexLock lock(g_build_mu);
  if (!catalogo.Empty()) return;
  Construtor(staging, catalogo, opcoes).Executar();
}

}  // namespace worker
