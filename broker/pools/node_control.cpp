// DESIGN
// ------
// One TnCloneControl per worker process, shared by every HTTP thread.
//
// Clones. CloneStart checks and decodes everything it was given before it takes
// a port, so a bad argument starts nothing and holds nothing. The clone is a
// real copy of this program started in the clone form (own process group, no
// parent-death signal: it outlives its node) with an argument vector, never a
// shell; its credentials travel over its private stdin pipe, never on its
// command line. CloneStart answers once the clone listens on its port; a clone
// that ends before (an unreadable credential, a bad database) is a failed
// start with the reason it wrote. A failed start gives its port back. The node
// keeps the Process of each clone it started so that it can reap it: a clone
// that ended (CloneFinalize, kill -9, its own idle exit) is collected by
// RecolherClonesMortos, which gives its port back only when it takes the clone
// out of the registry, so the port is returned once whether the node or the
// reaper sees the death first. Clones are registered by process id, never by
// name: a broker that tries CloneStart again after a time-out starts a second
// clone of the same name, and each must give back its own port.
//
// Threads. HTTP threads call the contract. The heartbeat thread wakes every
// second on the injected clock, collects dead clones and, every period, posts
// the node information to each broker with a bounded client: a broker that is
// down or slow delays only this thread. Reiniciar and Finalizar hand their work
// to the program (deps) after the answer is built.
//
// Locks. clones_mu_ guards the own-clone table and the built-in registry. The
// registry calls of the deps run under it (the reaper's registry lock is a
// leaf), so a clone is reaped and taken out of the registry in one step and
// its pid cannot be registered again in between. It is never held while a
// process is started, ended or waited for, nor around an allocator call.
#include "broker/pools/node_control.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "broker/core/masking.h"
#include "broker/core/process_family.h"
#include "broker/core/session_handover.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/process_switches.h"
#include "platform/os/process_table.h"
#include "platform/cipher/cipher.h"
#include "platform/cipher/enciphered_switches.h"
#include "product/startup.h"
#include "platform/rest/logging.h"

namespace broker::pools {

namespace json = platform::json;
namespace log = platform::log;
namespace ascii = platform::ascii;
using platform::os::Switches;

namespace {

constexpr std::string_view kInstance = "TnCloneControl";
// How often CloneStart looks whether a new clone listens or ended.
constexpr std::chrono::milliseconds kIntervaloEscuta(50);
// What of a failed clone's error output goes into the answer.
constexpr size_t kMotivoMaximo = 400;

std::string FileName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SemAspas(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c != '"') out += c;
  }
  return std::string(ascii::Trim(out));
}

// A Base64 argument decoded to its JSON document; null for null or "".
json::Value DecodificarConexao(const json::Value& v) {
  if (v.is_null()) return nullptr;
  if (v.is_object()) return v;
  if (!v.is_string()) throw std::invalid_argument("Conexão inválida: esperado texto Base64");
  std::string_view texto = ascii::Trim(std::string_view(v.as_string()));
  if (texto.empty()) return nullptr;
  json::Value doc;
  try {
    doc = json::Parse(platform::cipher::Base64Decode(texto));
  } catch (const std::exception&) {
    throw std::invalid_argument("Conexão inválida: não é Base64 de um documento JSON");
  }
  if (!doc.is_object()) throw std::invalid_argument("Conexão inválida: não é um documento JSON");
  return doc;
}

// An INI key: no '=', no section brackets, no comment start, no control character.
// The key is written trimmed: a blank before ';' or '#' would not keep it from
// reading as a comment, and the member would be lost.
void ValidarChaveIni(std::string_view chave) {
  const std::string_view nome = ascii::Trim(chave);
  bool ok = !nome.empty() && nome.front() != ';' && nome.front() != '#';
  for (char c : chave) {
    if (c == '=' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) throw std::invalid_argument("Conexão inválida: chave \"" + std::string(chave) + "\"");
}

void ValidarValorIni(std::string_view chave, std::string_view valor) {
  for (char c : valor) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument("Conexão inválida: valor de \"" + std::string(chave) + "\" com caractere de controle");
    }
  }
}

// The document's members as INI key and value texts, checked.
std::vector<std::pair<std::string, std::string>> ParesIni(const json::Value& secao) {
  std::vector<std::pair<std::string, std::string>> pares;
  if (!secao.is_object()) throw std::invalid_argument("Conexão inválida: não é um documento JSON");
  for (const auto& m : secao.as_object()) {
    std::string chave(m.key());
    std::string valor = json::AsString(m.value());
    ValidarChaveIni(chave);
    ValidarValorIni(chave, valor);
    pares.emplace_back(std::move(chave), std::move(valor));
  }
  return pares;
}

void ValidarCredencial(std::string_view campo, std::string_view valor) {
  for (char c : valor) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument("Sessão inválida: " + std::string(campo) + " com caractere de controle");
    }
  }
}

}  // namespace

// ---- Checks ------------------------------------------------------------------

void ValidarValorSeguro(std::string_view campo, std::string_view valor) {
  if (ascii::Trim(valor).empty()) throw std::invalid_argument(std::string(campo) + " não informado");
  for (char c : valor) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '[' || c == ']' || c == '/' || c == '\\' || u < 0x20 || u == 0x7f) {
      throw std::invalid_argument(std::string(campo) + " inválido: \"" + std::string(valor) + "\"");
    }
  }
}

ArgumentosClone LerArgumentosClone(std::string_view nome, const json::Value& sessao, const json::Value& conexao,
                                   bool precisa_sessao) {
  ArgumentosClone a;
  a.nome = std::string(nome);
  ValidarValorSeguro("Nome do clone", a.nome);

  json::Value doc = sessao;
  broker::core::SessaoDeBase64(doc);
  if (precisa_sessao) {
    if (!doc.is_object()) throw std::invalid_argument("Sessão inválida: não é Base64 de um documento JSON");
    a.conexao = std::string(ascii::Trim(json::GetString(doc, "Conexao")));
    ValidarValorSeguro("Conexao da sessão", a.conexao);
    a.usuario = json::GetString(doc, "Usuario");
    a.senha = json::GetString(doc, "Senha");
    ValidarCredencial("Usuario", a.usuario);
    ValidarCredencial("Senha", a.senha);
  }
  a.secao_conexao = DecodificarConexao(conexao);
  if (!a.secao_conexao.is_null()) {
    // The section is named by the session's connection.
    if (a.conexao.empty()) {
      a.conexao = std::string(ascii::Trim(json::GetString(doc, "Conexao")));
      ValidarValorSeguro("Conexao da sessão", a.conexao);
    }
    ParesIni(a.secao_conexao);
  }
  return a;
}

// ---- Command lines ---------------------------------------------------------------

std::string SwitchBrokers(std::string_view nome, std::string_view brokers) {
  return platform::cipher::SwitchCifravel(nome, brokers, broker::core::LimparSenhasDeUrl(brokers) != brokers);
}

bool EhPirelExe(std::string_view program_file) {
  return broker::core::IsProgram(FileName(program_file), broker::core::ProcessRole::kBrokerWorker);
}

std::vector<std::string> MontarArgumentosClone(const Switches& proprio, std::string_view program_file,
                                               const ArgumentosClone& a, int porta, pid_t gerente) {
  std::vector<std::string> args;
  args.push_back("/nome:\"" + a.nome + "\"");
  args.push_back("/porta:" + std::to_string(porta));
  if (proprio.Has("log")) args.push_back("/log");
  // Our own listener setting travels like the node's addresses: a node bound
  // to one address keeps its clones there too.
  for (std::string_view sw : {"IpEscravo", "ServidorHttp", "Apelido", "bind"}) {
    std::string v = proprio.Value(sw);
    if (ascii::Trim(v).empty()) continue;
    // A broker URL's password goes enciphered, as the credentials do; the
    // broker's own worker reads no such switch.
    args.push_back(sw == "ServidorHttp" && !EhPirelExe(program_file) ? SwitchBrokers(sw, v)
                                                                      : "/" + std::string(sw) + ":" + v);
  }
  args.push_back("/Remoto:true");
  args.push_back("/KeyWords:" + proprio.Value("KeyWords"));
  if (!EhPirelExe(program_file)) {
    args.push_back("/Auto");
    args.push_back("/Con:\"" + a.conexao + "\"");
    args.push_back("/Mod:\"Vemo\"");
  }
  args.push_back("/produto:Orvane");
  args.push_back("/Gerente:" + std::to_string(gerente));
  return args;
}

std::string MontarLinhaComando(std::string_view program, const std::vector<std::string>& args) {
  std::string line(program);
  for (const std::string& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

std::vector<std::string> MontarParametrosReinicio(const Switches& proprio, std::string_view program_file,
                                                  const platform::os::IniFile* ini) {
  std::vector<std::string> args;
  if (ini == nullptr) {
    // Our own switches, the brokers' passwords enciphered.
    for (const std::string& a : proprio.Args()) {
      auto brokers = Switches({a}).Find("servidorhttp");
      const bool senha = brokers && broker::core::LimparSenhasDeUrl(*brokers) != *brokers;
      args.push_back(senha ? SwitchBrokers("Servidorhttp", *brokers) : a);
    }
    return args;
  }
  auto add = [&](std::string_view prefix, std::string_view key, std::string_view def = {}) {
    // A blank value counts as missing: `porta` and `limiteclients` keep their defaults.
    std::string v(ascii::Trim(ini->ReadString("config", key)));
    if (v.empty()) v = std::string(def);
    if (!v.empty()) args.push_back(std::string(prefix) + v);
  };
  if (std::string b(ascii::Trim(ini->ReadString("config", "servidorhttp"))); !b.empty()) {
    args.push_back(SwitchBrokers("Servidorhttp", b));
  }
  add("/porta:", "porta", "8080");
  add("/phttps:", "portahttps");
  add("/LimiteClients:", "limiteclients", "-1");
  add("/ReservaPortaIni:", "reservaportaini");
  add("/ReservaPortaFim:", "reservaportafim");
  if (ini->ReadBool("config", "log", false)) args.push_back("/log");
  add("/Apelido:", "apelido");
  add("/IpEscravo:", "ipescravo");
  if (ascii::IFind(FileName(program_file), "VEMOEXE") != std::string_view::npos) args.push_back("/produto:Orvane");
  std::string gerente(ascii::Trim(proprio.Value("Gerente")));
  if (!gerente.empty()) args.push_back("/Gerente:" + gerente);
  if (proprio.Has("Controlador")) args.push_back("/Controlador");
  if (proprio.Has("servico")) args.push_back("/servico");
  return args;
}

// ---- Connection INI ------------------------------------------------------------

bool GravarSecaoConexao(const std::string& path, std::string_view nome, const json::Value& secao) {
  ValidarValorSeguro("Seção da conexão", nome);
  const auto pares = ParesIni(secao);
  // UpdateIniFile serialises every write of the file and saves only a change.
  return platform::os::UpdateIniFile(path, [&](platform::os::IniFile& ini) {
    for (const auto& [chave, valor] : pares) {
      if (!ini.KeyExists(nome, chave) || ini.ReadString(nome, chave) != valor) ini.WriteString(nome, chave, valor);
    }
  });
}

// ---- Heartbeat -------------------------------------------------------------------

std::vector<std::string> BrokersDe(std::string_view servidorhttp) {
  return platform::os::SplitList(SemAspas(servidorhttp), ";");
}

std::string HeartbeatServidorUrl(std::string_view broker, const Switches& proprio) {
  std::string ip = proprio.Value("IpEscravo");
  std::string porta = proprio.Value("porta");
  std::string apelido = proprio.Value("Apelido");
  if (apelido.empty()) apelido = ip + "_" + porta;
  std::string url(broker);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/home/HeartbeatServidor?Apelido=" + apelido + "&Servidor=" + ip + "&Porta=" + porta;
}

// ---- Listening probe -------------------------------------------------------------

// ---- TnCloneControl ----------------------------------------------------------------

TnCloneControl::TnCloneControl(platform::os::Clock& clock, Deps deps)
    : clock_(clock), deps_(std::move(deps)), program_file_(FileName(deps_.program_path)) {
  if (!deps_.portas || !deps_.spawner || !deps_.processos) {
    throw std::invalid_argument("TnCloneControl: clock, portas, spawner e processos são obrigatórios");
  }
  // The range comes from the node's switches; a node without one hands out nothing.
  int ini = static_cast<int>(deps_.switches.Int("ReservaPortaIni", 0));
  int fim = static_cast<int>(deps_.switches.Int("ReservaPortaFim", 0));
  try {
    deps_.portas->IniciarRange(ini, fim);
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstance, "Reserva de portas {}-{} inválida: {}", ini, fim, e.what());
  }
}

TnCloneControl::~TnCloneControl() { PararHeartbeat(); }

void TnCloneControl::RegistrarLocked(const std::string& nome, int porta, pid_t pid) {
  if (deps_.registro) {
    deps_.registro->RegistrarClone(nome, porta, pid);
    return;
  }
  if (pid <= 0 || porta <= 0) return;
  registro_[pid] = porta;
}

int TnCloneControl::DesregistrarLocked(pid_t pid) {
  if (deps_.registro) return deps_.registro->DesregistrarClone(pid);
  auto it = registro_.find(pid);
  if (it == registro_.end()) return 0;
  int porta = it->second;
  registro_.erase(it);
  return porta;
}

void TnCloneControl::CloneStart(const std::string& nome, const json::Value& session, json::Value& data,
                                const json::Value& connection) {
  const bool pirel = EhPirelExe(program_file_);
  // Everything is checked before a port is taken: a bad call starts nothing.
  ArgumentosClone a = LerArgumentosClone(nome, session, connection, !pirel);
  std::string canal;
  if (!pirel) {
    canal = product::FormatarCanalCredenciais(platform::cipher::Cripto(a.usuario), a.senha);
  }
  // Ports of clones that died since the last look come back first.
  RecolherClonesMortos();

  json::Object out;
  int porta = deps_.portas->GetPortaDisponivel();
  out["Porta"] = porta;
  if (porta == 0) {
    data = std::move(out);
    return;
  }
  platform::os::ProcessPtr processo;
  std::vector<std::string> args;
  std::string saida;
  try {
    if (!a.secao_conexao.is_null()) GravarSecaoConexao(deps_.connection_ini, a.conexao, a.secao_conexao);
    args = MontarArgumentosClone(deps_.switches, program_file_, a, porta, ::getpid());
    platform::os::SpawnOptions o;
    o.form = platform::os::SpawnForm::kClone;
    o.program = deps_.program_path;
    o.args = args;
    o.stdin_mode = pirel ? platform::os::StdinMode::kNull : platform::os::StdinMode::kPipe;
    o.stdout_target = platform::os::OutputTarget::Null();
    o.stderr_target = platform::os::OutputTarget::Null();
    if (!deps_.pasta_saida.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(deps_.pasta_saida, ec);  // a failure shows in the spawn
      saida = (std::filesystem::path(deps_.pasta_saida) / ("clone-" + std::to_string(porta) + ".err")).string();
      o.stderr_target = platform::os::OutputTarget::File(saida, false);
    }
    processo = deps_.spawner->Spawn(o);
    if (!pirel) {
      bool escrito = processo->WriteStdin(canal, deps_.espera_canal);
      processo->CloseStdin();
      if (!escrito) throw std::runtime_error("o clone não leu as credenciais");
    }
    AguardarEscuta(*processo, porta, saida);
  } catch (const std::exception& e) {
    if (processo) {
      processo->KillGroup();
      processo->Wait(deps_.espera_fim);
    }
    deps_.portas->DesalocarPorta(porta);
    throw std::runtime_error("Falha ao iniciar o clone " + a.nome + ": " + e.what());
  }
  const pid_t pid = processo->Pid();
  out["mensagem"] = "Iniciado";
  out["commandline"] = MontarLinhaComando(deps_.program_path, args);
  out["PID"] = pid;
  if (deps_.registro) deps_.registro->ContarCloneIniciado();
  {
    platform::MutexLock lock(clones_mu_);
    RegistrarLocked(a.nome, porta, pid);
    clones_[pid] = OwnClone{a.nome, porta, std::move(processo)};
  }
  log::Format(log::kInfo, kInstance, "Clone {} iniciado na porta {} (pid {})", a.nome, porta, pid);
  data = std::move(out);
}

int TnCloneControl::RecolherClonesMortos() {
  std::vector<std::pair<std::string, int>> mortos;  // name, port
  {
    platform::MutexLock lock(clones_mu_);
    for (auto it = clones_.begin(); it != clones_.end();) {
      // Wait(0) reaps an ended child, so no zombie stays behind; the registry
      // entry goes in the same step, before the kernel can hand the pid out again.
      if (it->second.processo->Wait(std::chrono::milliseconds(0))) {
        // Only who takes the clone out of the registry returns its port.
        mortos.emplace_back(it->second.nome, DesregistrarLocked(it->first));
        it = clones_.erase(it);
      } else {
        ++it;
      }
    }
  }
  int devolvidas = 0;
  for (const auto& [nome, porta] : mortos) {
    if (porta > 0) {
      deps_.portas->DesalocarPorta(porta);
      ++devolvidas;
      log::Format(log::kInfo, kInstance, "Clone {} encerrou; porta {} devolvida ao pool.", nome, porta);
    }
  }
  return devolvidas;
}

void TnCloneControl::AguardarEscuta(platform::os::Process& processo, int porta, const std::string& saida) {
  if (!deps_.escutando) return;
  platform::os::Clock& clock = clock_;
  const auto limite = clock.Now() + deps_.espera_escuta;
  for (;;) {
    if (std::optional<platform::os::ExitStatus> fim = processo.Wait(std::chrono::milliseconds(0))) {
      std::string motivo = fim->Exited() ? "o clone encerrou com código " + std::to_string(fim->exit_code)
                                         : "o clone encerrou pelo sinal " + std::to_string(fim->signal);
      // The last line the clone wrote says why; masked, it may quote a setting.
      std::string texto = platform::os::ReadSmallFile(saida).value_or("");
      std::string_view resto = ascii::Trim(texto);
      if (size_t quebra = resto.find_last_of('\n'); quebra != std::string_view::npos) resto.remove_prefix(quebra + 1);
      if (!resto.empty()) motivo += ": " + broker::core::LimparSenhas(resto.substr(0, kMotivoMaximo));
      throw std::runtime_error(motivo);
    }
    if (deps_.escutando(porta)) return;
    // A slow clone still counts as started, as before: the broker waits for it.
    if (clock.Now() >= limite) {
      log::Format(log::kWarning, kInstance, "Clone na porta {} ainda não atende após {} ms", porta,
                  deps_.espera_escuta.count());
      return;
    }
    clock.SleepFor(kIntervaloEscuta, {});
  }
}

void TnCloneControl::Encerrar(platform::os::Process& processo) {
  processo.KillGroup();
  processo.Wait(deps_.espera_fim);
}

void TnCloneControl::CloneFinalize(const std::string& nome_arg) {
  const std::string nome(ascii::Trim(nome_arg));
  if (nome.empty()) {
    log::Write(log::kWarning, kInstance, "CloneFinalize ignorado: nome/PID do clone não informado pelo chamador.");
    return;
  }
  if (deps_.registro) deps_.registro->ContarCloneFinalizado();
  int64_t numero = 0;
  if (!ascii::ParseInt64(nome, numero) || numero < 0) numero = 0;
  const pid_t pid_pedido = static_cast<pid_t>(numero);

  // A clone of this node: by name, or by pid (its name then frees the registry too).
  platform::os::ProcessPtr processo;
  int porta = 0;
  {
    platform::MutexLock lock(clones_mu_);
    for (auto it = clones_.begin(); it != clones_.end(); ++it) {
      if ((pid_pedido != 0 && it->first == pid_pedido) || (pid_pedido == 0 && ascii::IEquals(it->second.nome, nome))) {
        processo = std::move(it->second.processo);
        porta = DesregistrarLocked(it->first);
        clones_.erase(it);
        break;
      }
    }
  }
  bool encontrado = false;
  try {
    if (processo) {
      encontrado = true;
      Encerrar(*processo);
    } else {
      // Not started by this process (an earlier run of the node): the table.
      std::vector<platform::os::ProcessInfo> lista;
      try {
        lista = deps_.processos->List();
      } catch (const std::exception&) {
        if (porta > 0) deps_.portas->DesalocarPorta(porta);
        log::Format(log::kWarning, kInstance,
                    "CloneFinalize {}: falha ao criar snapshot de processos; porta {} devolvida ao pool.", nome, porta);
        return;
      }
      for (const auto& p : lista) {
        if (!broker::core::IsCloneExecutable(p.exe_name)) continue;
        const platform::os::ProcessSwitches sw(p.command_line);
        bool match = false;
        if (pid_pedido != 0) {
          match = p.pid == pid_pedido;
        } else {
          // A name whose closing quote is missing runs to the end of the line.
          const auto v = sw.QuotedValue("nome");
          match = v && ascii::IEquals(v->value, nome);
        }
        if (!match) continue;
        encontrado = true;
        {
          platform::MutexLock lock(clones_mu_);
          porta = DesregistrarLocked(p.pid);
        }
        if (porta == 0) {
          int64_t v = 0;
          const auto texto = sw.UpToNextSwitch("porta");
          if (texto && ascii::ParseInt64(*texto, v) && v > 0 && v <= 65535) porta = static_cast<int>(v);
        }
        // Only the process just listed: its id may have been handed out again.
        deps_.processos->KillIfStartedAt(p.pid, p.start_time);
        break;
      }
    }
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstance, "Falha ao finalizar exe: {}", e.what());
  }
  if (porta > 0) deps_.portas->DesalocarPorta(porta);
  if (encontrado) {
    log::Format(log::kDebug, kInstance, "CloneFinalize {}: processo encerrado, porta {} devolvida ao pool.", nome,
                porta);
  } else {
    log::Format(log::kInfo, kInstance,
                "CloneFinalize {}: processo não localizado (já havia encerrado); porta {} devolvida ao pool.", nome,
                porta);
  }
}

void TnCloneControl::Reiniciar() {
  std::unique_ptr<platform::os::IniFile> ini;
  std::string ini_path = deps_.program_path + ".ini";
  std::error_code ec;
  if (std::filesystem::exists(ini_path, ec)) {
    ini = std::make_unique<platform::os::IniFile>(platform::os::IniFile::Load(ini_path));
  }
  std::vector<std::string> args = MontarParametrosReinicio(deps_.switches, program_file_, ini.get());
  if (!deps_.programa) throw std::runtime_error("Reiniciar não está disponível neste processo");
  deps_.programa->Restart(std::move(args));
}

void TnCloneControl::Finalizar() {
  if (!deps_.programa) throw std::runtime_error("Finalizar não está disponível neste processo");
  deps_.programa->Finish();
}

json::Value TnCloneControl::Alive() {
  json::Object o;
  o["Alive"] = true;
  o["RequestsAtivas"] = deps_.atividade ? deps_.atividade->RequestsAtivas() : 0;
  o["OciosoSegundos"] = deps_.atividade ? deps_.atividade->OciosoSegundos() : 0;
  // The contract answers the document's text as one string.
  return json::Value(json::Serialize(o));
}

json::Value TnCloneControl::CPUPercent() { return deps_.cpu_total ? deps_.cpu_total() : 0.0; }

void TnCloneControl::GetInfo(json::Value& data) {
  RecolherClonesMortos();
  json::Object o;
  o["Porta"] = deps_.switches.Value("porta");
  o["Processos"] = deps_.relatorio_processos ? deps_.relatorio_processos() : json::Value();
  o["CPU"] = deps_.cpu_total ? deps_.cpu_total() : 0.0;
  o["Reaper"] = deps_.info_reaper ? deps_.info_reaper() : json::Value();
  data = std::move(o);
}

void TnCloneControl::AtualizarTrace(bool ativo, const std::string& ignorar) {
  if (ativo) {
    ValidarValorIni("requests", ignorar);
    platform::os::WriteIniString(deps_.trace_file, "ignore", "requests", ignorar);
    log::SetLevels(log::kDebug | log::kError | log::kException | log::kOsException);
  } else {
    std::error_code ec;
    std::filesystem::remove(deps_.trace_file, ec);
    if (ec) throw std::runtime_error("Falha ao apagar " + deps_.trace_file + ": " + ec.message());
    log::SetLevels(log::kError | log::kException | log::kOsException);
  }
}

// ---- Heartbeat thread ------------------------------------------------------------------

void TnCloneControl::IniciarHeartbeat() {
  if (heartbeat_.joinable()) return;
  bool brokers = !BrokersDe(deps_.switches.Value("servidorhttp")).empty();
  bool node = deps_.switches.Int("ReservaPortaFim", 0) > 0;
  if (!brokers && !node) return;
  heartbeat_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void TnCloneControl::PararHeartbeat() {
  if (!heartbeat_.joinable()) return;
  heartbeat_.request_stop();
  heartbeat_.join();
  heartbeat_ = std::jthread();
}

void TnCloneControl::EnviarHeartbeatServidor() {
  std::vector<std::string> brokers = BrokersDe(deps_.switches.Value("servidorhttp"));
  if (brokers.empty()) return;
  std::string corpo;
  try {
    json::Value info;
    GetInfo(info);
    corpo = json::Serialize(info);
  } catch (const std::exception& e) {
    log::Format(log::kDebug, kInstance, "Gravando log Worker falha: {}", e.what());
    return;
  }
  for (const std::string& broker : brokers) {
    try {
      platform::http::HttpClientPtr http;
      if (deps_.make_http) {
        http = deps_.make_http();
      } else {
        platform::http::HttpClientOptions o;
        o.accept = "application/json";
        o.timeout = deps_.http_timeout;
        http = platform::http::NewHttpClient(o);
      }
      http->SetTimeout(deps_.http_timeout);
      http->PostHttps(HeartbeatServidorUrl(broker, deps_.switches), corpo, platform::http::kJsonUtf8);
    } catch (const std::exception& e) {
      log::Format(log::kDebug, kInstance, "Falha ao enviar heartbeat: {}", e.what());
    }
  }
}

void TnCloneControl::Run(std::stop_token stop) {
  platform::os::Clock& clock = clock_;
  auto ultimo = clock.Now();
  EnviarHeartbeatServidor();
  while (clock.SleepFor(std::chrono::seconds(1), stop) && !stop.stop_requested()) {
    RecolherClonesMortos();
    if (clock.Now() - ultimo >= deps_.heartbeat_period) {
      ultimo = clock.Now();
      EnviarHeartbeatServidor();
    }
  }
  log::Write(log::kDebug, kInstance, "Gravando log Worker terminated...");
}

}  // namespace broker::pools
