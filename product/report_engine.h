// The report engine that takes the place of the product's two report packages
// (its own report package and FastReport): both engines of the report service
// map onto this one. A report is a registered definition (a query with named
// parameters, its order and its columns); showing it binds the parameters and
// counts the rows, and printing it streams the rows from the database to an
// export file in pages, so memory does not grow with the row count.
//
//   auto form = ShowReport("TnCtbRelEstab", {"CODIGOEMPRESA", "1"}, false, conexao);
//   form->PrintReportTo(FormatoExportacao::kCsv, {}, "/tmp/x.csv");
//
// Exports: CSV, TXT, HTML and RTF written here; PDF through libharu; XLSX
// through libxlsxwriter. An export type no exporter writes fails with
// EnErroPacote("EnTipoExportacao"), never with an empty file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/connection.h"

namespace product {

// ---- Export types ----------------------------------------------------------------

// The export-type enumeration of the report package (TnrwExportType); the
// clients send the names.
enum class TnrwExportType : uint8_t {
  nrwexRtf, nrwexHtml, nrwexTxt, nrwexCsv, nrwexPdf, nrwexXls, nrwexJpeg, nrwexDoc, nrwexXlsx,
};

// StrToTnrwExportType: the ordinal of an export-type name (ASCII case
// ignored); -1 for a name that is none.
int StrToTnrwExportType(std::string_view nome);
// Ordinals 4, 5 and 6: formats of binary data.
bool ExportacaoBinaria(int ordinal);

// What an exporter writes.
enum class FormatoExportacao : uint8_t { kRtf, kHtml, kTexto, kCsv, kPdf, kXlsx };

// Report kinds of actions (TnActionPower::tipo_arquivo): 4 and 6 are
// FastReport reports, every other kind the product engine's.
bool TipoFastReport(int tipo);
// FastReport's filter of an ordinal: 0 and 7 RTF, 1 HTML, 2 text, 3 CSV,
// 8 XLSX, every other ordinal PDF.
FormatoExportacao FiltroFastReport(int ordinal);
// The product engine's exporter of an ordinal (EXPORT_INFO): 0 and 7 RTF,
// 1 HTML, 2 text, 3 CSV, 4 PDF, 8 XLSX. Throws EnErroPacote("EnTipoExportacao")
// for the others (5 XLS and 6 image have no exporter here, and unknown types).
FormatoExportacao ExportadorProduto(int ordinal, std::string_view nome);

// A date as the reports show it: "dd/mm/yyyy" (the time left out).
std::string TextoData(platform::db::DataHora t);

// ---- Definitions -------------------------------------------------------------------

struct ColunaRelatorio {
  std::string campo;   // the query's column
  std::string titulo;  // its heading
  int largura = 12;    // characters of the text export
};

struct ParametroDefinicao {
  std::string nome;
  // The value the package fills in when the caller lets it (random values);
  // without it a missing parameter is an error.
  std::string valor_sugerido;
};

// One report. The query names its parameters ":NAME" and has no ORDER BY: the
// engine orders the rows by `chave` and reads them in pieces, each after the
// last key read (a keyset, so each read costs the same however far it is).
struct DefinicaoRelatorio {
  std::string nome;
  std::string titulo;
  std::string sql;
  // Columns of the query that order its rows totally, ascending; never null.
  std::vector<std::string> chave;
  std::vector<ColunaRelatorio> colunas;
  std::vector<ParametroDefinicao> parametros;  // in the query's order
  int linhas_por_pagina = 50;
};

// The report catalogue of the process, by name (ASCII case ignored); a name
// registered again is replaced. Safe for concurrent use.
void RegistrarRelatorio(DefinicaoRelatorio definicao);
std::optional<DefinicaoRelatorio> ProcurarRelatorio(std::string_view nome);
// The catalogue starts with the demo product's reports, TnCtbRelEstab and
// TnRelEstabFR: the branches of one company (parameter CODIGOEMPRESA).

// ---- Showing and printing ----------------------------------------------------------

// The header and footer bands the caller leaves out (IgnorarCabecalho and
// IgnorarRodape): any count above 0 leaves the band out.
struct OpcoesImpressao {
  int ignorar_cabecalho = 0;
  int ignorar_rodape = 0;
};

// A shown report (the report form with its prepared preview): the definition,
// the parameter values the run uses, the row count and the error list of
// accounting reports. One thread at a time; the connection must outlive it.
class TnFrmReportBase {
 public:
  TnFrmReportBase(DefinicaoRelatorio definicao, std::vector<std::pair<std::string, std::string>> valores,
                  platform::db::TnDMConexao& conexao);

  const DefinicaoRelatorio& Definicao() const { return definicao_; }
  // The query's parameters in its order with the text of the values used.
  const std::vector<std::pair<std::string, std::string>>& ValoresParametros() const { return valores_; }
  int64_t Registros() const { return registros_; }
  // At least 1: an empty report prints one page.
  int PageCount() const;
  // The accounting data module's error list (empty for other reports).
  const std::vector<std::string>& Erros() const { return erros_; }

  // Writes the report to the file `destino` (created or replaced), reading
  // the rows in pieces in one read-only transaction. Throws EnErroConexao
  // on a database failure and std::runtime_error when the file cannot be
  // written; the file is then incomplete and the caller removes it.
  void PrintReportTo(FormatoExportacao formato, const OpcoesImpressao& opcoes, const std::string& destino) const;

 private:
  platform::db::Parametros Vinculos() const;

  DefinicaoRelatorio definicao_;
  std::vector<std::pair<std::string, std::string>> valores_;
  platform::db::TnDMConexao& conexao_;
  int64_t registros_ = 0;
  std::vector<std::string> erros_;
};
using ReportFormPtr = std::unique_ptr<TnFrmReportBase>;

// ShowReport: shows the report `nome` with the parameter array (name, value,
// name, value ...; names matched without regard to ASCII case). A query
// parameter that is missing or blank takes its suggested value when
// `valores_randomicos` is set, and fails otherwise (EnErroPacote
// "EDatabaseError"). Answers null, after showing the message "Relatório <nome>
// não encontrado." through the packages' message event, when no report has
// that name.
ReportFormPtr ShowReport(std::string_view nome, const std::vector<std::string>& parametros, bool valores_randomicos,
                         platform::db::TnDMConexao& conexao);

}  // namespace product
