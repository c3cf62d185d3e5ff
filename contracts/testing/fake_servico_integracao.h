// IServicoIntegracao that records each call (see CallRecorder) and answers it.
#pragma once

#include "contracts/servico_integracao.h"
#include "contracts/testing/call_recorder.h"

namespace contracts::testing {

class FakeServicoIntegracao final : public IServicoIntegracao {
 public:
  // Public so that a test can arm a failure before a call and read the recorded arguments after
  // it.
  CallRecorder recorder;

  platform::json::Value Importar(const std::string& leiautes, const std::string& data_module,
                                 const std::string& filtro, const std::string& caminho_dados,
                                 bool pode_alterar_dados, bool validacao_final) override {
    // The two flags are adjacent and of one type; recording them in declaration order lets a test
    // with differing values detect a swap.
    return recorder.Record("Importar",
                           {leiautes, data_module, filtro, caminho_dados, pode_alterar_dados, validacao_final});
  }
  platform::json::Value Exportar(const std::string& leiautes, const std::string& data_module,
                                 const std::string& filtro) override {
    // Exportar("a", "b", "c") answers {"method":"Exportar","args":["a","b","c"]}.
    return recorder.Record("Exportar", {leiautes, data_module, filtro});
  }
};

}  // namespace contracts::testing
