/*
 * Builds a JSON report of the program family's processes and offers the command line helpers it
 * rests on. ListarProcessosEscravos takes its entries from one of two places: the slaves' reports
 * when the statistics list a slave, else this machine's process table. On the local road a process
 * is matched to a family, loses the program folder from its command line and goes to that family's
 * entry builder. Both roads share one Contagem, which becomes the totals per database and per
 * module. Command lines pass through RemoverCredenciais before a local entry carries them, while
 * name and usage lookups read the uncut line.
 */
#include "broker/pools/process_report.h"

#include <fmt/core.h>

#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "broker/core/masking.h"
#include "broker/core/process_family.h"
#include "platform/os/ascii.h"
#include "platform/os/probes.h"
#include "platform/os/program_paths.h"
#include "product/date_time.h"
#include "product/nconfig.h"
#include "platform/rest/logging.h"

namespace broker::pools {
namespace {

namespace json = platform::json;
namespace ascii = platform::ascii;
using platform::os::ProcessInfo;

// A switch starts at the first character or right after a space, so a slash inside a value, as in
// "/con:a/usu:b", starts none. The caller must pass `i` below the size of `linha`, since the
// character is read unchecked.
bool InicioDeSwitch(std::string_view linha, size_t i) {
  return (i == 0 || linha[i - 1] == ' ') && (linha[i] == '/' || linha[i] == '-' || linha[i] == '\\');
}

// Compares the whole name after the prefix, up to ":" or a blank or the end. So "/usuario:x" and
// "/senhas" are no credential switches, while a bare "/sen" without a value is one.
bool EhSwitchDeCredencial(std::string_view linha, size_t i) {
  size_t fim = i + 1;
  while (fim < linha.size() && linha[fim] != ':' && linha[fim] != ' ') ++fim;
  const std::string_view nome = linha.substr(i + 1, fim - i - 1);
  for (std::string_view c : {"usu", "sen", "usuc", "senc"}) {
    if (ascii::IEquals(nome, c)) return true;
  }
  return false;
}

// Where the switch that starts at `i` ends: a quoted value runs to its closing
// quote, then the switch runs to the next blank that starts another switch (a
// password may hold blanks and slashes).
size_t FimDoSwitch(std::string_view linha, size_t i) {
  // Skips the name first, since only a quote directly after the colon opens a quoted value.
  size_t p = i + 1;
  while (p < linha.size() && linha[p] != ':' && linha[p] != ' ') ++p;
  if (p + 1 < linha.size() && linha[p] == ':' && linha[p + 1] == '"') {
    // Jumping past the closing quote keeps `/senc:"x /y"` whole; otherwise the scan below would
    // stop at the blank before "/y" and leave part of the password behind. A quote that never
    // closes takes the rest of the line.
    const size_t fecha = linha.find('"', p + 2);
    p = fecha == std::string_view::npos ? linha.size() : fecha + 1;
  }
  for (; p < linha.size(); ++p) {
    // Returns the blank itself and not the switch after it, so the caller still has a separator to
    // copy. In "/sen:minha senha/x /con:demo" the first blank is passed over, because "s" starts
    // no switch, and the one before "/con" ends it.
    if (linha[p] == ' ' && p + 1 < linha.size() && InicioDeSwitch(linha, p + 1)) return p;
  }
  return linha.size();
}

// Where "<prefix><nome>:" starts in `linha` at or after `de` (any prefix, any
// case), or npos.
size_t AcharSwitch(std::string_view linha, std::string_view nome, size_t de = 0) {
  // The colon is part of the search text, so "con" does not match "/conexao:".
  const std::string alvo = std::string(nome) + ":";
  // Starting one past `de` leaves room for the prefix character, so reading `p - 1` stays inside
  // the line. Unlike InicioDeSwitch, this asks for no blank before the prefix.
  for (size_t p = ascii::IFind(linha, alvo, de + 1); p != std::string_view::npos; p = ascii::IFind(linha, alvo, p + 1)) {
    const char prefixo = linha[p - 1];
    if (prefixo == '/' || prefixo == '-' || prefixo == '\\') return p - 1;
  }
  return std::string_view::npos;
}

// The text between `inicio` and the next `fim` after it; "" when either is missing.
std::string Entre(std::string_view texto, std::string_view inicio, std::string_view fim) {
  const size_t a = texto.find(inicio);
  if (a == std::string_view::npos) return {};
  // The search for `fim` starts behind `inicio`, so the two cannot overlap. With `"cx` and `_`,
  // the text `"cxdemo_1"` gives "demo".
  const size_t de = a + inicio.size();
  const size_t b = texto.find(fim, de);
  if (b == std::string_view::npos) return {};
  return std::string(texto.substr(de, b - de));
}

// Removes each occurrence of `texto`. The search resumes at the same position because the erase
// moved the following text there.
std::string SemTexto(std::string linha, std::string_view texto) {
  // An empty text is found at every position and erasing it changes nothing, so without this
  // return the loop would never end.
  if (texto.empty()) return linha;
  for (size_t p = linha.find(texto); p != std::string::npos; p = linha.find(texto, p)) linha.erase(p, texto.size());
  return linha;
}

// Counts 1024 * 1024 bytes to the megabyte, with two decimals: 1572864 bytes give "1.50 MB".
std::string Megabytes(uint64_t bytes) {
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Decides which entry builder a process gets; kNenhuma means it is left out of the report.
enum class Familia { kNenhuma, kBroker, kKeymo, kVemo, kZolt };

// The families the caller asked for. FamiliaDe turns a process of an unselected family into
// kNenhuma.
struct Selecao {
  bool broker = false;  // the broker family and the login helper
  bool api = false;
  bool jobs = false;
};

// An empty list selects the broker and API families but not the job programs, which have to be
// asked for by type. Types other than the three tested here select nothing.
Selecao Selecionar(std::span<const TnTipoApp> tipos) {
  Selecao s;
  if (tipos.empty()) {
    s.broker = s.api = true;
    return s;
  }
  for (TnTipoApp t : tipos) {
    if (t == TnTipoApp::taWorkerCloud) s.broker = true;
    if (t == TnTipoApp::taWorkerApi) s.api = true;
    if (t == TnTipoApp::taWorkerJobs) s.jobs = true;
  }
  return s;
}

// Looks the program up by its executable name, or by the command line when the table gave no name.
// A program outside the family and one whose family is not selected both end as kNenhuma, so the
// caller needs a single test.
Familia FamiliaDe(const ProcessInfo& p, const Selecao& s) {
  const broker::core::FamilyProgram* programa = broker::core::ProgramOf(p.exe_name.empty() ? p.command_line : p.exe_name);
  if (programa == nullptr) return Familia::kNenhuma;
  switch (programa->role) {
    case broker::core::ProcessRole::kBroker:
    case broker::core::ProcessRole::kBrokerWorker: return s.broker ? Familia::kBroker : Familia::kNenhuma;
    case broker::core::ProcessRole::kLoginHelper: return s.broker ? Familia::kKeymo : Familia::kNenhuma;
    case broker::core::ProcessRole::kApiWorker: return s.api ? Familia::kVemo : Familia::kNenhuma;
    case broker::core::ProcessRole::kJobServer:
    case broker::core::ProcessRole::kJobExecutor: return s.jobs ? Familia::kZolt : Familia::kNenhuma;
  }
  return Familia::kNenhuma;
}

// The broker program itself (not its worker executables): neither pinged nor
// acted on.
bool EhProgramaBroker(const ProcessInfo& p, std::string_view linha) {
  return broker::core::IsProgram(p.exe_name, broker::core::ProcessRole::kBroker) ||
         ascii::IFind(linha, "pirel.exe") != std::string_view::npos;
}

// The module of a worker named "<module>_cx<database>_...": the text between
// `nome:"` and "_cx" of the lower-cased `Nome`, trimmed.
std::string ModuloDoNome(std::string_view nome_minusculo) {
  return std::string(ascii::Trim(Entre(nome_minusculo, "nome:\"", "_cx")));
}

// Adds the members shared by the local entries. Members keep the order in which they are inserted,
// so the place of this call within a builder decides where they appear. Thread count and PID go
// out as text; the merge reads the PID back as a string for its duplicate key.
void AcrescentarProcesso(json::Object& e, const ProcessInfo& p, const FontesRelatorio& f) {
  e["Threads"] = std::to_string(p.threads);
  e["PID"] = std::to_string(p.pid);
  e["Memoria"] = Megabytes(p.resident_bytes);
  e["MemoriaTotal"] = Megabytes(f.memoria_maquina);
}

// Start time as day, month, year and 24-hour time, the same in every local entry.
std::string Inicio(const ProcessInfo& p) {
  return product::FormatDateTime("dd/mm/yyyy hh:nn:ss", p.start_time, product::LocaleFormat{});
}

// Counts gathered while entries are built. The maps are ordered, so the lists made from them come
// out sorted by name, whatever order the processes had.
struct Contagem {
  std::map<std::string, int64_t> bases;
  std::map<std::string, int64_t> modulos;
  int64_t total = 0;
};

// Entry of a broker family process, and the local builder that also counts. `linha` still holds
// its credentials, so it may be searched here but must not be stored in the entry.
json::Object EntradaBroker(const ProcessInfo& p, const std::string& linha, const FontesRelatorio& f, Contagem& c) {
  // Credentials go before the line is stored; database and module are then read from this
  // lower-cased text, so "cxDemo" and "cxdemo" count as one.
  const std::string minuscula = ascii::ToLower(RemoverCredenciais(linha));
  json::Object e;
  e["NomeEscravo"] = f.nome_escravo;
  e["IP"] = f.ip;
  e["Nome"] = minuscula;
  // Uses the original line, because the client name is handed to the lookup with its case as
  // written.
  if (auto uso = PegarClientInfoLinhaComando(linha, f.uso_cliente)) {
    e["Ativo"] = uso->Ativo;
    e["UltimoUso"] = uso->UltimoUso;
    e["FirstRequest"] = uso->FirstRequest;
    e["TotalRequests"] = uso->TotalRequests;
    e["LastRequest"] = uso->LastRequest;
    e["LastRequestParams"] = broker::core::LimparToken(uso->LastRequestParams);
  }
  // With module sharing disabled the database sits inside the worker's name: "fiscal_cxdemo_1"
  // gives "demo". Otherwise it opens a quoted value, as in `/conexao:"cxdemo_1"`, which also gives
  // "demo".
  const std::string base =
      f.desabilitar_compartilhar_modulo ? Entre(minuscula, "_cx", "_") : Entre(minuscula, "\"cx", "_");
  e["Base"] = base;
  e["Inicio"] = Inicio(p);
  AcrescentarProcesso(e, p, f);
  const bool proprio = EhProgramaBroker(p, linha);
  e["Ping"] = !proprio;
  // A controller can still be pinged but not acted on; the broker program itself gets neither.
  e["Acoes"] = !proprio && ascii::IFind(linha, "/controlador") == std::string_view::npos;

  // A process without a database, such as the broker program started with just a port, is listed
  // but adds nothing to the totals.
  if (!ascii::Trim(base).empty()) {
    ++c.total;
    ++c.bases[std::string(ascii::Trim(base))];
  }
  // With shared modules each broker family process counts under "Pirel", even one without a
  // database, so this count can exceed the total: a broker and two workers give 3 modules and a
  // total of 2.
  const std::string modulo = f.desabilitar_compartilhar_modulo ? ModuloDoNome(minuscula) : "Pirel";
  if (!modulo.empty()) ++c.modulos[modulo];
  return e;
}

// The name is a fixed text, so nothing of the helper's command line but its database reaches the
// entry. It takes no Contagem: a local login helper is not counted.
json::Object EntradaKeymo(const ProcessInfo& p, const std::string& linha, const FontesRelatorio& f) {
  json::Object e;
  e["NomeEscravo"] = f.nome_escravo;
  e["IP"] = f.ip;
  e["Base"] = ascii::ToLower(ValorAspasSwitch(linha, "con"));
  e["Nome"] = "Keymo";
  e["Inicio"] = Inicio(p);
  AcrescentarProcesso(e, p, f);
  e["Ping"] = false;
  e["Acoes"] = true;
  return e;
}

// A client's usage as the API worker's and the slaves' entries carry it: each
// member replaced where the entry has it, else appended in this order.
void DefinirUso(json::Object& e, const broker::core::TnClientInfo& uso) {
  json::Set(e, "Ativo", uso.Ativo);
  json::Set(e, "UltimoUso", json::Value(uso.UltimoUso));
  json::Set(e, "LastRequest", json::Value(uso.LastRequest));
  json::Set(e, "FirstRequest", json::Value(uso.FirstRequest));
  json::Set(e, "TotalRequests", uso.TotalRequests);
}

// The API worker and the job programs: the command line up to its connection
// switch, without credentials.
json::Object EntradaWorker(const ProcessInfo& p, const std::string& linha, const FontesRelatorio& f, bool com_uso) {
  std::string nome = linha;
  // Looks for the first connection switch with a quoted value and cuts the line there, so what
  // follows it is dropped as well. An unquoted one is passed over, and without a quoted one the
  // line stays whole.
  for (size_t con = AcharSwitch(linha, "con"); con != std::string::npos; con = AcharSwitch(linha, "con", con + 1)) {
    // From the prefix, "con:" fills offsets 1 to 4, so the opening quote is at offset 5.
    if (con + 5 < linha.size() && linha[con + 5] == '"') {
      nome.resize(con);
      break;
    }
  }
  nome = ascii::ToLower(nome);
  // Decided on the shortened line, before the credentials are cut: a marker behind the quoted
  // connection switch has no effect here.
  const bool acoes = ascii::IFind(nome, f.controller_marker) == std::string::npos;
  nome = RemoverCredenciais(nome);

  json::Object e;
  // Usage comes first so that its members lead the entry. The lookup takes `linha`, since `nome`
  // is already lower-cased.
  if (com_uso) {
    if (auto uso = PegarClientInfoLinhaComando(linha, f.uso_cliente)) {
      DefinirUso(e, *uso);
      e["LastRequestParams"] = broker::core::LimparToken(uso->LastRequestParams);
    }
  }
  e["NomeEscravo"] = f.nome_escravo;
  e["IP"] = f.ip;
  e["Base"] = ascii::ToLower(ValorAspasSwitch(linha, "con"));
  e["Nome"] = nome;
  e["Inicio"] = Inicio(p);
  AcrescentarProcesso(e, p, f);
  e["Ping"] = false;
  e["Acoes"] = acoes;
  return e;
}

// VemoExe and ZoltExe are nodes and executors, never the keepers of a slave
// registry.
bool PerguntaEscravos(const FontesRelatorio& f) {
  using broker::core::IsProgram;
  using broker::core::ProcessRole;
  // The reader is tested first because calling an empty std::function throws.
  return f.slave_statistics && !IsProgram(f.program_name, ProcessRole::kApiWorker) &&
         !IsProgram(f.program_name, ProcessRole::kJobExecutor);
}

// A null value or an empty list gives false, and the report then falls back to this machine's
// processes.
bool ListaEscravos(const json::Value& estatisticas) {
  const json::Value& escravos = json::Get(estatisticas, "Escravos");
  return escravos.is_array() && !escravos.as_array().empty();
}

// The heartbeat members of a merged entry: its client's heartbeat, else its
// node's.
void DefinirHeartbeat(json::Object& e, std::string_view apelido, broker::core::TPirelWorkerRegistry& registro) {
  const std::string cliente = ExtrairNomeLinhaComando(json::GetString(e, "Nome"));
  std::string ultimo = registro.GetUltimoHeartbeatClientStr(cliente);
  bool ativo = registro.ClienteEstaAtivo(cliente);
  // Text and alive flag are replaced together, so they describe the same source. An old client
  // heartbeat still has its text and therefore keeps the node's from being used.
  if (ultimo.empty()) {
    ultimo = registro.GetUltimoHeartbeatStr(apelido);
    ativo = registro.EstaAtivo(apelido);
  }
  e["UltimoHeartbeat"] = ultimo;
  e["HeartbeatAtivo"] = ativo;
  // Tells a heartbeat that went stale (text present, not active) from none at all.
  e["TemHeartbeat"] = !ultimo.empty();
}

// Each process entry the slaves reported, in order, with the usage this
// program's cache keeps of its client; entries with a database and module are
// counted. The broker's merge (heartbeats set) takes each IP#PID once and adds
// the heartbeat members.
void EntradasDosEscravos(const json::Value& estatisticas, const FontesRelatorio& f, json::Array& executaveis,
                         Contagem& c) {
  std::set<std::string> vistos;
  for (const json::Value& escravo : json::Get(estatisticas, "Escravos").as_array()) {
    const json::Value& lista = json::Get(json::Get(escravo, "Processos"), "Executaveis");
    // A slave whose report holds no list of entries is skipped; the others still count.
    if (!lista.is_array()) continue;
    for (const json::Value& item : lista.as_array()) {
      if (f.heartbeats != nullptr) {
        const std::string chave = json::GetString(item, "IP") + "#" + json::GetString(item, "PID");
        if (!vistos.insert(chave).second) continue;
      }
      // Works on a copy, because the statistics themselves go out unchanged under `Slaves`.
      json::Value copia = item;
      if (json::Object* e = copia.if_object()) {
        const std::string nome = json::GetString(*e, "Nome");
        // Without a usage record the members the slave sent stay as they are. `LastRequestParams`
        // is not among the replaced ones.
        if (auto uso = PegarClientInfoLinhaComando(nome, f.uso_cliente)) DefinirUso(*e, *uso);
        if (f.heartbeats != nullptr) DefinirHeartbeat(*e, json::GetString(escravo, "NomeEscravo"), *f.heartbeats);
        // The broker's merge counts " outra " and "outra" as one database; the other merge keeps
        // the reported text as the key. A blank base is uncounted in both.
        const std::string base =
            f.heartbeats != nullptr ? std::string(ascii::Trim(json::GetString(*e, "Base"))) : json::GetString(*e, "Base");
        if (!ascii::Trim(base).empty()) {
          ++c.total;
          ++c.bases[base];
        }
        if (const std::string modulo = ModuloDoNome(ascii::ToLower(nome)); !modulo.empty()) ++c.modulos[modulo];
      }
      // An item that is no object is still passed on, just without additions or counts.
      executaveis.push_back(std::move(copia));
    }
  }
}

}  // namespace

// Only the first switch of that name is looked at. If its value is unquoted or its quote never
// closes, the result is empty, even when a later one is quoted.
std::string ValorAspasSwitch(std::string_view linha, std::string_view nome) {
  const size_t p = AcharSwitch(linha, nome);
  if (p == std::string_view::npos) return {};
  // Prefix, name and colon lie before the quote: for `/nome:"x"` at position 0 that is 0 + 1 + 4 +
  // 1 = 6.
  const size_t aspa = p + 1 + nome.size() + 1;
  if (aspa >= linha.size() || linha[aspa] != '"') return {};
  const size_t fecha = linha.find('"', aspa + 1);
  if (fecha == std::string_view::npos) return {};
  return std::string(linha.substr(aspa + 1, fecha - aspa - 1));
}

std::string ExtrairNomeLinhaComando(std::string_view linha) { return ValorAspasSwitch(linha, "nome"); }

// The cheap tests run before `consulta`, so a name without "_" never reaches the cache.
std::optional<broker::core::TnClientInfo> PegarClientInfoLinhaComando(std::string_view linha,
                                                                      const ConsultaUsoCliente& consulta) {
  if (!consulta) return std::nullopt;
  const std::string nome = ExtrairNomeLinhaComando(linha);
  if (nome.find('_') == std::string::npos) return std::nullopt;
  return consulta(nome);
}

// Searches whole command lines and not program names, so a shell whose arguments mention the text
// matches too. A failed read is logged and gives the same 0 as no match.
uint32_t PegarPIDPelaLinhaComando(std::string_view texto, platform::os::ProcessTable& processos) {
  // Every command line holds the empty text: it names no process.
  if (texto.empty()) return 0;
  std::vector<ProcessInfo> lista;
  try {
    lista = processos.List();
  } catch (const std::exception& e) {
    platform::log::Write(platform::log::kError, "PegarPIDPelaLinhaComando", e.what());
    return 0;
  }
  for (const ProcessInfo& p : lista) {
    if (ascii::IFind(p.command_line, texto) != std::string::npos) return static_cast<uint32_t>(p.pid);
  }
  return 0;
}

// Copies the line character by character and jumps over credential switches. In "VemoExe /usu:joao
// /sen:123 /porta:1" each cut also takes the blank already copied before it, and the blank before
// "/porta" survives, giving "VemoExe /porta:1".
std::string RemoverCredenciais(std::string_view linha) {
  std::string resultado;
  size_t i = 0;
  while (i < linha.size()) {
    if (InicioDeSwitch(linha, i) && EhSwitchDeCredencial(linha, i)) {
      // The blank before the switch goes with it; at the start, the one after.
      const bool no_inicio = resultado.empty();
      // The start needs its own rule because no blank was copied yet: for "/USUC:abc /SENC:def
      // /porta:1" the blank after each cut is skipped instead, so the result opens with
      // "/porta:1".
      if (!no_inicio && resultado.back() == ' ') resultado.pop_back();
      i = FimDoSwitch(linha, i);
      if (no_inicio && i < linha.size()) ++i;
      continue;
    }
    resultado += linha[i++];
  }
  // Runs last, on what is left, to clear passwords inside URLs that belong to other switches.
  return broker::core::LimparSenhasDeUrl(resultado);
}

json::Object ListarProcessosEscravos(std::span<const TnTipoApp> tipos, const FontesRelatorio& fontes) {
  // Asked once, and the same value serves both the entries and the `Slaves` member.
  json::Value escravos = PerguntaEscravos(fontes) ? fontes.slave_statistics() : json::Value(nullptr);
  json::Array executaveis;
  Contagem contagem;
  std::vector<ProcessInfo> processos;
  // On the slaves' road `processos` stays empty, so the loop below adds nothing and `tipos`
  // filters nothing.
  if (ListaEscravos(escravos)) {
    EntradasDosEscravos(escravos, fontes, executaveis, contagem);
  } else {
    try {
      processos = fontes.processos->List();
    } catch (const std::exception& e) {
      // The failure is logged and the report goes on with no entries and a total of 0.
      platform::log::Write(platform::log::kError, "ListarProcessosEscravos", e.what());
    }
  }
  const Selecao selecao = Selecionar(tipos);
  for (const ProcessInfo& p : processos) {
    const Familia familia = FamiliaDe(p, selecao);
    if (familia == Familia::kNenhuma) continue;
    // Without the program folder, "/opt/app/VemoExe /porta:9000" becomes "VemoExe /porta:9000".
    // The family was matched on the untouched process.
    const std::string linha = SemTexto(p.command_line, fontes.pasta_programa);
    switch (familia) {
      case Familia::kBroker:
        executaveis.emplace_back(EntradaBroker(p, linha, fontes, contagem));
        break;
      case Familia::kKeymo:
        executaveis.emplace_back(EntradaKeymo(p, linha, fontes));
        break;
      case Familia::kVemo:
        executaveis.emplace_back(EntradaWorker(p, linha, fontes, true));
        break;
      case Familia::kZolt:
        executaveis.emplace_back(EntradaWorker(p, linha, fontes, false));
        break;
      case Familia::kNenhuma:
        break;
    }
  }
  json::Array totais;
  for (const auto& [base, n] : contagem.bases) {
    json::Object t;
    t["Base"] = base;
    t["Total"] = n;
    totais.emplace_back(std::move(t));
  }
  // The closing row is always present, after the sorted databases, even when nothing was counted.
  json::Object total;
  total["Base"] = "Total";
  total["Total"] = contagem.total;
  totais.emplace_back(std::move(total));
  json::Array modulos;
  for (const auto& [modulo, n] : contagem.modulos) {
    json::Object m;
    m["Modulo"] = modulo;
    m["Total"] = n;
    modulos.emplace_back(std::move(m));
  }
  json::Object doc;
  doc["Executaveis"] = std::move(executaveis);
  doc["Totais"] = std::move(totais);
  doc["Modulos"] = std::move(modulos);
  // Moved out last, once the entries have been copied from it.
  doc["Slaves"] = std::move(escravos);
  return doc;
}

FontesRelatorio FontesRelatorioDoProcesso(const platform::os::Switches& switches,
                                          platform::os::ProcessTable& processos) {
  FontesRelatorio f;
  f.processos = &processos;
  f.pasta_programa = platform::os::ProgramFolder();
  // The address has to be settled before the nickname, which falls back to it.
  f.ip = std::string(ascii::Trim(switches.Value("IpEscravo")));
  if (f.ip.empty()) f.ip = platform::os::LocalAddress();
  f.nome_escravo = std::string(ascii::Trim(switches.Value("Apelido")));
  if (f.nome_escravo.empty()) f.nome_escravo = f.ip;
  f.desabilitar_compartilhar_modulo = product::nConfig().GetDesabilitarCompartilharModulo();
  f.program_name = platform::os::ProgramName();
  // If the memory status cannot be read the field stays 0, and entries show "0.00 MB".
  if (auto memoria = platform::os::ReadMemoryStatus()) f.memoria_maquina = memoria->total_bytes;
  return f;
}

}  // namespace broker::pools
