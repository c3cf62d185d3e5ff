// DESIGN
// A run holds the frame (the container lock) from start to end, on the HTTP
// thread in the method form and on the main thread in the interface form;
// the captured message and the packages' message hook are process-wide and
// safe under that lock. The engine streams the rows to an export file in the
// packages' temporary folder; the answer then takes the file in pieces of
// kPedacoArquivo bytes (Base64 in whole groups of three bytes, text cut at
// character boundaries), so the only copy of the export in memory is the
// answer itself. The file goes however the run ends.
#include "worker/report_service.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_server.h"
#include "product/date_time.h"
#include "product/field_types.h"
#include "product/folders.h"
#include "product/product_actions.h"
#include "product/report_engine.h"
#include "worker/general_services.h"

namespace worker {

namespace ascii = platform::ascii;
namespace db = platform::db;
namespace json = platform::json;
namespace log = platform::log;
namespace rest = platform::rest;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstancia = "TVemoExeDMServico";
// A multiple of three, so a full piece is 65,536 whole Base64 groups and encodes to 262,144
// characters with no padding. A size that three does not divide would put padding in the middle of
// "Data".
constexpr size_t kPedacoArquivo = 3 * 64 * 1024;

void Info(std::string_view linha) { log::Write(log::kInfo, kInstancia, linha); }

// The answer: members written in order, each followed by a comma; on a
// failure the text goes back to the last whole member, so "Erro" follows
// what was written before it and the text stays JSON.
class Resposta {
 public:
  // Closing the member last matters: if json::Serialize throws, completo_ still marks the end of
  // the member before, and the half-written name is dropped by VoltarAoUltimoMembro.
  void Membro(std::string_view nome, const json::Value& valor) {
    Nome(nome);
    texto_ += json::Serialize(valor);
    Fechar();
  }
  // Escapes the value straight into the answer, with the same close-last order as Membro.
  void Texto(std::string_view nome, std::string_view valor) {
    Nome(nome);
    texto_ += '"';
    json::AppendEscaped(texto_, valor);
    texto_ += '"';
    Fechar();
  }
  // "Size" and "Data" from the export file.
  void Arquivo(const fs::path& arquivo, bool base64) {
    // This overload throws when the file is missing, so an export that left no file ends as "Erro"
    // rather than as an empty "Data".
    const uintmax_t tamanho = fs::file_size(arquivo);
    std::ifstream in(arquivo, std::ios::binary);
    if (!in) throw std::runtime_error("Não foi possível ler o arquivo exportado");
    // The raw byte count of the file, before Base64 or JSON escaping. It is a closed member before
    // "Data" begins, so a failure while reading drops the partial "Data" and leaves "Size" in the
    // answer.
    Membro("Size", json::Value(static_cast<int64_t>(tamanho)));
    Nome("Data");
    // One reservation, so the large text is not copied again as it grows. For Base64 it is an
    // upper bound: 100 bytes reserve 33 * 4 + 8 = 140 for 136 characters. For text the extra
    // eighth is an allowance for escapes, and the string still grows if they need more.
    texto_.reserve(texto_.size() + (base64 ? tamanho / 3 * 4 + 8 : tamanho + tamanho / 8) + 64);
    texto_ += '"';
    std::string pedaco(kPedacoArquivo, '\0');
    std::string resto;  // the start of a character cut at the end of a piece
    while (in) {
      in.read(pedaco.data(), static_cast<std::streamsize>(pedaco.size()));
      const auto lidos = static_cast<size_t>(in.gcount());
      if (lidos == 0) break;
      std::string_view bytes(pedaco.data(), lidos);
      if (base64) {
        // Pieces of whole three-byte groups encode to the encoding of the whole.
        texto_ += platform::cipher::Base64Encode(bytes);
        continue;
      }
      resto.append(bytes);
      // While the stream is good more may follow, so the last multi-byte character is held back in
      // `resto` and joined to the next piece. If a piece ends with C3, the first byte of "ã", that
      // byte waits for its A3 instead of reaching AppendEscaped alone.
      const size_t corte = in ? InicioDoUltimoCaractere(resto) : resto.size();
      json::AppendEscaped(texto_, std::string_view(resto).substr(0, corte));
      resto.erase(0, corte);
    }
    // The loop also ends on the normal end of file, which sets the eof and fail bits; only the bad
    // bit tells a read error from it.
    if (in.bad()) throw std::runtime_error("Não foi possível ler o arquivo exportado");
    texto_ += '"';
    Fechar();
  }
  // Keeps the comma after the last whole member, so another member can follow at once. With no
  // member closed yet, completo_ is 1 and only the opening brace stays.
  void VoltarAoUltimoMembro() { texto_.resize(completo_); }
  // Call once, as the last step: the text is moved out. With no members the last character is the
  // brace, no comma is removed, and the result is "{}".
  std::string Terminar() {
    if (texto_.back() == ',') texto_.pop_back();
    texto_ += '}';
    return std::move(texto_);
  }

 private:
  // Where the last UTF-8 sequence of `texto` starts when it may be
  // incomplete (it is then kept for the next piece); the size otherwise.
  static size_t InicioDoUltimoCaractere(std::string_view texto) {
    size_t i = texto.size();
    // Four steps back are enough, since a UTF-8 sequence has at most four bytes. Text with four
    // continuation bytes at its end is not UTF-8 and is passed on whole.
    for (int voltas = 0; i > 0 && voltas < 4; ++voltas) {
      const auto c = static_cast<unsigned char>(texto[i - 1]);
      // Bytes of the form 10xxxxxx continue a sequence, and the first other byte going back
      // decides. For "a" C3 A3 the walk skips A3, meets C3 and returns 1. A complete sequence is
      // held back too, which only delays it to the next piece; an ASCII byte holds nothing back.
      if ((c & 0xC0) != 0x80) return c >= 0xC0 ? i - 1 : texto.size();
      --i;
    }
    return texto.size();
  }
  void Nome(std::string_view nome) {
    texto_ += '"';
    json::AppendEscaped(texto_, nome);
    texto_ += "\":";
  }
  void Fechar() {
    texto_ += ',';
    completo_ = texto_.size();
  }

  std::string texto_ = "{";
  // Length of the text up to the last closed member, its comma included; it starts at 1 for the
  // brace. Only Fechar moves it forward.
  size_t completo_ = 1;
};

// The export file of one run, removed when the run ends.
class ArquivoTemporario {
 public:
  // Only chooses the path; the engine creates the file. The counter keeps runs of this process
  // apart, and the random part makes a clash with another process using the same folder unlikely.
  // The fixed parts and a 20-digit counter take 40 characters, so the buffer has ample room for
  // the extensions used here.
  explicit ArquivoTemporario(std::string_view extensao) {
    static std::atomic<uint64_t> contador{0};
    std::random_device aleatorio;
    char nome[96];
    std::snprintf(nome, sizeof nome, "relatorio_%08x_%llu.%s", aleatorio(),
                  static_cast<unsigned long long>(++contador), std::string(extensao).c_str());
    caminho_ = fs::path(product::PegarDirTemp()) / nome;
  }
  // The error_code form does not throw on a failed removal, which matters because this also runs
  // while an exception of the export is unwinding. A file that was never created is no error.
  ~ArquivoTemporario() {
    std::error_code ec;
    fs::remove(caminho_, ec);
  }
  // A copy would remove the file while the other object still needs it.
  ArquivoTemporario(const ArquivoTemporario&) = delete;
  ArquivoTemporario& operator=(const ArquivoTemporario&) = delete;
  const fs::path& Caminho() const { return caminho_; }

 private:
  fs::path caminho_;
};

std::string_view Extensao(product::FormatoExportacao formato) {
  switch (formato) {
    case product::FormatoExportacao::kRtf: return "rtf";
    case product::FormatoExportacao::kHtml: return "html";
    case product::FormatoExportacao::kTexto: return "txt";
    case product::FormatoExportacao::kCsv: return "csv";
    case product::FormatoExportacao::kPdf: return "pdf";
    case product::FormatoExportacao::kXlsx: return "xlsx";
  }
  return "dat";
}

// One run's values.
struct Execucao {
  ServiceHost& host;
  PedidoRelatorio pedido;
  // Result of StrToTnrwExportType for the requested type name. It drives the binary check and the
  // choice of format in both engines.
  int ordinal = -1;
  bool base64 = false;
  bool valores_randomicos = false;
  bool exportacao_propria = false;
  json::Object parametros;
  // False when "reportParameters" is present but is not an object; the parameter list then stays
  // empty.
  bool parametros_objeto = false;
  std::vector<std::string> lista;  // name, value, name, value ...
  product::OpcoesImpressao impressao;
  // Copied from the form because the form is gone by the time Relatorio writes "ErrosRelatorio".
  std::vector<std::string> erros;
};

// The parameter list, and the skip counts of IgnorarCabecalho and IgnorarRodape.
void MontarListaParametros(Execucao& e) {
  // There is no early continue: the two skip counts are read into `impressao` and also go to the
  // report as ordinary parameters. Names match in any case and a count may come as text, so
  // "ignorarrodape":"1" works as 1.
  for (const auto& membro : e.parametros) {
    const std::string valor = json::AsString(membro.value());
    if (ascii::IEquals(membro.key(), "IgnorarCabecalho")) {
      e.impressao.ignorar_cabecalho = static_cast<int>(json::AsInt(membro.value()));
    } else if (ascii::IEquals(membro.key(), "IgnorarRodape")) {
      e.impressao.ignorar_rodape = static_cast<int>(json::AsInt(membro.value()));
    }
    e.lista.emplace_back(membro.key());
    e.lista.push_back(valor);
  }
}

void EscreverValoresParametros(const Execucao& e, const product::TnFrmReportBase& form, Resposta& r) {
  if (!e.valores_randomicos) return;
  json::Object valores;
  for (const auto& [nome, valor] : form.ValoresParametros()) {
    // Parameters left blank are not reported, so the member lists only those the report ran with a
    // value for.
    if (!ascii::Trim(valor).empty()) valores[nome] = valor;
  }
  r.Membro("ValoresParamsExecutado", valores);
}

product::ReportFormPtr Mostrar(const Execucao& e, const std::string& nome_relatorio) {
  db::TnDMConexao* conexao = e.host.Conexao();
  if (!conexao) throw std::runtime_error("Não há conexão com o banco de dados");
  // Callers must test the result: a null form means that the report did not run, though no
  // exception was raised.
  return product::ShowReport(nome_relatorio, e.lista, e.valores_randomicos, *conexao);
}

void Imprimir(const product::TnFrmReportBase& form, product::FormatoExportacao formato,
              const product::OpcoesImpressao& opcoes, bool base64, Resposta& r) {
  // Declared before the export and alive until r.Arquivo has copied the file; a narrower scope
  // would delete it before it is read.
  ArquivoTemporario arquivo(Extensao(formato));
  form.PrintReportTo(formato, opcoes, arquivo.Caminho().string());
  r.Arquivo(arquivo.Caminho(), base64);
}

void GerarRelatorioFastReport(Execucao& e, const std::string& nome_relatorio, Resposta& r) {
  Info("GerarRelatorioFastReport");
  product::ReportFormPtr form = Mostrar(e, nome_relatorio);
  e.host.WriteLogLocal("ShowReport");
  // Not a failure here. The function returns with no engine members written, and Relatorio then
  // answers "Message", the text collected during the run, and an empty "ErrosRelatorio".
  if (!form) return;
  EscreverValoresParametros(e, *form, r);
  r.Membro("PageCount", form->PageCount());
  // FastReport's filters print every band.
  Imprimir(*form, product::FiltroFastReport(e.ordinal), {}, e.base64, r);
  e.host.WriteLogLocal("Export");
}

void GerarRelatorioNReport(Execucao& e, const std::string& nome_relatorio, Resposta& r) {
  Info("GerarRelatorioNReport");
  product::ReportFormPtr form = Mostrar(e, nome_relatorio);
  Info("Depois show");
  if (!form) return;
  e.host.WriteLogLocal("ShowReport");
  // The test is on the upper-cased action name, anywhere in it: "TnCtbRelEstab" becomes
  // "TNCTBRELESTAB" and matches at its second letter. For other actions the form's errors are not
  // answered.
  if (ascii::ToUpper(e.pedido.action_name).find("NCTB") != std::string::npos) {
    e.erros.insert(e.erros.end(), form->Erros().begin(), form->Erros().end());
  }
  EscreverValoresParametros(e, *form, r);
  // Written before the export type is resolved, so a type without an exporter is answered as
  // "PageCount" followed by "Erro".
  r.Membro("PageCount", form->PageCount());
  if (!e.exportacao_propria) {
    // Raises for a type the product's engine cannot write; at this point no temporary file name
    // has been taken.
    const product::FormatoExportacao formato = product::ExportadorProduto(e.ordinal, e.pedido.tipo_retorno);
    Info("PrintReportTo");
    ArquivoTemporario arquivo(Extensao(formato));
    form->PrintReportTo(formato, e.impressao, arquivo.Caminho().string());
    Info("Salvar");
    r.Arquivo(arquivo.Caminho(), e.base64);
  } else {
    // The preview's own export: the engine's text layout.
    Info("Exportar");
    Info("Salvar");
    // Empty options: the skip counts of the request have no effect on "npqExportN".
    Imprimir(*form, product::FormatoExportacao::kTexto, {}, e.base64, r);
  }
  e.host.WriteLogLocal("Export");
}

json::Object LerCorpo(std::string_view corpo) {
  try {
    json::Value v = json::Parse(corpo);
    // Caught just below, so this text gets the same prefix as a parser error: a body of [1] is
    // answered as "Body da requisição inválida.", a line break and "Tipo de body inválido.".
    if (!v.is_object()) throw std::runtime_error("Tipo de body inválido.");
    return std::move(v.as_object());
  } catch (const std::exception& ex) {
    throw std::runtime_error(std::string("Body da requisição inválida.\r\n") + ex.what());
  }
}

// Runs the steps from the cheapest refusal to the dearest: request values, body, action, released
// period, engine. Each refusal throws before `r` has any member, so the answer then holds "Erro"
// alone. The caller turns the exceptions into that member.
void Executar(Execucao& e, const std::function<PedidoRelatorio()>& ler, Resposta& r) {
  e.pedido = ler();
  e.ordinal = product::StrToTnrwExportType(e.pedido.tipo_retorno);
  // Any other value, "sim" and "1" included, means text, and a binary type is then refused below.
  e.base64 = ascii::IEquals(e.pedido.base64, "True");
  e.valores_randomicos = ascii::IEquals(e.pedido.valor_randomico, "Sim");
  if (product::ExportacaoBinaria(e.ordinal) && !e.base64) {
    throw std::runtime_error(" Parâmetros inválidos. O formato " + e.pedido.tipo_retorno +
                             " obrigatoriamente necessita de um retorno do tipo Base64 pois contêm dados binários." +
                             " Favor utilizar _ABase64=True");
  }
  const json::Object corpo = LerCorpo(e.pedido.body);
  const json::Value* relatorio = json::Find(corpo, "reportParameters");
  // Without "reportParameters" the whole body is the parameter object. The two branches differ in
  // value category, so the result is a temporary copy, which the const reference keeps alive to
  // the end of the function.
  const json::Value& parametros = relatorio ? *relatorio : json::Value(corpo);
  e.parametros_objeto = parametros.is_object();
  if (e.parametros_objeto) {
    e.parametros = parametros.as_object();
    MontarListaParametros(e);
  }
  e.host.WriteLogLocal("ini");
  e.exportacao_propria = ascii::IEquals(e.pedido.tipo_retorno, "npqExportN");

  const std::string nome_acao = "act" + e.pedido.action_name;
  product::Action* action = product::MainAction(nome_acao);
  if (!action) throw std::runtime_error("Ação \"" + nome_acao + "\" não encontrada");
  // Null for an action of another class; the report then takes the action's own name and goes to
  // the product's engine. The same name is used when `parametro` is empty.
  const auto* power = dynamic_cast<const product::TnActionPower*>(action);
  const std::string nome_relatorio = power && !power->parametro.empty() ? power->parametro : e.pedido.action_name;
  const bool fast_report = power && product::TipoFastReport(power->tipo_arquivo);

  // Must come before the engine is started, so that a date outside the released period costs no
  // report run.
  if (const json::Value* validacao = json::Find(corpo, "ValidationVemo"); validacao && e.parametros_objeto) {
    db::TnDMConexao* conexao = e.host.Conexao();
    if (!conexao) throw std::runtime_error("Não há conexão com o banco de dados");
    if (validacao->is_object()) VerificarPeriodoLiberado(*conexao, validacao->as_object(), e.parametros);
  }

  if (fast_report) {
    GerarRelatorioFastReport(e, nome_relatorio, r);
  } else {
    GerarRelatorioNReport(e, nome_relatorio, r);
  }
}

std::string Relatorio(ServiceHost& host, const std::function<PedidoRelatorio()>& ler) {
  // Lives outside the try block, as it has to collect for the whole run and its text is read only
  // after Executar returns.
  ColetorMensagens coletor(ColetorMensagens::Modo::kGuardar);
  Execucao e{.host = host};
  Resposta r;
  try {
    Executar(e, ler, r);
    r.Texto("Message", coletor.Texto());
    json::Array erros;
    for (const std::string& erro : e.erros) erros.emplace_back(erro);
    r.Membro("ErrosRelatorio", erros);
  } catch (const std::exception& ex) {
    // Cuts a member broken off in the middle, typically a partly copied "Data", before "Erro" is
    // added.
    r.VoltarAoUltimoMembro();
    // The class name goes first, as in "EConvertError: '31/02/2026' is not a valid date"; a
    // std::runtime_error shows as "Exception".
    r.Texto("Erro", product::NomeClasseExcecao(ex) + ": " + ex.what());
  } catch (...) {
    r.VoltarAoUltimoMembro();
    r.Texto("Erro", "Exception: falha desconhecida");
  }
  std::string resposta = r.Terminar();
  host.WriteLogLocal("fim");
  return resposta;
}

}  // namespace

db::DataHora LerDataCurta(std::string_view texto) {
  const product::LocaleFormat formato = product::FormatSettings();
  // Builds the exception and leaves the throw to the caller. It quotes the text as received,
  // before trimming.
  const auto falha = [&] {
    return product::EnErroPacote("EConvertError", "'" + std::string(texto) + "' is not a valid date");
  };
  // The order of day, month and year in the format.
  std::string ordem;
  // Keeps the first occurrence of each letter: "dd/mm/yyyy" gives "dmy" and "mm/dd/yyyy" gives
  // "mdy". The position of a letter is later the index of its part, so all three must be present;
  // otherwise "dmy" is taken.
  for (char c : ascii::ToLower(formato.short_date_format)) {
    if ((c == 'd' || c == 'm' || c == 'y') && ordem.find(c) == std::string::npos) ordem += c;
  }
  if (ordem.size() != 3) ordem = "dmy";
  const std::string_view limpo = ascii::Trim(texto);
  int64_t partes[3] = {};
  size_t inicio = 0;
  for (int i = 0; i < 3; ++i) {
    // The first two parts must end at a separator, while the third takes all that is left. So
    // "05/02" fails for want of a second separator, and "05/02/2026 10:00" fails because "2026
    // 10:00" is no integer.
    const size_t fim = i < 2 ? limpo.find(formato.date_separator, inicio) : limpo.size();
    if (fim == std::string_view::npos) throw falha();
    const std::optional<int64_t> n = ascii::ParseInt64(limpo.substr(inicio, fim - inicio));
    if (!n || *n < 0 || fim == inicio) throw falha();
    partes[i] = *n;
    inicio = fim + 1;
  }
  int64_t dia = partes[ordem.find('d')], mes = partes[ordem.find('m')], ano = partes[ordem.find('y')];
  if (ano < 100) ano += 2000;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(ano)),
                                        std::chrono::month(static_cast<unsigned>(mes)),
                                        std::chrono::day(static_cast<unsigned>(dia))};
  // The ranges are tested on the 64-bit values because the chrono types are narrower and a large
  // number could wrap into a valid one: month 257 may be stored as 1. ymd.ok() then rejects days
  // the month lacks, such as 29/02/2026.
  if (ano > 9999 || mes > 12 || dia > 31 || !ymd.ok()) throw falha();
  return db::MontarDataHora(static_cast<int>(ano), static_cast<unsigned>(mes), static_cast<unsigned>(dia));
}

void VerificarPeriodoLiberado(db::TnDMConexao& conexao, const json::Object& validacao, const json::Object& parametros) {
  const std::string empresa = json::GetString(validacao, "CodigoEmpresa");
  std::string estabs = json::GetString(validacao, "CodigoEstab");
  std::replace(estabs.begin(), estabs.end(), ';', ',');
  if (empresa.empty() || estabs.empty()) return;
  const json::Value* campos_valor = json::Find(validacao, "Fields");
  // A named object, since `campos` is a reference and needs something that lives as long as it
  // does when "Fields" is absent or no object.
  const json::Object vazio;
  const json::Object& campos = campos_valor && campos_valor->is_object() ? campos_valor->as_object() : vazio;

  // The codes are integers, each bound; a value that is none (a crafted
  // text among them) can match no row, on either database, and is left out.
  const auto codigo = [](std::string_view texto) { return ascii::ParseInt64(ascii::Trim(texto)); };
  const std::optional<int64_t> categoria = codigo(json::GetString(validacao, "IdCategory"));
  const std::optional<int64_t> codigo_empresa = codigo(empresa);
  if (!categoria || !codigo_empresa) return;
  db::Parametros params{{"CATEGORIA", *categoria}, {"CODIGOEMPRESA", *codigo_empresa}};
  std::string lista;
  // The last piece ends at the size of the text and sets `inicio` one past it, which ends the
  // loop. "x;;2" has become "x,,2" here: "x" and the empty piece are no codes, and 2 is bound as
  // ESTAB0, because `params` already holds two entries.
  for (size_t inicio = 0; inicio <= estabs.size();) {
    size_t fim = estabs.find(',', inicio);
    if (fim == std::string::npos) fim = estabs.size();
    if (const auto estab = codigo(std::string_view(estabs).substr(inicio, fim - inicio))) {
      const std::string nome = "ESTAB" + std::to_string(params.size() - 2);
      lista += (lista.empty() ? ":" : ", :") + nome;
      params.push_back({nome, *estab});
    }
    inicio = fim + 1;
  }
  // An empty IN () is not valid SQL, so the query is not sent without at least one code.
  if (lista.empty()) return;
  db::ResultSetPtr periodos = conexao.ExecutarSQL(
      "SELECT CODIGOESTAB, DATAINICIAL, DATAFINAL FROM LIBERACAORELATORIOHOLVI"
      " WHERE CATEGORIA = :CATEGORIA AND CODIGOEMPRESA = :CODIGOEMPRESA AND CODIGOESTAB IN (" +
          lista + ") ORDER BY CODIGOESTAB, DATAINICIAL",
      params);
  // Nothing released for these codes means no restriction; the dates are then not even parsed.
  if (periodos->IsEmpty()) return;

  const auto formatar = [](const db::Valor& v) { return product::TextoData(v.AsDateTime()); };
  for (const auto& parametro : parametros) {
    const json::Value* rotulo = nullptr;
    for (const auto& campo : campos) {
      if (ascii::IEquals(campo.key(), parametro.key())) {
        rotulo = &campo.value();
        break;
      }
    }
    // Only parameters named in "Fields" are taken as dates; the others may hold any text.
    if (!rotulo) continue;
    const db::DataHora data = LerDataCurta(json::AsString(parametro.value()));
    // Rewound for each parameter. Both ends of a period are included. The rows come by branch and
    // start date, so the message names the first one that does not contain the date.
    for (periodos->First(); !periodos->Eof(); periodos->Next()) {
      const db::Valor& inicial = periodos->FieldByName("DATAINICIAL");
      const db::Valor& final = periodos->FieldByName("DATAFINAL");
      if (data < inicial.AsDateTime() || data > final.AsDateTime()) {
        throw std::runtime_error("A data informada no parâmetro \"" + json::AsString(*rotulo) +
                                 "\" está fora do período liberado pelo escritório para a filial " +
                                 periodos->FieldByName("CODIGOESTAB").AsString() + " (" + formatar(inicial) +
                                 " a " + formatar(final) + ")");
      }
    }
  }
}

std::string ExecutarRelatorioExecutar(ServiceHost& host, const std::function<PedidoRelatorio()>& ler) {
  try {
    // Taken outside Relatorio's try block: a failure to enter the frame is not answered in "Erro"
    // but reaches the catch below. LogarERelancar has to leave by an exception, as no value is
    // returned after it.
    FrameGuard frame(host);
    return Relatorio(host, ler);
  } catch (...) {
    LogarERelancar(kServicoRelatorio);
  }
}

void AdicionarServicoRelatorio(rest::RestServer& server, ServiceHost& host) {
  ServiceHost* h = &host;
  server.AddMethod(std::string(kServicoRelatorio), [h](rest::Context& ctx) {
    // The inner lambda holds `ctx` by reference, which is enough because it is called before this
    // call returns. It runs inside the frame, and a missing parameter raises there; only the
    // random-values parameter may be left out.
    std::string resposta = ExecutarRelatorioExecutar(*h, [&ctx] {
      return PedidoRelatorio{.action_name = ctx.InputUtf8("_AActionName"),
                             .tipo_retorno = ctx.InputUtf8("_ATipoRetorno"),
                             .base64 = ctx.InputUtf8("_ABase64"),
                             .valor_randomico = ctx.InputUtf8OrVoid("_AValorRondomicoParaRequerido"),
                             .body = ctx.request().body};
    });
    ctx.Returns(std::move(resposta), 200, std::string(rest::kContentTypeJson));
  });
}

}  // namespace worker
