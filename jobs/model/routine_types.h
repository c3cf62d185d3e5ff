// The packages' automation routine catalogue (`TnZabriConfigRotinaFenwo`): the
// routine definitions by which the job side knows an automation routine, its
// routine type (`TnTipoRotinaFenwo`, 0 to 32) and its class name, which is the
// action name the routine runs under.
//
//   const FenwoRoutineDefinition* def = TnZabriConfigRotinaFenwo::Instance().Rotina("TnDPFenwoLeituraOCR");
//   if (def != nullptr && def->tipo == kTipoRotinaLeituraOCR) ...
//
// Only the definitions this system runs are listed; the demo database uses the
// routine type as the routine's code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace jobs::model {

using TnTipoRotinaFenwo = uint8_t;

// The routine types the job side tells apart.
inline constexpr TnTipoRotinaFenwo kTipoRotinaMonitorTransmissaoEvento = 5;
inline constexpr TnTipoRotinaFenwo kTipoRotinaLeituraOCR = 13;
inline constexpr TnTipoRotinaFenwo kTipoRotinaImportarDocumentosDestinados = 19;
inline constexpr TnTipoRotinaFenwo kTipoRotinaMonitorTransmissaoConsulta = 29;
inline constexpr TnTipoRotinaFenwo kTipoRotinaMonitorTransmissaoEnvio = 30;
inline constexpr TnTipoRotinaFenwo kTipoRotinaMonitorTransmissaoPreparacao = 31;

// One routine definition.
struct FenwoRoutineDefinition {
  int codigo = 0;
  TnTipoRotinaFenwo tipo = 0;
  std::string_view classe;
};

// Immutable after its first use: safe for concurrent reads.
class TnZabriConfigRotinaFenwo {
 public:
  static const TnZabriConfigRotinaFenwo& Instance();

  // The definition whose class name equals `classe` exactly; null when none.
  const FenwoRoutineDefinition* Rotina(std::string_view classe) const;
  // Every definition, by code.
  std::span<const FenwoRoutineDefinition> Rotinas() const;

 private:
  TnZabriConfigRotinaFenwo() = default;
};

}  // namespace jobs::model
