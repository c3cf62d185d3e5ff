// The API token check in front of every call that runs on an executor
// (`TnTokenValidador`), and the request side of it (`SecureClient`): the token
// and the two executor-request flags read from the request, then the pool's
// choice of executor with those flags.
//
//   TnTokenValidador validador;   // reads the stored token once
//   ServerAppPtr app = SecureClient(ctx, validador,
//       [&pool](bool job, bool novo) { return pool.GetClient(job, novo); });
//
// A refused token throws before the pool is asked, so it never reaches an
// executor.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/rest/rest_server.h"

namespace jobs::server {

class TnServerApp;
using ServerAppPtr = std::shared_ptr<TnServerApp>;

inline constexpr std::string_view kErroTokenApi =
    "Erro de validação de token da API Kuvra! Verifique a informação de [Token API Vemo em Opções Gerais]";
inline constexpr std::string_view kAcessoNegado = "Acesso negado, verifique o token informado.";

// A token that does not match the stored one.
class ETokenApiInvalido : public std::runtime_error {
 public:
  ETokenApiInvalido() : std::runtime_error(std::string(kErroTokenApi)) {}
};

// Thread rule: safe for concurrent use.
class TnTokenValidador {
 public:
  // Reads "select TOKENAPIVEMO from OPCAOSISTEMA" through the packages'
  // connection module; no module gives no token. Throws what the query throws
  // (the container cannot be built without its database).
  TnTokenValidador();
  // The stored token given (tests, and callers that read it elsewhere).
  explicit TnTokenValidador(std::string token_armazenado);
  TnTokenValidador(const TnTokenValidador&) = delete;
  TnTokenValidador& operator=(const TnTokenValidador&) = delete;

  // True when `token` passes: every token while the stored one is blank,
  // otherwise only the stored one exactly (case and blanks count; compared in
  // constant time for equal lengths). Throws ETokenApiInvalido otherwise;
  // never answers false.
  bool ValidateToken(std::string_view token) const;

  // Whether a token is stored (not blank).
  bool TemToken() const { return tem_token_; }

 private:
  // Read once; never changes afterwards, so the comparison needs no lock.
  const std::string FDataBaseToken;
  const bool tem_token_;
};

// The stored token as the packages' connection module has it; empty without a
// module or a row, and for a null value.
std::string LerTokenArmazenado();

// ---- The request side

// The pool's choice of executor for a call (`GetClient`): `requisicao_job`
// lets a job call use the larger limit, `criar_novo` asks for a newly started
// executor. Throws when none can be had.
using GetClientFunction = std::function<ServerAppPtr(bool requisicao_job, bool criar_novo)>;
// Shows an error text to the operator (the container's ExibirMensagem at error
// level); the log's error level when unset.
using ExibirErro = std::function<void(std::string_view texto)>;

// The API token of a request's query: when the lower-cased query holds
// "_tokenapi", the value of item `_tokenapi` (empty when that item is absent);
// otherwise, when it holds "tokenapi", the value of `tokenapi`; otherwise empty.
// Item names match without regard to case; values are URL-decoded.
std::string TokenDaRequisicao(const platform::rest::Request& request);
// The job-request flag (`LerEhExecutorJobs`): member `pEhExecutorJobs` of the
// JSON object in `body`, as text ("0" when absent): true for a number other
// than 0 or for "true" in any case. A body that is not a JSON object gives
// false.
bool LerEhExecutorJobs(std::string_view body, const ExibirErro& exibir = {});
// The create-new flag (`LerCriarNovoClient`): query item `_ACriarNovoClient`
// equal to "sim" in any case.
bool LerCriarNovoClient(const platform::rest::Request& request, const ExibirErro& exibir = {});

// The executor of a request: token, flags (create-new only for job calls),
// ValidateToken, then `obter`. The token's and the pool's exceptions go on.
// When `obter` answers none without throwing, the request is answered 401
// with kAcessoNegado and none is returned. Safe for concurrent use.
ServerAppPtr SecureClient(platform::rest::Context& ctx, const TnTokenValidador& validador, const GetClientFunction& obter,
                            const ExibirErro& exibir = {});
// The executor for a token without a request (the tunnel): ValidateToken, then
// `obter(false, false)`.
ServerAppPtr SecureClient(std::string_view token, const TnTokenValidador& validador, const GetClientFunction& obter);

}  // namespace jobs::server
