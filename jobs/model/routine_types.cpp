/*
 * Keeps a fixed table of routine definitions and connects it with the rows of ZABRIFENWOROTINA.
 * Lookups by class or code scan that table and hand out pointers into it, which stay valid for the
 * whole run. The cursor reader uses the lookup by code to turn each database row into a routine
 * type plus an active flag. The other functions supply SQL text, compute a checksum of a
 * definition, or pass the table's class names on to the product module.
 */
#include "jobs/model/routine_types.h"

#include <array>

#include <boost/crc.hpp>

#include "platform/os/ascii.h"
#include "product/fenwo_demo.h"

namespace jobs::model {
namespace {

// Code, type and class of each routine type; the code is the type.
constexpr std::array<FenwoRoutineDefinition, kQuantidadeTiposRotinaFenwo> kRotinas{{
    {0, 0, "TnDPFenwoConsultarCadastroContribuinte"},
    {1, 1, "TnDPFenwoConsultarSituacaoFiscal"},
    {2, 2, "TnDPFenwoBaixarGuiasRecolhimento"},
    {3, 3, "TnDPFenwoConsultarCaixaPostal"},
    {4, 4, "TnDPFenwoConsultarParcelamentos"},
    {5, kTipoRotinaMonitorTransmissaoEvento, "TnDPFenwoMonitorTransmissaoEvento"},
    {6, 6, "TnDPFenwoConsultarDebitosFederais"},
    {7, 7, "TnDPFenwoConsultarCertidoes"},
    {8, 8, "TnDPFenwoBaixarExtratosBancarios"},
    {9, 9, "TnDPFenwoConciliarExtratosBancarios"},
    {10, 10, "TnDPFenwoImportarXmlEmail"},
    {11, 11, "TnDPFenwoEnviarDocumentosClientes"},
    {12, 12, "TnDPFenwoAvisarVencimentos"},
    {13, kTipoRotinaLeituraOCR, "TnDPFenwoLeituraOCR"},
    {14, 14, "TnDPFenwoClassificarDocumentos"},
    {15, 15, "TnDPFenwoImportarCuponsFiscais"},
    {16, 16, "TnDPFenwoImportarNotasFiscais"},
    {17, 17, "TnDPFenwoImportarNotasServico"},
    {18, 18, "TnDPFenwoManifestarDestinatario"},
    {19, kTipoRotinaImportarDocumentosDestinados, "TnDPFenwoImportarDocumentosDestinados"},
    {20, 20, "TnDPFenwoBackupDocumentos"},
    {21, 21, "TnDPFenwoLimparArquivosTemporarios"},
    {22, 22, "TnDPFenwoAtualizarTabelasLegais"},
    {23, 23, "TnDPFenwoConsultarEventosTrabalhistas"},
    {24, 24, "TnDPFenwoEnviarEventosTrabalhistas"},
    {25, 25, "TnDPFenwoProcessarFolhaLote"},
    {26, 26, "TnDPFenwoGerarRelatoriosAgendados"},
    {27, 27, "TnDPFenwoEnviarRelatoriosEmail"},
    {28, 28, "TnDPFenwoSincronizarNuvem"},
    {29, kTipoRotinaMonitorTransmissaoConsulta, "TnDPFenwoMonitorTransmissaoConsulta"},
    {30, kTipoRotinaMonitorTransmissaoEnvio, "TnDPFenwoMonitorTransmissaoEnvio"},
    {31, kTipoRotinaMonitorTransmissaoPreparacao, "TnDPFenwoMonitorTransmissaoPreparacao"},
    {32, 32, "TnDPFenwoVerificarCertificadosDigitais"},
}};

}  // namespace

const TnZabriConfigRotinaFenwo& TnZabriConfigRotinaFenwo::Instance() {
  // Initialised once even when several threads make the first call; since the object is leaked,
  // the reference still works in code that runs during program exit.
  static const TnZabriConfigRotinaFenwo* instancia = new TnZabriConfigRotinaFenwo();  // never destroyed
  return *instancia;
}

const FenwoRoutineDefinition* TnZabriConfigRotinaFenwo::Rotina(std::string_view classe) const {
  for (const FenwoRoutineDefinition& def : kRotinas) {
    // The match is exact and case-sensitive; a class outside the table gives nullptr, so callers
    // must check the result.
    if (def.classe == classe) return &def;
  }
  return nullptr;
}

const FenwoRoutineDefinition* TnZabriConfigRotinaFenwo::Rotina(int64_t codigo) const {
  for (const FenwoRoutineDefinition& def : kRotinas) {
    if (def.codigo == codigo) return &def;
  }
  return nullptr;
}

std::span<const FenwoRoutineDefinition> TnZabriConfigRotinaFenwo::Rotinas() const { return kRotinas; }

bool EhRotinaMonitorTransmissaoEvento(const FenwoRoutineDefinition& def) {
  // Decides by class name, not by type number, so renaming this class in the table requires the
  // same change here.
  return def.classe == "TnDPFenwoMonitorTransmissaoEvento";
}

std::string_view TnSQLZabriFenwo::GetSQLSelect() {
  return "SELECT CODIGOROTINA, SEQ, CLASSE, FUNCIONALIDADEATIVA, HASH, HORAINICIO, HORAFIM, UNIDADE, QUANTIDADE, "
         "PERIODICIDADEDIA FROM ZABRIFENWOROTINA ORDER BY CODIGOROTINA, SEQ";
}

uint32_t TnSQLZabriFenwo::GetHash(const FenwoRoutineDefinition& def) {
  // Type 5's definition, for example, is hashed as "5|TnDPFenwoMonitorTransmissaoEvento". Changing
  // a code or class name therefore changes the hash, while changing only the type number does not.
  const std::string definicao = std::to_string(def.codigo) + "|" + std::string(def.classe);
  boost::crc_32_type crc;
  crc.process_bytes(definicao.data(), definicao.size());
  return crc.checksum();
}

std::vector<LinhaCursorFenwo> LerCursorFenwo(platform::db::TnSQLConnection& connection) {
  std::vector<LinhaCursorFenwo> linhas;
  platform::db::ResultSetPtr ds =
      connection.Abrir("SELECT CODIGOROTINA, FUNCIONALIDADEATIVA FROM ZABRIFENWOROTINA ORDER BY CODIGOROTINA, SEQ");
  for (; !ds->Eof(); ds->Next()) {
    const FenwoRoutineDefinition* def =
        TnZabriConfigRotinaFenwo::Instance().Rotina(ds->FieldByName("CODIGOROTINA").AsInteger());
    // Rows whose code is not in the table, such as 33, are dropped; the loop header still advances
    // the cursor. A code with several rows yields one entry per row, in SEQ order.
    if (def == nullptr) continue;
    const platform::db::Valor& ativa = ds->FieldByName("FUNCIONALIDADEATIVA");
    // Null counts as inactive, and so does any text other than "1" after trimming.
    linhas.push_back({def->tipo, !ativa.IsNull() && platform::ascii::Trim(ativa.AsString()) == "1"});
  }
  return linhas;
}

std::string_view GetSQLInativaOpcaoSistema() {
  // Only returns the statement; running it is up to the caller. It clears the flag on every row
  // where it is '1'.
  return "UPDATE OPCAOSISTEMA SET PROCESSANDOFENWO = '0' WHERE PROCESSANDOFENWO = '1'";
}

void RegistrarRotinasFenwoDemo(platform::os::Clock& clock) {
  std::vector<std::string_view> classes;
  // The views point to string literals, so they outlive this local vector.
  for (const FenwoRoutineDefinition& def : kRotinas) classes.push_back(def.classe);
  product::RegistrarRotinasFenwoDemo(classes, clock);
}

}  // namespace jobs::model
