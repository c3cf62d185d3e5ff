// IServicoModulo that records each call (see CallRecorder) and answers it.
#pragma once

#include "contracts/servico_modulo.h"
#include "contracts/testing/call_recorder.h"

namespace contracts::testing {

// Every override forwards its own name and its arguments in declaration order, and has no other
// behaviour. The names are written out by hand and must match the service's method names exactly,
// because the round-trip test compares them.
class FakeServicoModulo final : public IServicoModulo {
 public:
  // Shared by all methods, so calls appear in one list in the order they were recorded. An armed
  // failure hits whichever method is called next, not a chosen one.
  CallRecorder recorder;

  platform::json::Value Carregar(const std::string& nome_client, int32_t id_progresso) override {
    // Carregar("c", 1) records ["c", 1] and answers {"method":"Carregar","args":["c",1]}. The
    // integer stays a JSON number, so a test can tell it from the text "1".
    return recorder.Record("Carregar", {nome_client, id_progresso});
  }
  platform::json::Value MenusPegar(int32_t tipo, const std::string& teste, const std::string& soh_lista,
                                   const std::string& dados_objetos, const std::string& quant_por_usuario) override {
    return recorder.Record("MenusPegar", {tipo, teste, soh_lista, dados_objetos, quant_por_usuario});
  }
  platform::json::Value ConsultaPegar(const std::string& action_name, const std::string& s_echo,
                                      int32_t display_start, int32_t display_length, int32_t order_by,
                                      const std::string& body) override {
    // Strings and integers share one JSON array here, each keeping its own type. The body is
    // stored as text and not parsed.
    return recorder.Record("ConsultaPegar", {action_name, s_echo, display_start, display_length, order_by, body});
  }
  platform::json::Value AtualizarStatusAtividade(const std::string& id_holvi, const std::string& status) override {
    return recorder.Record("AtualizarStatusAtividade", {id_holvi, status});
  }
  platform::json::Value PegarDadosEmpresa(const std::string& organization, const std::string& inscr_federal,
                                          const std::string& horacent) override {
    return recorder.Record("PegarDadosEmpresa", {organization, inscr_federal, horacent});
  }
  platform::json::Value PegarDadosPessoa(const std::string& data) override {
    return recorder.Record("PegarDadosPessoa", {data});
  }
  // Two parameter names are shorter than in the interface. This has no effect, since overriding
  // depends on types and the recorder keeps positions, not names.
  platform::json::Value PegarDadosObjeto(const std::string& action_name, const std::string& chave,
                                         const std::string& campos_ignorar,
                                         const std::string& codigo_empresa) override {
    return recorder.Record("PegarDadosObjeto", {action_name, chave, campos_ignorar, codigo_empresa});
  }
  platform::json::Value RelatorioExecutar(const std::string& action_name, const std::string& tipo_retorno,
                                          const std::string& base64, const std::string& valor,
                                          const std::string& body) override {
    // All five arguments are strings, so the order in this list is the only thing that tells them
    // apart; it must follow the interface.
    return recorder.Record("RelatorioExecutar", {action_name, tipo_retorno, base64, valor, body});
  }
  platform::json::Value CadastrosInserir(const std::string& dados) override {
    return recorder.Record("CadastrosInserir", {dados});
  }
  platform::json::Value ProcessoExecutar(const std::string& action_name, const std::string& valor,
                                         const std::string& body) override {
    return recorder.Record("ProcessoExecutar", {action_name, valor, body});
  }
  platform::json::Value Relatorio(const std::string& action_name) override {
    return recorder.Record("Relatorio", {action_name});
  }
  // The empty braces record an empty array, not null, so the answer still has an "args" member to
  // compare.
  platform::json::Value PegarVersaoOrvane() override { return recorder.Record("PegarVersaoOrvane", {}); }
  platform::json::Value nInfoPerf1() override { return recorder.Record("nInfoPerf1", {}); }
  platform::json::Value nInfoPerf2() override { return recorder.Record("nInfoPerf2", {}); }
  // Returns at once whatever the text says; nothing here waits.
  platform::json::Value Sleep(const std::string& text) override { return recorder.Record("Sleep", {text}); }
  platform::json::Value Echo(const std::string& text) override { return recorder.Record("Echo", {text}); }
};

}  // namespace contracts::testing
