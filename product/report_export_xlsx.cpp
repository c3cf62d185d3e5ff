// The XLSX exporter of the report engine, through libxlsxwriter in its
// constant-memory mode (each row goes to a temporary file beside the export
// as soon as the next one starts): one sheet, the title and the headings in
// the first rows, numbers as numbers, the row count after the last row.
#include <xlsxwriter.h>

#include <filesystem>

#include "product/report_exporters.h"

namespace product::report {

namespace db = platform::db;

namespace {

// Streams one report into a workbook: the constructor opens the file and writes the title and
// headings, Linha adds one row per call, and Fim writes the footer and closes. Writes go to the
// row in linha_, which only moves forward, because constant-memory mode cannot return to a row
// already flushed. An exporter destroyed before Fim still closes its workbook, but reports no
// error. Nothing may be written after Fim, which gives up the workbook.
class ExportadorXlsx final : public Exporter {
 public:
  ExportadorXlsx(const Layout& layout, const std::string& destino)
      : layout_(layout), destino_(destino), pasta_temporaria_(std::filesystem::path(destino).parent_path().string()) {
    lxw_workbook_options opcoes{};
    opcoes.constant_memory = LXW_TRUE;
    // A destination without a folder, such as "r.xlsx", leaves tmpdir null, and the library then
    // uses its default temporary folder.
    if (!pasta_temporaria_.empty()) opcoes.tmpdir = pasta_temporaria_.data();
    livro_ = workbook_new_opt(destino_.c_str(), &opcoes);
    if (!livro_) throw std::runtime_error("Não foi possível criar o arquivo " + destino_);
    folha_ = workbook_add_worksheet(livro_, nullptr);
    negrito_ = workbook_add_format(livro_);
    format_set_bold(negrito_);
    if (!folha_ || !negrito_) throw std::runtime_error("Não foi possível criar a planilha " + destino_);
    for (size_t i = 0; i < layout_.colunas.size(); ++i) {
      const auto col = static_cast<lxw_col_t>(i);
      // One character of slack beyond the layout width, which counts as at least 1: 0 gives 2, 10
      // gives 11.
      worksheet_set_column(folha_, col, col, std::max(1, layout_.colunas[i].largura) + 1, nullptr);
    }
    if (!layout_.cabecalho) return;
    Texto(0, layout_.titulo, negrito_);
    ++linha_;
    for (size_t i = 0; i < layout_.colunas.size(); ++i) Texto(i, layout_.colunas[i].titulo, negrito_);
    ++linha_;
  }
  ~ExportadorXlsx() override {
    if (livro_) workbook_close(livro_);
  }
  ExportadorXlsx(const ExportadorXlsx&) = delete;
  ExportadorXlsx& operator=(const ExportadorXlsx&) = delete;

  void Linha(const std::vector<db::Valor>& valores) override {
    for (size_t i = 0; i < valores.size(); ++i) {
      const db::Valor& v = valores[i];
      // The cell stays empty, but i still advances, so later values keep their columns.
      if (v.IsNull()) continue;
      if (v.IsInteger() || v.IsFloat()) {
        Verificar(worksheet_write_number(folha_, linha_, static_cast<lxw_col_t>(i), v.AsFloat(), nullptr));
      } else {
        Texto(i, TextoCelula(v), nullptr);
      }
    }
    ++linha_;
  }

  void Fim(int64_t registros) override {
    if (layout_.rodape) Texto(0, TextoRodape(registros), negrito_);
    lxw_workbook* livro = livro_;
    // workbook_close frees the workbook even when it fails; clearing the member first keeps the
    // destructor from closing it again after the throw below.
    livro_ = nullptr;
    const lxw_error erro = workbook_close(livro);
    if (erro != LXW_NO_ERROR) {
      throw std::runtime_error("Não foi possível gravar o arquivo " + destino_ + ": " + lxw_strerror(erro));
    }
  }

 private:
  void Texto(size_t coluna, const std::string& texto, lxw_format* formato) {
    Verificar(worksheet_write_string(folha_, linha_, static_cast<lxw_col_t>(coluna), texto.c_str(), formato));
  }
  // Rows count from 0 here and from 1 in a spreadsheet: linha_ 2, the first data row under the
  // headings, is reported as 3.
  void Verificar(lxw_error erro) const {
    if (erro != LXW_NO_ERROR) {
      throw std::runtime_error("XLSX: linha " + std::to_string(linha_ + 1) + ": " + lxw_strerror(erro));
    }
  }

  const Layout layout_;
  const std::string destino_;
  std::string pasta_temporaria_;
  lxw_workbook* livro_ = nullptr;
  lxw_worksheet* folha_ = nullptr;
  lxw_format* negrito_ = nullptr;
  lxw_row_t linha_ = 0;
};

}  // namespace

ExporterPtr CriarExportadorXlsx(const Layout& layout, const std::string& destino) {
  return std::make_unique<ExportadorXlsx>(layout, destino);
}

}  // namespace product::report
