// DESIGN
// ------
// One re-entrant lock (mu_) guards every map. The token store and the
// statistics lists may be taken while it is held, never the reverse, so code
// of those objects can call back into this cache (RemoveCookie) under it.
//
// Duplicate requests: the first request of a key leaves an entry and is
// processed; each identical request that arrives meanwhile counts itself into
// the entry and polls it, sleeping on the Clock between looks and never under
// the lock. The entry lives while a waiter counts in it: the last waiter to
// leave drops it, or ReturnCallCache when nobody waited. The key of the request
// a thread serves is kept per thread, from CheckRequestIncache to
// ReturnCallCache.
//
// Session listings (GeCookieStats, GetActiveConections) copy the cookies under
// the lock and decode them and ask for tokens outside it.
//
// The request-front session hook (CheckTokenCookie) runs whole under the lock,
// so a token's cookie is made, stored and read back as one step; it reads and
// makes sessions through the program's CookieSessions, which may take the
// token store's lock and the statistics lists' locks after this one.
//
// The selection-validation marks sit under their own lock, taken alone: a
// session's check does not wait for the other maps.
#include "broker/core/broker_cache.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "broker/core/masking.h"
#include "platform/os/ascii.h"
#include "platform/cipher/cipher.h"
#include "platform/rest/logging.h"
#include "product/date_time.h"

namespace broker::core {

namespace json = platform::json;
namespace ascii = platform::ascii;
using platform::RecursiveMutexLock;
using platform::os::Clock;

namespace {

constexpr std::string_view kClasse = "TPirelCache";

// The key of the request this thread serves; set by CheckRequestIncache.
thread_local std::string t_chave_request;

// UTC time as fixed-width text, so that two stamps compare as texts.
std::string TextoUtc(Clock::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t segundos = static_cast<time_t>(ms / 1000);
  struct tm partes {};
  gmtime_r(&segundos, &partes);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", partes.tm_year + 1900, partes.tm_mon + 1,
                     partes.tm_mday, partes.tm_hour, partes.tm_min, partes.tm_sec, ms % 1000);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The cookie value of a stored cookie text ("name=value").
std::string_view ValorDoCookie(std::string_view cookie) {
  const size_t igual = cookie.find('=');
  return igual == std::string_view::npos ? std::string_view{} : cookie.substr(igual + 1);
}

// The body as it counts for the key: a non-zero PROCESSID does not tell two
// runs of the same call apart.
std::string BodyDaChave(const std::string& body) {
  if (body.empty() || body.find("PROCESSID") == std::string::npos) return body;
  json::Value doc = json::ParseOrNull(body);
  if (!doc.is_object()) return body;
  json::Value* id = json::Find(doc, "PROCESSID");
  if (id == nullptr || !id->is_number() || json::AsDouble(*id) == 0) return body;
  *id = 0;
  return platform::rest::UrlDecode(json::Serialize(doc));
}

}  // namespace

TPirelCache::TPirelCache(Clock& clock, Statistics& estatisticas, OpcoesPirelCache opcoes)
    : clock_(clock),
      estatisticas_(estatisticas),
      opcoes_(std::move(opcoes)),
      sem_tokens_(clock, {}),
      sessoes_(opcoes_.sessions != nullptr ? *opcoes_.sessions : sem_tokens_) {}

TPirelCache::~TPirelCache() = default;

// ---- Request hooks

std::string TPirelCache::GerarChaveRequest(const platform::rest::Request& request) {
  try {
    // The whole text: two long requests that differ late must not share an answer.
    return platform::cipher::GerarMD5Str(PegarValorCookie(request) + request.url + BodyDaChave(request.body));
  } catch (const std::exception&) {
    return {};
  }
}

bool TPirelCache::CheckRequestIncache(CachedRequest& req) {
  std::string chave = GerarChaveRequest(req.In);
  {
    RecursiveMutexLock lock(mu_);
    t_chave_request = chave;
    // Without a key nothing tells it apart from other requests: process it alone.
    if (chave.empty()) return false;
    auto it = FDicCacheRequest.find(chave);
    if (it == FDicCacheRequest.end()) {
      FDicCacheRequest.emplace(chave, TRequestStatus{});
      return false;
    }
    estatisticas_.AdicionarPasso("Aguardando cache");
    ++it->second.calls;
    it->second.FCallThreads.push_back(std::this_thread::get_id());
    // A duplicate publishes nothing: ReturnCallCache must not reach the entry.
    t_chave_request.clear();
  }
  AguardarResposta(chave, req);
  return true;
}

TPirelCache::FimEspera TPirelCache::AguardarResposta(const std::string& chave, CachedRequest& req) {
  const auto eu = std::this_thread::get_id();
  // Leaves the entry; the last waiter drops it.
  auto sair = [&](std::map<std::string, TRequestStatus, std::less<>>::iterator it) REQUIRES(mu_) {
    auto& threads = it->second.FCallThreads;
    if (auto t = std::find(threads.begin(), threads.end(), eu); t != threads.end()) threads.erase(t);
    if (--it->second.calls < 1) FDicCacheRequest.erase(it);
  };
  for (int esperas = 1;; ++esperas) {
    const bool parou = !clock_.SleepFor(opcoes_.intervalo_espera, opcoes_.parada) || opcoes_.parada.stop_requested();
    RecursiveMutexLock lock(mu_);
    auto it = FDicCacheRequest.find(chave);
    if (it == FDicCacheRequest.end()) {
      // Cannot happen while this waiter counts in the entry; answer as a timeout.
      lock.Unlock();
      req.OutStatus = 504;
      req.OutBody = json::Serialize(json::Value(kTimeoutCache));
      return FimEspera::kTimeout;
    }
    TRequestStatus& e = it->second;
    if (parou) {
      // The pool is stopping: the request keeps its answer fields, and leaves
      // the entry so that it does not count as waiting for ever.
      sair(it);
      return FimEspera::kParada;
    }
    if (esperas > opcoes_.limite_esperas) {
      sair(it);
      lock.Unlock();
      req.OutStatus = 504;
      req.OutBody = json::Serialize(json::Value(kTimeoutCache));
      const auto segundos =
          std::chrono::duration_cast<std::chrono::seconds>(opcoes_.intervalo_espera * opcoes_.limite_esperas);
      platform::log::Format(platform::log::kWarning, kClasse,
                            "CheckRequestIncache: timeout de {} segundos para hash {}", segundos.count(), chave);
      return FimEspera::kTimeout;
    }
    if (!e.Status) {
      if (e.calls > opcoes_.limite_duplicadas && !e.FCallThreads.empty() && e.FCallThreads.front() == eu) {
        e.FCallThreads.erase(e.FCallThreads.begin());
        --e.calls;
        req.OutStatus = 307;
        return FimEspera::kRedirect;
      }
      continue;
    }
    req.OutHead = e.OutHead;
    req.OutBody = e.OutBody;
    req.OutStatus = e.OutStatus;
    req.OutInternalState = e.OutInternalState;
    sair(it);
    return FimEspera::kResposta;
  }
}

void TPirelCache::ReturnCallCache(const CachedRequest& req) {
  RecursiveMutexLock lock(mu_);
  if (t_chave_request.empty()) return;
  auto it = FDicCacheRequest.find(t_chave_request);
  t_chave_request.clear();
  if (it == FDicCacheRequest.end()) return;
  TRequestStatus& e = it->second;
  e.OutHead = req.OutHead;
  e.OutBody = req.OutBody;
  e.OutStatus = req.OutStatus;
  e.OutInternalState = req.OutInternalState;
  e.Status = true;
  if (e.calls == 0) FDicCacheRequest.erase(it);
}

// ---- Request-front session hook

namespace {

constexpr std::string_view kMarcaToken = "token=";
constexpr std::string_view kCampoCookie = "Cookie";

// The URL's token: after its first "token=", up to "&" or the end, at most
// `limite` characters (0: no limit); nullopt without "token=".
std::optional<std::string_view> TokenDaUrl(std::string_view url, size_t limite) {
  const size_t p = url.find(kMarcaToken);
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view token = url.substr(p + kMarcaToken.size());
  if (limite > 0) token = token.substr(0, limite);
  return token.substr(0, token.find('&'));
}

// The first Cookie field takes the item as its value; without one, a field is added.
void ColocarCookie(platform::rest::Request& request, std::string_view item) {
  for (platform::rest::HeaderField& f : request.headers) {
    if (ascii::IEquals(f.name, kCampoCookie)) {
      f.value = std::string(item);
      return;
    }
  }
  request.headers.push_back({std::string(kCampoCookie), std::string(item)});
}

}  // namespace

void TPirelCache::CheckTokenCookie(platform::rest::Request& request, platform::rest::MvcSession& sessao) {
  // One step: the cookie a token gets is stored and read back before another
  // request of the same token looks for it.
  RecursiveMutexLock lock(mu_);
  if (const std::optional<std::string_view> token = TokenDaUrl(request.url, opcoes_.max_token_length)) {
    std::string cookie(Trim(GetCookie(*token)));
    if (cookie.empty()) {
      if (std::optional<IssuedCookie> novo = sessoes_.FromToken(sessao, *token)) {
        SetCookie(novo->token, sessao.cookie_name() + "=" + novo->value);
        cookie = Trim(GetCookie(*token));
      }
    }
    // A stored cookie text may hold several items; only the session's counts.
    std::string_view resto = cookie;
    while (!resto.empty()) {
      const size_t fim = resto.find(';');
      const std::string_view item = Trim(resto.substr(0, fim));
      resto = fim == std::string_view::npos ? std::string_view{} : resto.substr(fim + 1);
      if (Trim(item.substr(0, item.find('='))) == sessao.cookie_name()) AdotarCookieLocked(request, sessao, item);
    }
    return;
  }
  if (ascii::IFind(request.body, "logonname") != std::string::npos) {
    if (opcoes_.check_admin_body && opcoes_.check_admin_body(sessao, request.body)) {
      const IssuedCookie vazio = sessoes_.Empty(sessao);
      const std::string cookie = sessao.cookie_name() + "=" + vazio.value;
      SetCookie(vazio.token, cookie);
      AdotarCookieLocked(request, sessao, cookie);
    }
    return;
  }
  const std::string valor = sessao.CookieValue(request);
  if (valor.empty()) return;
  if (std::optional<CookieSession> s = sessoes_.Read(sessao, valor)) UsarSessaoLocked(*s);
}

void TPirelCache::AdotarCookieLocked(platform::rest::Request& request, const platform::rest::MvcSession& sessao,
                                     std::string_view item) {
  ColocarCookie(request, item);
  if (std::optional<CookieSession> s = sessoes_.Read(sessao, ValorDoCookie(item))) UsarSessaoLocked(*s);
}

void TPirelCache::UsarSessaoLocked(const CookieSession& s) {
  estatisticas_.AtualizarRequestAtiva({}, s.Conexao, s.Usuario, {});
  if (!s.token.empty()) RegistrarUltimaRequestLocked(s.token);
}

// ---- Cookies and sessions

std::string TPirelCache::GetCookie(std::string_view token) {
  RecursiveMutexLock lock(mu_);
  auto it = FDicCookies.find(token);
  return it == FDicCookies.end() ? std::string{} : it->second;
}

void TPirelCache::SetCookie(std::string_view token, std::string_view cookie) {
  RecursiveMutexLock lock(mu_);
  FDicCookies.insert_or_assign(std::string(token), std::string(cookie));
}

void TPirelCache::RemoveCookie(std::string_view token) {
  RecursiveMutexLock lock(mu_);
  if (auto it = FDicCookies.find(token); it != FDicCookies.end()) FDicCookies.erase(it);
  if (auto it = FDicLastRequest.find(token); it != FDicLastRequest.end()) FDicLastRequest.erase(it);
}

void TPirelCache::RegistrarUltimaRequest(std::string_view token) {
  RecursiveMutexLock lock(mu_);
  RegistrarUltimaRequestLocked(token);
}

void TPirelCache::RegistrarUltimaRequestLocked(std::string_view token) {
  FDicLastRequest.insert_or_assign(std::string(token), product::TnTempo(clock_));
  if (++FContadorLimpeza >= kLimiteContadorLimpeza) {
    FContadorLimpeza = 0;
    LimparUltimasRequestsLocked();
  }
}

void TPirelCache::LimparUltimasRequests() {
  RecursiveMutexLock lock(mu_);
  LimparUltimasRequestsLocked();
}

void TPirelCache::LimparUltimasRequestsLocked() {
  for (auto it = FDicLastRequest.begin(); it != FDicLastRequest.end();) {
    if (it->second.Decorrido() > kInatividadeToken) {
      if (auto c = FDicCookies.find(it->first); c != FDicCookies.end()) FDicCookies.erase(c);
      it = FDicLastRequest.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t TPirelCache::TempoUltimaRequest(std::string_view token) {
  RecursiveMutexLock lock(mu_);
  auto it = FDicLastRequest.find(token);
  if (it == FDicLastRequest.end()) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(it->second.Decorrido()).count();
}

template <class F>
void TPirelCache::ParaCadaSessao(const platform::rest::MvcSession& sessao, F&& f) {
  std::vector<std::string> cookies;
  {
    RecursiveMutexLock lock(mu_);
    cookies.reserve(FDicCookies.size());
    for (const auto& [token, cookie] : FDicCookies) cookies.push_back(cookie);
  }
  for (const std::string& cookie : cookies) f(sessoes_.Read(sessao, ValorDoCookie(cookie)));
}

std::string TPirelCache::GeCookieStats(const platform::rest::MvcSession& sessao) {
  int64_t ativos5 = 0, ativos10 = 0, ativos_mais10 = 0, expirados = 0;
  ParaCadaSessao(sessao, [&](const std::optional<CookieSession>& s) {
    // A cookie that no longer decodes gets no token issued for it.
    const int64_t us = s && !s->token.empty() ? TempoUltimaRequest(s->token) : 0;
    if (us == 0 && !opcoes_.job_cookie_stats) {
      ++expirados;
    } else if (us < 300'000'000) {
      ++ativos5;
    } else if (us < 600'000'000) {
      ++ativos10;
    } else {
      ++ativos_mais10;
    }
  });
  json::Object doc;
  doc.emplace("Ativos5", ativos5);
  doc.emplace("Ativos10", ativos10);
  doc.emplace("AtivosMais10", ativos_mais10);
  doc.emplace("Expirados", expirados);
  if (opcoes_.job_cookie_stats) {
    platform::MutexLock lock(selecao_mu_);
    doc.emplace("DicSelecaoValidar", FDicSelecaoValidar.size());
  }
  RecursiveMutexLock lock(mu_);
  doc.emplace("DicSelecaoTextoExibir", FDicSelecaoTextoExibir.size());
  doc.emplace("DicCookies", FDicCookies.size());
  doc.emplace("DicLastRequest", FDicLastRequest.size());
  doc.emplace("DicClientInfo", FDicClientInfo.size());
  doc.emplace("DicCacheRequest", FDicCacheRequest.size());
  return json::Serialize(doc);
}

std::string TPirelCache::GetActiveConections(const platform::rest::MvcSession& sessao) {
  std::map<std::string, int64_t> por_conexao;
  json::Array sessoes;
  ParaCadaSessao(sessao, [&](const std::optional<CookieSession>& s) {
    if (!s || Trim(s->Conexao).empty()) return;
    ++por_conexao[s->Conexao];
    const int64_t us = s->token.empty() ? 0 : TempoUltimaRequest(s->token);
    json::Object item;
    item.emplace("CodigoUsuario", s->CodigoUsuario);
    item.emplace("Conexao", ascii::ToLower(s->Conexao));
    item.emplace("Usuario", ascii::ToLower(s->Usuario));
    item.emplace("UltimaRequest", product::TempoFinalFormat(std::chrono::microseconds(us)));
    sessoes.push_back(std::move(item));
  });
  json::Array conexoes;
  for (const auto& [conexao, usuarios] : por_conexao) {
    json::Object c;
    c.emplace("DataBase", conexao);
    c.emplace("Usuarios", std::to_string(usuarios));
    conexoes.push_back(std::move(c));
  }
  json::Object doc;
  doc.emplace("Conexoes", std::move(conexoes));
  doc.emplace("Sessoes", std::move(sessoes));
  return json::Serialize(doc);
}

// ---- Worker connections

void TPirelCache::AddClientInfo(std::string_view nome, bool ativo) {
  const ContextoRequisicao& ctx = ContextoDaThread();
  // The record reaches node reports: passwords and tokens stay out of it.
  std::string params =
      LimparUrl(ctx.Params) + " Body: " + LimparSenhasPrimeiros(ctx.Body, kLimiteBodyClientInfo);
  std::string agora =
      product::FormatDateTime(R"(hh":"nn":"ss":"zzz)", product::Now(clock_));
  RecursiveMutexLock lock(mu_);
  auto [it, novo] = FDicClientInfo.try_emplace(ascii::ToUpper(nome));
  TnClientInfo& info = it->second;
  if (novo) info.FirstRequest = ctx.Rota;
  info.Ativo = ativo;
  ++info.TotalRequests;
  info.UltimoUso = std::move(agora);
  info.LastRequest = ctx.Rota;
  info.LastRequestParams = std::move(params);
}

void TPirelCache::UpdateClientInfo(std::string_view nome, bool ativo) {
  RecursiveMutexLock lock(mu_);
  FDicClientInfo[ascii::ToUpper(nome)].Ativo = ativo;
}

std::optional<TnClientInfo> TPirelCache::GetClientInfo(std::string_view nome) {
  RecursiveMutexLock lock(mu_);
  auto it = FDicClientInfo.find(ascii::ToUpper(nome));
  if (it == FDicClientInfo.end()) return std::nullopt;
  return it->second;
}

void TPirelCache::RemoveClientInfo(std::string_view nome) {
  RecursiveMutexLock lock(mu_);
  if (auto it = FDicClientInfo.find(ascii::ToUpper(nome)); it != FDicClientInfo.end()) FDicClientInfo.erase(it);
}

// ---- User rights

void TPirelCache::LimparDireitosVencidosLocked() {
  const std::string agora = TextoUtc(clock_.SystemNow());
  for (auto it = FDicDireitosUsuarios.begin(); it != FDicDireitosUsuarios.end();) {
    const json::Value& timeout = json::Get(it->second, "TimeOut");
    // Only this object sets TimeOut; anything else reads as expired.
    if (!timeout.is_string() || std::string_view(timeout.as_string()) < agora) {
      it = FDicDireitosUsuarios.erase(it);
    } else {
      ++it;
    }
  }
}

void TPirelCache::AddDireitosUsuario(std::string_view chave, json::Value direitos) {
  if (!direitos.is_object()) throw std::invalid_argument("direitos do usuario: esperado um objeto JSON");
  json::Set(direitos.as_object(), "TimeOut", json::Value(TextoUtc(clock_.SystemNow() + kValidadeDireitos)));
  RecursiveMutexLock lock(mu_);
  LimparDireitosVencidosLocked();
  FDicDireitosUsuarios.insert_or_assign(ascii::ToUpper(chave), std::move(direitos));
}

bool TPirelCache::GetDireitosUsuario(std::string_view chave, json::Value& direitos) {
  RecursiveMutexLock lock(mu_);
  LimparDireitosVencidosLocked();
  auto it = FDicDireitosUsuarios.find(ascii::ToUpper(chave));
  if (it == FDicDireitosUsuarios.end()) return false;
  direitos = it->second;
  return true;
}

void TPirelCache::DescartarCacheDireitos(std::string_view conexao) {
  const std::string marca = ascii::ToUpper(conexao) + "|";
  RecursiveMutexLock lock(mu_);
  std::erase_if(FDicDireitosUsuarios, [&](const auto& item) { return item.first.find(marca) != std::string::npos; });
}

// ---- Per-session texts

std::string TPirelCache::GetProductFruitsUser(std::string_view sessao) {
  RecursiveMutexLock lock(mu_);
  auto it = FDicCacheProductFruits.find(sessao);
  return it == FDicCacheProductFruits.end() ? std::string{} : it->second;
}

void TPirelCache::SetProductFruitsUser(std::string_view sessao, std::string_view usuario) {
  RecursiveMutexLock lock(mu_);
  FDicCacheProductFruits.insert_or_assign(std::string(sessao), std::string(usuario));
}

std::string TPirelCache::GetConfigTemp(std::string_view sessao) {
  const auto agora = clock_.SystemNow();
  RecursiveMutexLock lock(mu_);
  auto it = FDicConfigTempo.find(sessao);
  if (it == FDicConfigTempo.end()) return {};
  const auto minutos = std::chrono::duration_cast<std::chrono::minutes>(agora - it->second.DataHora);
  return minutos <= kValidadeConfigTemp ? it->second.Cache : std::string{};
}

void TPirelCache::SetConfigTemp(std::string_view sessao, std::string_view texto) {
  TCacheConfigTempo item;
  item.DataHora = clock_.SystemNow();
  item.Cache = std::string(texto);
  RecursiveMutexLock lock(mu_);
  FDicConfigTempo.insert_or_assign(std::string(sessao), std::move(item));
}

// ---- Selections of a session

namespace {
std::string ChaveSelecaoTexto(const json::Value& sessao, std::string_view modulo) {
  return json::GetString(sessao, "Conexao") + json::GetString(sessao, "CodigoUsuario") + "_" + std::string(modulo);
}
}  // namespace

std::string TPirelCache::GetSelecaoTextoExibir(const json::Value& sessao, std::string_view modulo) {
  const std::string chave = ChaveSelecaoTexto(sessao, modulo);
  RecursiveMutexLock lock(mu_);
  auto it = FDicSelecaoTextoExibir.find(chave);
  return it == FDicSelecaoTextoExibir.end() ? std::string{} : it->second;
}

void TPirelCache::SetSelecaoTextoExibir(const json::Value& sessao, std::string_view modulo, std::string_view selecao) {
  std::string chave = ChaveSelecaoTexto(sessao, modulo);
  RecursiveMutexLock lock(mu_);
  if (selecao.empty()) {
    if (auto it = FDicSelecaoTextoExibir.find(chave); it != FDicSelecaoTextoExibir.end()) FDicSelecaoTextoExibir.erase(it);
  } else {
    FDicSelecaoTextoExibir.insert_or_assign(std::move(chave), std::string(selecao));
  }
}

bool TPirelCache::DeveValidarSelecao(const json::Value& sessao, std::string_view modulo) {
  std::string chave = json::GetString(sessao, "ID") + std::string(modulo);
  platform::MutexLock lock(selecao_mu_);
  auto it = FDicSelecaoValidar.find(chave);
  if (it == FDicSelecaoValidar.end()) {
    FDicSelecaoValidar.emplace(std::move(chave), product::TnTempo(clock_));
    return true;
  }
  if (it->second.Decorrido() <= kValidadeSelecao) return false;
  it->second.TempoInicio();
  return true;
}

// ---- Lookup caches

namespace {
constexpr std::string_view kPrefixoL2 = "LKP:";
constexpr std::string_view kPrefixoGeracao = "LKPGEN:";

std::string ChaveGeracao(std::string_view conexao, std::string_view consulta) {
  return std::string(conexao) + "|" + std::string(consulta);
}
}  // namespace

bool TPirelCache::FindCacheLookup(std::string_view chave, json::Value& valor) {
  const auto agora = clock_.Now();
  RecursiveMutexLock lock(mu_);
  valor = nullptr;
  auto it = FDicLookup.find(chave);
  if (it == FDicLookup.end()) return false;
  if (agora >= it->second.Expira) {
    FDicLookup.erase(it);
    return false;
  }
  it->second.UltimoUso = agora;
  valor = it->second.Valor;
  return true;
}

void TPirelCache::RegisterCacheLookup(std::string_view chave, json::Value valor, int minutos) {
  const auto agora = clock_.Now();
  RecursiveMutexLock lock(mu_);
  auto it = FDicLookup.find(chave);
  if (it == FDicLookup.end()) {
    if (FDicLookup.size() >= kLimiteLookup) EvictarLookupLRULocked();
    it = FDicLookup.try_emplace(std::string(chave)).first;
  }
  it->second.Valor = std::move(valor);
  it->second.UltimoUso = agora;
  it->second.Expira = agora + std::chrono::minutes(minutos);
}

void TPirelCache::EvictarLookupLRULocked() {
  using Iterador = decltype(FDicLookup)::iterator;
  std::vector<Iterador> entradas;
  entradas.reserve(FDicLookup.size());
  for (auto it = FDicLookup.begin(); it != FDicLookup.end(); ++it) entradas.push_back(it);
  const size_t quantos = std::max<size_t>(1, entradas.size() / 10);
  if (entradas.size() < quantos) return;
  std::nth_element(entradas.begin(), entradas.begin() + static_cast<std::ptrdiff_t>(quantos - 1), entradas.end(),
                   [](Iterador a, Iterador b) { return a->second.UltimoUso < b->second.UltimoUso; });
  // nth_element leaves the oldest `quantos` first, in no order.
  for (size_t i = 0; i < quantos; ++i) FDicLookup.erase(entradas[i]);
}

void TPirelCache::LimparCacheLookup() {
  RecursiveMutexLock lock(mu_);
  FDicLookup.clear();
}

void TPirelCache::InvalidarLookupPrefixo(std::string_view prefixo) {
  RecursiveMutexLock lock(mu_);
  // Keys are ordered: those with the prefix stand together from its first.
  auto it = FDicLookup.lower_bound(prefixo);
  while (it != FDicLookup.end() && std::string_view(it->first).starts_with(prefixo)) it = FDicLookup.erase(it);
}

void TPirelCache::InvalidarCacheLookupL1(std::string_view conexao, std::string_view consulta) {
  InvalidarLookupPrefixo("LKP|" + std::string(conexao) + "|" + std::string(consulta) + "|");
}

ICacheServicePtr TPirelCache::ServicoCache() { return opcoes_.servico_cache ? opcoes_.servico_cache() : nullptr; }

bool TPirelCache::FindCacheLookupL2(std::string_view chave, json::Value& valor) {
  valor = nullptr;
  try {
    ICacheServicePtr servico = ServicoCache();
    std::string texto;
    if (!servico || !servico->GetValue(std::string(kPrefixoL2) + platform::cipher::GerarMD5Str(chave), texto) ||
        texto.empty()) {
      return false;
    }
    valor = json::Parse(texto);
    return !valor.is_null();
  } catch (const std::exception&) {
    valor = nullptr;
    return false;
  }
}

void TPirelCache::RegisterCacheLookupL2(std::string_view chave, const json::Value& valor, int segundos) {
  try {
    if (ICacheServicePtr servico = ServicoCache()) {
      servico->SetValue(std::string(kPrefixoL2) + platform::cipher::GerarMD5Str(chave), json::Serialize(valor),
                        segundos);
    }
  } catch (const std::exception&) {
    // The second level is a cache: a write that fails is a later miss.
  }
}

int64_t TPirelCache::LerGeracao(const std::string& chave_local) {
  try {
    ICacheServicePtr servico = ServicoCache();
    std::string texto;
    if (!servico || !servico->GetValue(std::string(kPrefixoGeracao) + chave_local, texto)) return 0;
    return ascii::ParseInt64(ascii::Trim(texto)).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t TPirelCache::GetGeracaoLookup(std::string_view conexao, std::string_view consulta) {
  const std::string chave = ChaveGeracao(conexao, consulta);
  {
    RecursiveMutexLock lock(mu_);
    auto it = FDicGeracaoLocal.find(chave);
    if (it != FDicGeracaoLocal.end() && clock_.Now() < it->second.Expira) return it->second.Valor.as_int64();
  }
  const int64_t geracao = LerGeracao(chave);
  const auto agora = clock_.Now();
  RecursiveMutexLock lock(mu_);
  FDicGeracaoLocal.insert_or_assign(chave, TnLookupCacheItem{geracao, agora + kValidadeGeracaoLocal, agora});
  return geracao;
}

void TPirelCache::BumpGeracaoLookup(std::string_view conexao, std::string_view consulta) {
  if (Trim(consulta).empty()) return;
  const std::string chave = ChaveGeracao(conexao, consulta);
  const int64_t geracao = LerGeracao(chave) + 1;
  try {
    if (ICacheServicePtr servico = ServicoCache()) {
      servico->SetValue(std::string(kPrefixoGeracao) + chave, std::to_string(geracao), kTTLGeracao);
    }
  } catch (const std::exception&) {
    // Not shared then; this process still drops its own entries below.
  }
  const auto agora = clock_.Now();
  RecursiveMutexLock lock(mu_);
  FDicGeracaoLocal.insert_or_assign(chave, TnLookupCacheItem{geracao, agora + kValidadeGeracaoLocal, agora});
  InvalidarCacheLookupL1(conexao, consulta);
}

// ---- Disk result cache

namespace {
FileBackedCache& Arquivos(FileBackedCache* arquivos) {
  if (arquivos == nullptr) throw std::logic_error("TPirelCache: sem cache em disco");
  return *arquivos;
}
}  // namespace

json::Value TPirelCache::FindCache(const json::Array& partes) { return Arquivos(opcoes_.arquivos).FindCache(partes); }

void TPirelCache::RegisterCache(const json::Array& partes, const json::Value& valor) {
  Arquivos(opcoes_.arquivos).RegisterCache(partes, valor);
}

void TPirelCache::CleanCache() { Arquivos(opcoes_.arquivos).CleanCache(); }

}  // namespace broker::core
