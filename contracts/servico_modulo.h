// IServicoModulo: the worker's business services in interface form, served at
// /root/ServicoModulo.<Method> and called by the broker's worker connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"

namespace contracts {

// Methods in the contract's slot order. Strings are UTF-8; every result is a
// variant (as a rule the answer text of the method-form twin). The served
// implementation's thread rule is set by the binding's ExecutionMode.
class IServicoModulo {
 public:
  // Implementations are shared as IServicoModuloPtr and can be destroyed through this type, so the
  // destructor must stay virtual.
  virtual ~IServicoModulo() = default;

  // A number outside the signed 32-bit range, such as 4294967296 for id_progresso, is answered
  // with status 400 and the implementation is not called. In a URL call the parameters are matched
  // by the names _ANomeClient and _AIdProgresso, not by position.
  virtual platform::json::Value Carregar(const std::string& nome_client, int32_t id_progresso) = 0;
  // Only tipo is a number. The other four are strings, so two of them swapped at a call still
  // compile; the test row with a distinct value for each shows the mistake.
  virtual platform::json::Value MenusPegar(int32_t tipo, const std::string& teste, const std::string& soh_lista,
                                           const std::string& dados_objetos,
                                           const std::string& quant_por_usuario) = 0;
  // The three integers stand side by side and have one type, so the compiler cannot catch a swap.
  // Negative values pass: -1 for order_by reaches the implementation as -1.
  virtual platform::json::Value ConsultaPegar(const std::string& action_name, const std::string& s_echo,
                                              int32_t display_start, int32_t display_length, int32_t order_by,
                                              const std::string& body) = 0;
  virtual platform::json::Value AtualizarStatusAtividade(const std::string& id_holvi,
                                                         const std::string& status) = 0;
  virtual platform::json::Value PegarDadosEmpresa(const std::string& organization,
                                                  const std::string& inscr_federal,
                                                  const std::string& horacent) = 0;
  virtual platform::json::Value PegarDadosPessoa(const std::string& data) = 0;
  virtual platform::json::Value PegarDadosObjeto(const std::string& action_name,
                                                 const std::string& chave_primaria_registro_carregar,
                                                 const std::string& campos_ignorar,
                                                 const std::string& codigo_empresa_for_estab_list) = 0;
  virtual platform::json::Value RelatorioExecutar(const std::string& action_name, const std::string& tipo_retorno,
                                                  const std::string& base64,
                                                  const std::string& valor_randomico_para_requerido,
                                                  const std::string& body) = 0;
  // dados stays one string even when its text is JSON: "[1,2]" arrives as those five characters,
  // not as an array of two numbers.
  virtual platform::json::Value CadastrosInserir(const std::string& dados) = 0;
  virtual platform::json::Value ProcessoExecutar(const std::string& action_name,
                                                 const std::string& valor_randomico_para_requerido,
                                                 const std::string& body) = 0;
  virtual platform::json::Value Relatorio(const std::string& action_name) = 0;
  // A method without parameters reaches the implementation side as a call with an empty argument
  // array.
  virtual platform::json::Value PegarVersaoOrvane() = 0;
  virtual platform::json::Value nInfoPerf1() = 0;
  virtual platform::json::Value nInfoPerf2() = 0;
  virtual platform::json::Value Sleep(const std::string& text) = 0;
  // Text sent as a call argument is not URL-decoded: "eco%20x" arrives with its percent sign.
  virtual platform::json::Value Echo(const std::string& text) = 0;
};

using IServicoModuloPtr = std::shared_ptr<IServicoModulo>;

// The name is part of the route, so changing it cuts off callers that use the old one. The test
// compares the service's contract with the literal text, not with this constant, and so fails on
// such a change.
inline constexpr char kServicoModuloContract[] = "ServicoModulo";

// The interface service "ServicoModulo" over `impl`, methods in slot order with
// the contract's parameter names (for calls by URL parameters).
platform::rest::InterfaceService ServicoModuloService(IServicoModuloPtr impl,
                                                      platform::rest::ExecutionMode mode);

// Client side over a REST client, which must outlive the proxy. Remote errors
// raise RemoteError, transport failures ClientError. Safe for concurrent use
// (the client serialises calls).
class ServicoModuloProxy final : public IServicoModulo {
 public:
  // Only stores the reference; constructing the proxy sends no request.
  explicit ServicoModuloProxy(platform::rest::RestClient& client) : client_(client) {}

  // A method added to the interface must be overridden here and in the test fake, or those classes
  // stay abstract and cannot be created. The override keyword rejects a signature that has drifted
  // from the interface, for instance int64_t in place of int32_t.
  platform::json::Value Carregar(const std::string& nome_client, int32_t id_progresso) override;
  platform::json::Value MenusPegar(int32_t tipo, const std::string& teste, const std::string& soh_lista,
                                   const std::string& dados_objetos,
                                   const std::string& quant_por_usuario) override;
  platform::json::Value ConsultaPegar(const std::string& action_name, const std::string& s_echo,
                                      int32_t display_start, int32_t display_length, int32_t order_by,
                                      const std::string& body) override;
  platform::json::Value AtualizarStatusAtividade(const std::string& id_holvi, const std::string& status) override;
  platform::json::Value PegarDadosEmpresa(const std::string& organization, const std::string& inscr_federal,
                                          const std::string& horacent) override;
  platform::json::Value PegarDadosPessoa(const std::string& data) override;
  platform::json::Value PegarDadosObjeto(const std::string& action_name,
                                         const std::string& chave_primaria_registro_carregar,
                                         const std::string& campos_ignorar,
                                         const std::string& codigo_empresa_for_estab_list) override;
  platform::json::Value RelatorioExecutar(const std::string& action_name, const std::string& tipo_retorno,
                                          const std::string& base64,
                                          const std::string& valor_randomico_para_requerido,
                                          const std::string& body) override;
  platform::json::Value CadastrosInserir(const std::string& dados) override;
  platform::json::Value ProcessoExecutar(const std::string& action_name,
                                         const std::string& valor_randomico_para_requerido,
                                         const std::string& body) override;
  platform::json::Value Relatorio(const std::string& action_name) override;
  platform::json::Value PegarVersaoOrvane() override;
  platform::json::Value nInfoPerf1() override;
  platform::json::Value nInfoPerf2() override;
  platform::json::Value Sleep(const std::string& text) override;
  platform::json::Value Echo(const std::string& text) override;

 private:
  // The arguments form a plain array without names, so their order carries the meaning and must
  // follow the declaration: Carregar("c", 1) corresponds to "Carregar" with ["c", 1].
  platform::json::Value Call(std::string_view method, const platform::json::Array& args);

  // Borrowed, not owned. Copies of the proxy share this client, and the reference member makes the
  // proxy non-assignable.
  platform::rest::RestClient& client_;
};

}  // namespace contracts
