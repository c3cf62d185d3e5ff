// DESIGN
// One thread at a time per form; the catalogue of definitions is the only
// shared state (under its own lock, never held while a report runs).
// Printing reads the rows in pieces of kLinhasPorLeitura in the definition's
// key order, each piece after the last key read (a keyset: an OFFSET would
// walk every earlier row again, quadratic in the row count), inside one
// read-only transaction on the connection module's main connection, so every
// piece sees the same snapshot and only one piece of rows is in memory. The caller (the report service)
// holds the container lock, which serialises the main connection's units of
// work.
#include "product/report_engine.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "platform/os/ascii.h"
#include "platform/os/mutex.h"
#include "product/field_types.h"
#include "product/message_form.h"
#include "product/report_exporters.h"

namespace product {

namespace ascii = platform::ascii;
namespace db = platform::db;

namespace {

constexpr std::string_view kNomesExportacao[] = {
    "nrwexRtf", "nrwexHtml", "nrwexTxt", "nrwexCsv", "nrwexPdf", "nrwexXls", "nrwexJpeg", "nrwexDoc", "nrwexXlsx",
};
constexpr int64_t kLinhasPorLeitura = 1000;
// The read-only transaction of a print.
constexpr int kTransacaoRelatorio = 71;

class Catalogo {
 public:
  void Registrar(DefinicaoRelatorio d) {
    platform::MutexLock l(mu_);
    const std::string chave = ascii::ToLower(d.nome);
    definicoes_.insert_or_assign(chave, std::move(d));
  }
  std::optional<DefinicaoRelatorio> Procurar(std::string_view nome) const {
    platform::MutexLock l(mu_);
    auto it = definicoes_.find(ascii::ToLower(nome));
    if (it == definicoes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable platform::Mutex mu_;
  std::map<std::string, DefinicaoRelatorio, std::less<>> definicoes_ GUARDED_BY(mu_);
};

// The demo product's reports, in the catalogue from the start as the demo
// product's classes are.
void RegistrarDemo(Catalogo& catalogo) {
  DefinicaoRelatorio estabs{
      .nome = "TnCtbRelEstab",
      .titulo = "Relação de estabelecimentos",
      .sql = "SELECT CODIGOESTAB, NOMEESTAB, APELIDOESTAB, INSCRFEDERAL FROM ESTAB WHERE CODIGOEMPRESA = :CODIGOEMPRESA",
      .chave = {"CODIGOESTAB"},
      .colunas = {{"CODIGOESTAB", "Código", 8},
                  {"NOMEESTAB", "Nome", 30},
                  {"APELIDOESTAB", "Apelido", 12},
                  {"INSCRFEDERAL", "Inscrição federal", 18}},
      .parametros = {{"CODIGOEMPRESA", "1"}},
  };
  catalogo.Registrar(estabs);
  estabs.nome = "TnRelEstabFR";
  catalogo.Registrar(std::move(estabs));
}

Catalogo& Relatorios() {
  static auto* catalogo = [] {
    auto* c = new Catalogo;  // never destroyed: read until the process ends
    RegistrarDemo(*c);
    return c;
  }();
  return *catalogo;
}

// A parameter's text bound as an integer when it is one, so that it compares
// with integer columns on both databases; as text otherwise.
db::Valor ValorVinculado(const std::string& texto) {
  if (auto n = ascii::ParseInt64(ascii::Trim(texto))) return db::Valor(*n);
  return db::Valor(texto);
}

// Rolls the print's transaction back however the print ends.
class TransacaoLeitura {
 public:
  explicit TransacaoLeitura(db::TnDMConexao& c) : c_(c) { c_.StartTransaction(kTransacaoRelatorio, false); }
  ~TransacaoLeitura() {
    try {
      c_.RollBack(kTransacaoRelatorio);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a lost connection has nothing left to undo
    }
  }
  TransacaoLeitura(const TransacaoLeitura&) = delete;
  TransacaoLeitura& operator=(const TransacaoLeitura&) = delete;

 private:
  db::TnDMConexao& c_;
};

}  // namespace

int StrToTnrwExportType(std::string_view nome) {
  for (size_t i = 0; i < std::size(kNomesExportacao); ++i) {
    if (ascii::IEquals(nome, kNomesExportacao[i])) return static_cast<int>(i);
  }
  return -1;
}

bool ExportacaoBinaria(int ordinal) { return ordinal >= 4 && ordinal <= 6; }

bool TipoFastReport(int tipo) { return tipo == 4 || tipo == 6; }

FormatoExportacao FiltroFastReport(int ordinal) {
  switch (ordinal) {
    case 0:
    case 7: return FormatoExportacao::kRtf;
    case 1: return FormatoExportacao::kHtml;
    case 2: return FormatoExportacao::kTexto;
    case 3: return FormatoExportacao::kCsv;
    case 8: return FormatoExportacao::kXlsx;
    default: return FormatoExportacao::kPdf;
  }
}

FormatoExportacao ExportadorProduto(int ordinal, std::string_view nome) {
  // The same formats as FastReport's filters, where the product has an exporter.
  if (ordinal < 0 || ordinal > 8 || ordinal == 5 || ordinal == 6) {
    throw EnErroPacote("EnTipoExportacao", "Tipo de exportação não suportado: " + std::string(nome));
  }
  return FiltroFastReport(ordinal);
}

std::string TextoData(db::DataHora t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char texto[16];
  std::snprintf(texto, sizeof texto, "%02u/%02u/%04d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
  return texto;
}

void RegistrarRelatorio(DefinicaoRelatorio definicao) { Relatorios().Registrar(std::move(definicao)); }

std::optional<DefinicaoRelatorio> ProcurarRelatorio(std::string_view nome) { return Relatorios().Procurar(nome); }

// ---- The form ----------------------------------------------------------------------

TnFrmReportBase::TnFrmReportBase(DefinicaoRelatorio definicao, std::vector<std::pair<std::string, std::string>> valores,
                                 db::TnDMConexao& conexao)
    : definicao_(std::move(definicao)), valores_(std::move(valores)), conexao_(conexao) {
  db::ResultSetPtr ds = conexao_.ExecutarSQL("SELECT COUNT(*) AS N FROM (" + definicao_.sql + ") q", Vinculos());
  registros_ = ds->Eof() ? 0 : ds->Fields(0).AsInteger();
}

int TnFrmReportBase::PageCount() const {
  const int64_t por_pagina = std::max(1, definicao_.linhas_por_pagina);
  return static_cast<int>(std::max<int64_t>(1, (registros_ + por_pagina - 1) / por_pagina));
}

db::Parametros TnFrmReportBase::Vinculos() const {
  db::Parametros p;
  for (const auto& [nome, valor] : valores_) p.push_back({nome, ValorVinculado(valor)});
  return p;
}

void TnFrmReportBase::PrintReportTo(FormatoExportacao formato, const OpcoesImpressao& opcoes,
                                    const std::string& destino) const {
  const report::Layout layout{.titulo = definicao_.titulo,
                              .colunas = definicao_.colunas,
                              .linhas_por_pagina = definicao_.linhas_por_pagina,
                              .cabecalho = opcoes.ignorar_cabecalho <= 0,
                              .rodape = opcoes.ignorar_rodape <= 0};
  report::ExporterPtr exportador;
  switch (formato) {
    case FormatoExportacao::kPdf: exportador = report::CriarExportadorPdf(layout, destino); break;
    case FormatoExportacao::kXlsx: exportador = report::CriarExportadorXlsx(layout, destino); break;
    default: exportador = report::CriarExportadorTexto(formato, layout, destino); break;
  }

  TransacaoLeitura transacao(conexao_);
  std::string ordem, marcas;
  for (size_t i = 0; i < definicao_.chave.size(); ++i) {
    ordem += (i ? ", " : "") + definicao_.chave[i];
    marcas += (i ? ", :REL_CHAVE" : ":REL_CHAVE") + std::to_string(i);
  }
  const std::string base = "SELECT * FROM (" + definicao_.sql + ") q";
  const std::string fim = " ORDER BY " + ordem + " LIMIT :REL_LIMITE";
  const std::string primeira = base + fim;
  const std::string seguintes = base + " WHERE (" + ordem + ") > (" + marcas + ")" + fim;
  db::Parametros vinculos = Vinculos();
  vinculos.push_back({"REL_LIMITE", db::Valor(kLinhasPorLeitura)});
  const size_t inicio_chave = vinculos.size();
  std::vector<db::Valor> linha(definicao_.colunas.size());
  int64_t lidas = 0;
  for (;;) {
    db::ResultSetPtr ds = conexao_.ExecutarSQL(lidas == 0 ? primeira : seguintes, vinculos);
    std::vector<int> indices;
    for (const ColunaRelatorio& c : definicao_.colunas) indices.push_back(ds->FieldIndex(c.campo));
    int nesta = 0;
    for (; !ds->Eof(); ds->Next(), ++nesta) {
      for (size_t i = 0; i < indices.size(); ++i) linha[i] = indices[i] < 0 ? db::Valor() : ds->Fields(indices[i]);
      exportador->Linha(linha);
      if (ds->RecNo() + 1 == ds->RecordCount()) {
        // The last row's key: where the next piece starts.
        vinculos.resize(inicio_chave);
        for (size_t i = 0; i < definicao_.chave.size(); ++i) {
          vinculos.push_back({"REL_CHAVE" + std::to_string(i), ds->FieldByName(definicao_.chave[i])});
        }
      }
    }
    lidas += nesta;
    if (nesta < kLinhasPorLeitura) break;
  }
  exportador->Fim(lidas);
}

ReportFormPtr ShowReport(std::string_view nome, const std::vector<std::string>& parametros, bool valores_randomicos,
                         db::TnDMConexao& conexao) {
  std::optional<DefinicaoRelatorio> definicao = ProcurarRelatorio(nome);
  if (!definicao) {
    MostrarMensagem("Relatório " + std::string(nome) + " não encontrado.", MessageType::mtError);
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> valores;
  for (const ParametroDefinicao& p : definicao->parametros) {
    std::string valor;
    for (size_t i = 0; i + 1 < parametros.size(); i += 2) {
      if (ascii::IEquals(parametros[i], p.nome)) {
        valor = parametros[i + 1];
        break;
      }
    }
    if (ascii::Trim(valor).empty()) {
      if (!valores_randomicos || p.valor_sugerido.empty()) {
        throw EnErroPacote("EDatabaseError", "Parâmetro obrigatório não informado: " + p.nome);
      }
      valor = p.valor_sugerido;
    }
    valores.emplace_back(p.nome, std::move(valor));
  }
  return std::make_unique<TnFrmReportBase>(std::move(*definicao), std::move(valores), conexao);
}

}  // namespace product
