// The packages' automation routine catalogue (`TnZabriConfigRotinaFenwo`): the
// routine definitions by which the job side knows an automation routine, its
// routine type (`TnTipoRotinaFenwo`, 0 to 32), its class name, which is the
// action name the routine runs under, and whether the definition is approved.
// Beside it, what the job package offers the automation routines: the hash of
// a definition, the routine query, the routine cursor and the statement that
// clears the automation processing mark.
//
//   const FenwoRoutineDefinition* def = TnZabriConfigRotinaFenwo::Instance().Rotina("TnDPFenwoLeituraOCR");
//   if (def != nullptr && def->tipo == kTipoRotinaLeituraOCR) ...
//
// One definition per routine type; the demo database uses the routine type as
// the routine's code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connection.h"
#include "platform/os/clock.h"

namespace jobs::model {

using TnTipoRotinaFenwo = uint8_t;

// The routine types 0 to 32.
inline constexpr int kQuantidadeTiposRotinaFenwo = 33;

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
  bool homologado = true;  // the definition is approved
};

// Immutable after its first use: safe for concurrent reads.
class TnZabriConfigRotinaFenwo {
 public:
  static const TnZabriConfigRotinaFenwo& Instance();

  // The definition whose class name equals `classe` exactly; null when none.
  const FenwoRoutineDefinition* Rotina(std::string_view classe) const;
  // The definition of routine code `codigo`; null when none.
  const FenwoRoutineDefinition* Rotina(int64_t codigo) const;
  // Every definition, by code.
  std::span<const FenwoRoutineDefinition> Rotinas() const;

 private:
  TnZabriConfigRotinaFenwo() = default;
};

// The definition is the transmission-event monitor
// (`TnZabriRotinaMonitorTransmissaoEvento`).
bool EhRotinaMonitorTransmissaoEvento(const FenwoRoutineDefinition& def);

// `TnSQLZabriFenwo`: the routine rows and the hash their HASH column must hold.
struct TnSQLZabriFenwo {
  // The rows of ZABRIFENWOROTINA, in CODIGOROTINA, SEQ order.
  static std::string_view GetSQLSelect();
  // The CRC-32 of "<code>|<class>" of the definition.
  static uint32_t GetHash(const FenwoRoutineDefinition& def);
};

// `TnZabriCursorFenwo`: one row per routine row, its type (from the catalogue;
// rows whose code the catalogue lacks are left out) and its active flag (the
// flag's text, trimmed, is "1"). Throws EnErroConexao when the query fails.
struct LinhaCursorFenwo {
  TnTipoRotinaFenwo tipo = 0;
  bool ativa = false;
};
std::vector<LinhaCursorFenwo> LerCursorFenwo(platform::db::TnSQLConnection& connection);

// `TnZabriSQL.GetSQLInativaOpcaoSistema`: clears the automation processing
// mark (OPCAOSISTEMA.PROCESSANDOFENWO) an earlier run left on.
std::string_view GetSQLInativaOpcaoSistema();

// Registers the product's demonstration automation routine
// (product/fenwo_demo.h) as the process of every class of the catalogue, so
// that the executors run the automation routines the job server posts.
// `clock` must outlive the registration.
void RegistrarRotinasFenwoDemo(platform::os::Clock& clock);

}  // namespace jobs::model
