#include "jobs/model/routine_types.h"

#include <array>

namespace jobs::model {
namespace {

constexpr std::array<FenwoRoutineDefinition, 8> kRotinas{{
    {5, kTipoRotinaMonitorTransmissaoEvento, "TnDPFenwoMonitorTransmissaoEvento"},
    {13, kTipoRotinaLeituraOCR, "TnDPFenwoLeituraOCR"},
    {16, 16, "TnDPFenwoImportarNotasFiscais"},
    {19, kTipoRotinaImportarDocumentosDestinados, "TnDPFenwoImportarDocumentosDestinados"},
    {20, 20, "TnDPFenwoBackupDocumentos"},
    {29, kTipoRotinaMonitorTransmissaoConsulta, "TnDPFenwoMonitorTransmissaoConsulta"},
    {30, kTipoRotinaMonitorTransmissaoEnvio, "TnDPFenwoMonitorTransmissaoEnvio"},
    {31, kTipoRotinaMonitorTransmissaoPreparacao, "TnDPFenwoMonitorTransmissaoPreparacao"},
}};

}  // namespace

const TnZabriConfigRotinaFenwo& TnZabriConfigRotinaFenwo::Instance() {
  static const TnZabriConfigRotinaFenwo* instancia = new TnZabriConfigRotinaFenwo();  // never destroyed
  return *instancia;
}

const FenwoRoutineDefinition* TnZabriConfigRotinaFenwo::Rotina(std::string_view classe) const {
  for (const FenwoRoutineDefinition& def : kRotinas) {
    if (def.classe == classe) return &def;
  }
  return nullptr;
}

std::span<const FenwoRoutineDefinition> TnZabriConfigRotinaFenwo::Rotinas() const { return kRotinas; }

}  // namespace jobs::model
