// IPirelExeServicos: the contract between a broker and its own worker
// executable (PirelExe), served by that executable outside this system at
// /root/PirelExeServicos.<Method>. Declared here for the broker's worker
// connection, which calls the five methods below; the other slots are named
// for reference only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"

namespace contracts {

inline constexpr char kPirelExeServicosContract[] = "PirelExeServicos";
inline constexpr std::string_view kPirelExeServicosGuid = "{2D268B42-8327-4B0F-9388-495B6B679001}";

// The contract's 92 methods in slot order.
inline constexpr std::array<std::string_view, 92> kPirelExeServicosMetodos = {
    "GetTeste", "GetTesteDM", "GetTesteDMFMD", "setTeste", "SetModulo", "GetInfo", "Echo", "Alive", "Requests",
    "CarregarModulo", "CarregarMegaMenu", "GerarTesteJmeter", "Fechar", "DefinicaoObjeto", "DefinicaoConsulta",
    "HistoricoCtb", "AtualizarPermissao", "AtualizarStatusNotificacao", "LimparNotificacoes", "DadosProcesso",
    "DadosConsulta2", "DadosConsulta", "DadosCadastro", "DadosLookup", "DadosLookupArray", "ActionsTeste",
    "ValidarParametros", "SetarParametros", "CadastroIncluir", "CadastroSalvar", "CadastroExcluir",
    "CadastroGetFile", "CadastroExecuteAction", "CadastroExecuteMethodGetProperty",
    "ProcessoExecuteMethodGetProperty", "CadastroExecuteAutoComplete", "SetarUsuarioSession", "RelatorioExecutar",
    "ProcessoExecuteAction", "ExecutarExpression", "ActionExecuteProcesso", "ExecutarOperacaoDataset",
    "RevertOperacaoDataset", "ExecutarTotalizacoesDataset", "ConsultaCaptcha", "RespostaCaptcha", "GetFavoritos",
    "UpdateFavoritos", "GetRecentes", "UpdateRecentes", "AvaliarIAOrvane", "ConsultarIAOrvane",
    "AnalisarComIAOrvane", "ConsultarHistoricoIAOrvane", "ConsultarThreadIAOrvane", "ExcluirThreadIAOrvane",
    "EnviarFeedbackCSAT", "DefinicaoCarregarDireitos", "CarregarValoresProcessos", "CarregarDireitos",
    "UpdateVisibleFields", "GetVisibleFields", "GetInfoCliente", "GetGridConfig", "UpdateGridConfig",
    "SuporteOnline", "Login", "Logout", "BuscarDadosEnvioHolvi", "ExecutarEnvioHolvi", "ExecutarReEnvioHolvi",
    "BuscarNotificacoes", "BuscarDefault", "ExportarRelatorio", "RegistrarTempo", "AtualizaGrinoTipos",
    "SalvarConfigUsuario", "Relatorio", "Cadastro", "Detalhe", "Consulta", "Processo", "GetConfigTemp",
    "ControleExpedienteTempoRestante", "FileUpload", "SetAceiteTermoIAOrvane", "SetAceiteTermo", "GetTermoUso",
    "GetConfigUsuario", "ListarLogs", "DownloadLog", "TestarDescarteExeCom500MB"};

// A custom answer of the framework: sent as the HTTP answer itself.
struct RespostaPersonalizada {
  int status = 200;
  std::string content_type;
  std::string content;
};

// The methods the broker machinery calls.
class IPirelExeServicos {
 public:
  virtual ~IPirelExeServicos() = default;
  virtual platform::json::Value Alive() = 0;
  virtual platform::json::Value Requests() = 0;
  virtual void CarregarModulo(const platform::json::Value& sessao, const std::string& texto_conexao, int tipo_con,
                              const std::string& modulo) = 0;
  virtual platform::json::Value ListarLogs(const std::string& caminho) = 0;
  virtual RespostaPersonalizada DownloadLog(const std::string& caminho) = 0;
};

using IPirelExeServicosPtr = std::shared_ptr<IPirelExeServicos>;

// Client side over a REST client, which must outlive the proxy. Remote errors
// raise RemoteError, transport failures ClientError. Safe for concurrent use.
class PirelExeServicosProxy final : public IPirelExeServicos {
 public:
  explicit PirelExeServicosProxy(platform::rest::RestClient& client) : client_(client) {}

  platform::json::Value Alive() override;
  platform::json::Value Requests() override;
  void CarregarModulo(const platform::json::Value& sessao, const std::string& texto_conexao, int tipo_con,
                      const std::string& modulo) override;
  platform::json::Value ListarLogs(const std::string& caminho) override;
  RespostaPersonalizada DownloadLog(const std::string& caminho) override;

 private:
  platform::rest::RestClient& client_;
};

}  // namespace contracts
