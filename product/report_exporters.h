// The report exporters: one per format, each writing one file as the rows
// arrive, so that only the current row is in memory (the PDF document keeps
// its pages until it is saved; the XLSX workbook runs in its constant-memory
// mode). Used by the report engine; one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/db/connection.h"
#include "product/report_engine.h"

namespace product::report {

// What the bands show.
struct Layout {
  std::string titulo;
  std::vector<ColunaRelatorio> colunas;
  int linhas_por_pagina = 50;
  bool cabecalho = true;  // title and column headings
  bool rodape = true;     // the row count
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  // One row, one value per column.
  virtual void Linha(const std::vector<platform::db::Valor>& valores) = 0;
  // Writes what is left and closes the file. Throws std::runtime_error when
  // the file cannot be written.
  virtual void Fim(int64_t registros) = 0;
};
using ExporterPtr = std::unique_ptr<Exporter>;

// Each opens `destino` and writes the header band. Throws std::runtime_error
// when the file cannot be created.
ExporterPtr CriarExportadorTexto(FormatoExportacao formato, const Layout& layout, const std::string& destino);
ExporterPtr CriarExportadorPdf(const Layout& layout, const std::string& destino);
ExporterPtr CriarExportadorXlsx(const Layout& layout, const std::string& destino);

// A value as the text exports show it: date-times "dd/mm/yyyy" (with the time
// when it is not midnight), every other value as its text.
std::string TextoCelula(const platform::db::Valor& valor);
// The footer band's text.
std::string TextoRodape(int64_t registros);

}  // namespace product::report
