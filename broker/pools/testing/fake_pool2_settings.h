// Pool2Settings whose answers the test sets; the defaults are the broker
// configuration's and the packages'. Tests only.
#pragma once

#include <atomic>
#include <string>

#include "broker/pools/pool_v2_node.h"
#include "platform/rest/json.h"

namespace broker::pools::testing {

// Thread rule: safe for concurrent use (each answer is atomic or set before use).
class FakePool2Settings final : public Pool2Settings {
 public:
  std::atomic<int> limite_memoria{80};
  std::atomic<int> limite_cpu{100};
  std::atomic<int> loop_busca_exe{80};
  std::atomic<int> minimoexe{2};
  std::atomic<int> tempo_busca_exe_ms{50};
  std::atomic<int> minutos_ocioso{10};
  std::atomic<int> memoria_ideal{50};
  std::atomic<int> drain_s{300};
  std::atomic<bool> desabilitar_compartilhar{false};
  std::atomic<int> tipo_con{0};
  std::string modulo_compartilhado = "npmnGeral";

  int LimiteMemoria() override { return limite_memoria; }
  int LimiteWorkCpu() override { return limite_cpu; }
  int LoopBuscaExe() override { return loop_busca_exe; }
  int Minimoexe() override { return minimoexe; }
  int TempoBuscaExeMs() override { return tempo_busca_exe_ms; }
  int MinutosOcioso() override { return minutos_ocioso; }
  int MemoriaIdealTrabalho() override { return memoria_ideal; }
  int DrainTimeoutSeconds() override { return drain_s; }
  bool DesabilitarCompartilharModulo() override { return desabilitar_compartilhar; }
  bool SessaoSemConexao(const platform::json::Value& sessao) override {
    return platform::json::GetString(sessao, "Conexao").empty();
  }
  std::string ModuloCompartilhado() override { return modulo_compartilhado; }
  int TipoCon() override { return tipo_con; }
};

}  // namespace broker::pools::testing
