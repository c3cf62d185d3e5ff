// The text exporters of the report engine: CSV, plain text, HTML and RTF,
// written row by row through a file stream.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/os/text.h"
#include "platform/os/utf8.h"
#include "product/report_exporters.h"

namespace product::report {

namespace db = platform::db;
namespace utf8 = platform::utf8;

// The text of one cell, shared with the PDF exporter. A date at exactly midnight shows no time:
// 2025-01-02 00:00:00 gives "02/01/2025", while 09:30:00 on that day gives "02/01/2025 09:30:00".
std::string TextoCelula(const db::Valor& valor) {
  if (!valor.IsDateTime()) return valor.AsString();
  const db::DataHora t = valor.AsDateTime();
  const auto dia = std::chrono::floor<std::chrono::days>(t);
  if (t == dia) return TextoData(t);
  // Fractions of a second are dropped, not rounded.
  const std::chrono::hh_mm_ss hora{std::chrono::floor<std::chrono::seconds>(t - dia)};
  char texto[16];
  std::snprintf(texto, sizeof texto, " %02d:%02d:%02d", static_cast<int>(hora.hours().count()),
                static_cast<int>(hora.minutes().count()), static_cast<int>(hora.seconds().count()));
  return TextoData(t) + texto;
}

std::string TextoRodape(int64_t registros) { return "Total de registros: " + std::to_string(registros); }

namespace {

// The file is opened in binary mode so that these two bytes arrive as they are; text mode on
// Windows would add a second carriage return.
constexpr std::string_view kFimLinha = "\r\n";

// The file, its lines and its failure.
class ExportadorArquivo : public Exporter {
 public:
  // An existing file is emptied here, before any row is read. The stream is open by the time a
  // derived constructor runs, which is where the formats write their opening part.
  ExportadorArquivo(const Layout& layout, const std::string& destino)
      : layout_(layout), destino_(destino), out_(destino, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("Não foi possível criar o arquivo " + destino);
  }

  void Linha(const std::vector<db::Valor>& valores) override {
    std::vector<std::string> celulas;
    celulas.reserve(valores.size());
    for (const db::Valor& v : valores) celulas.push_back(TextoCelula(v));
    EscreverLinha(celulas);
  }

  void Fim(int64_t registros) override {
    EscreverFim(registros);
    // A stream keeps a write failure without throwing, so this check also reports rows that failed
    // earlier. The flush comes first because a full disk may only show when the buffered bytes go
    // out.
    out_.flush();
    if (!out_) throw std::runtime_error("Não foi possível gravar o arquivo " + destino_);
    out_.close();
  }

 protected:
  std::vector<std::string> Titulos() const {
    std::vector<std::string> t;
    for (const ColunaRelatorio& c : layout_.colunas) t.push_back(c.titulo);
    return t;
  }
  // Each format writes its rows here. The base constructor cannot write the headings through it,
  // since the derived class does not exist yet at that point; each derived constructor does so
  // itself.
  virtual void EscreverLinha(const std::vector<std::string>& celulas) = 0;
  virtual void EscreverFim(int64_t registros) = 0;

  const Layout layout_;
  const std::string destino_;
  std::ofstream out_;
};

// CSV: ";" between fields (the product's locale), a field with ";", a quote
// or a line break in quotes with its quotes doubled; the header band is the
// line of headings; no footer (a CSV holds data only).
class ExportadorCsv final : public ExportadorArquivo {
 public:
  ExportadorCsv(const Layout& layout, const std::string& destino) : ExportadorArquivo(layout, destino) {
    if (layout_.cabecalho) EscreverLinha(Titulos());
  }

 private:
  void EscreverLinha(const std::vector<std::string>& celulas) override {
    for (size_t i = 0; i < celulas.size(); ++i) {
      if (i) out_ << ';';
      const std::string& c = celulas[i];
      // A field without special characters goes out unchanged. Otherwise a;"b" becomes "a;""b""",
      // so that a reader can tell the data from the separators.
      if (c.find_first_of(";\"\r\n") == std::string::npos) {
        out_ << c;
        continue;
      }
      out_ << '"';
      for (char ch : c) {
        if (ch == '"') out_ << '"';
        out_ << ch;
      }
      out_ << '"';
    }
    out_ << kFimLinha;
  }
  // The footer option has no effect here, but Fim still flushes and checks the file.
  void EscreverFim(int64_t) override {}
};

// Plain text: columns of fixed width (in characters), cut or padded.
class ExportadorTxt final : public ExportadorArquivo {
 public:
  ExportadorTxt(const Layout& layout, const std::string& destino) : ExportadorArquivo(layout, destino) {
    if (!layout_.cabecalho) return;
    out_ << layout_.titulo << kFimLinha;
    EscreverLinha(Titulos());
    size_t total = 0;
    // Each column counts its width and one space, and the last space is taken off below: widths 8,
    // 30, 12 and 18 give 72 and a rule of 71 dashes. Without columns the total is 0, and
    // subtracting from it would wrap around.
    for (const ColunaRelatorio& c : layout_.colunas) total += static_cast<size_t>(std::max(1, c.largura)) + 1;
    out_ << std::string(total > 0 ? total - 1 : 0, '-') << kFimLinha;
  }

 private:
  void EscreverLinha(const std::vector<std::string>& celulas) override {
    for (size_t i = 0; i < celulas.size(); ++i) {
      // There must be no more cells than columns; PrintReportTo sizes each row by the columns.
      const size_t largura = static_cast<size_t>(std::max(1, layout_.colunas[i].largura));
      std::string_view c = utf8::FirstCharacters(celulas[i], largura);
      // Control characters would break the columns.
      std::string limpo(c);
      for (char& ch : limpo) {
        // The cast matters: where char is signed, the bytes of "ã" are negative and would be
        // blanked as control characters.
        if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
      }
      if (i) out_ << ' ';
      out_ << limpo;
      // Padding counts characters, not bytes: "Código" in a column of 8 gets two spaces although
      // it takes seven bytes. The cut above keeps the count within the width, so the subtraction
      // cannot go below zero. The last cell gets no trailing spaces.
      if (i + 1 < celulas.size()) out_ << std::string(largura - utf8::CountCharacters(limpo), ' ');
    }
    out_ << kFimLinha;
  }
  void EscreverFim(int64_t registros) override {
    if (layout_.rodape) out_ << TextoRodape(registros) << kFimLinha;
  }
};

// One write per text: a report writes a cell at a time.
void EscaparHtml(std::ostream& out, std::string_view texto) {
  std::string escapado;
  // Apostrophes can stay because these texts are written between tags, not inside attribute
  // values.
  platform::os::AppendMarkupEscaped(escapado, texto, /*apostrophe=*/false);
  out << escapado;
}

class ExportadorHtml final : public ExportadorArquivo {
 public:
  ExportadorHtml(const Layout& layout, const std::string& destino) : ExportadorArquivo(layout, destino) {
    // The page title is written even without the header band, which governs only the visible
    // heading and the row of column titles. The tags left open here are closed by EscreverFim.
    out_ << "<!DOCTYPE html>" << kFimLinha << "<html><head><meta charset=\"utf-8\"><title>";
    EscaparHtml(out_, layout_.titulo);
    out_ << "</title></head><body>" << kFimLinha;
    if (layout_.cabecalho) {
      out_ << "<h1>";
      EscaparHtml(out_, layout_.titulo);
      out_ << "</h1>" << kFimLinha;
    }
    out_ << "<table>" << kFimLinha;
    if (layout_.cabecalho) Celulas(Titulos(), "th");
  }

 private:
  void Celulas(const std::vector<std::string>& celulas, std::string_view tag) {
    out_ << "<tr>";
    for (const std::string& c : celulas) {
      out_ << '<' << tag << '>';
      EscaparHtml(out_, c);
      out_ << "</" << tag << '>';
    }
    out_ << "</tr>" << kFimLinha;
  }
  void EscreverLinha(const std::vector<std::string>& celulas) override { Celulas(celulas, "td"); }
  void EscreverFim(int64_t registros) override {
    out_ << "</table>" << kFimLinha;
    if (layout_.rodape) {
      out_ << "<p>";
      EscaparHtml(out_, TextoRodape(registros));
      out_ << "</p>" << kFimLinha;
    }
    out_ << "</body></html>" << kFimLinha;
  }
};

// RTF: one paragraph per row, cells separated by tabs; characters outside
// ASCII as \uN? (signed 16-bit units, pairs for the supplementary planes).
class ExportadorRtf final : public ExportadorArquivo {
 public:
  ExportadorRtf(const Layout& layout, const std::string& destino) : ExportadorArquivo(layout, destino) {
    // This outer group stays open until EscreverFim. RTF gives font sizes in half points, so fs18
    // is 9 points and fs24 is 12.
    out_ << "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\fs18" << kFimLinha;
    if (layout_.cabecalho) {
      out_ << "{\\b\\fs24 ";
      Texto(layout_.titulo);
      // The closing brace ends the bold and the larger size along with the group.
      out_ << "}\\par" << kFimLinha << "{\\b ";
      Paragrafo(Titulos());
      out_ << "}";
    }
  }

 private:
  void Texto(std::string_view texto) {
    for (size_t i = 0; i < texto.size();) {
      const utf8::Sequence s = utf8::Decode(texto.substr(i));
      const char32_t cp = s.code_point ? *s.code_point : U'?';
      i += s.size;
      // These three characters are RTF syntax and would start a command or unbalance the groups.
      if (cp == '\\' || cp == '{' || cp == '}') {
        out_ << '\\' << static_cast<char>(cp);
      } else if (cp == '\n') {
        // The space ends the command and is not shown. A carriage return before the line feed
        // falls to the next case and becomes a space.
        out_ << "\\line ";
      } else if (cp < 0x20) {
        out_ << ' ';
      } else if (cp < 0x80) {
        out_ << static_cast<char>(cp);
      } else if (cp < 0x10000) {
        // RTF takes the number as signed: U+20AC is written as 8364, but U+FF01, 65281, as -255.
        // The question mark is what a reader without Unicode support shows instead.
        out_ << "\\u" << static_cast<int16_t>(static_cast<uint16_t>(cp)) << '?';
      } else {
        // U+1F600 leaves 0xF600, which splits into the pair D83D and DE00, written as -10179 and
        // -8704.
        const char32_t v = cp - 0x10000;
        out_ << "\\u" << static_cast<int16_t>(static_cast<uint16_t>(0xD800 + (v >> 10))) << '?';
        out_ << "\\u" << static_cast<int16_t>(static_cast<uint16_t>(0xDC00 + (v & 0x3FF))) << '?';
      }
    }
  }
  void Paragrafo(const std::vector<std::string>& celulas) {
    for (size_t i = 0; i < celulas.size(); ++i) {
      if (i) out_ << "\\tab ";
      Texto(celulas[i]);
    }
    out_ << "\\par" << kFimLinha;
  }
  void EscreverLinha(const std::vector<std::string>& celulas) override { Paragrafo(celulas); }
  void EscreverFim(int64_t registros) override {
    if (layout_.rodape) {
      Texto(TextoRodape(registros));
      out_ << "\\par" << kFimLinha;
    }
    // Closes the group opened by the constructor, with or without a footer.
    out_ << "}" << kFimLinha;
  }
};

}  // namespace

ExporterPtr CriarExportadorTexto(FormatoExportacao formato, const Layout& layout, const std::string& destino) {
  switch (formato) {
    case FormatoExportacao::kCsv: return std::make_unique<ExportadorCsv>(layout, destino);
    case FormatoExportacao::kTexto: return std::make_unique<ExportadorTxt>(layout, destino);
    case FormatoExportacao::kHtml: return std::make_unique<ExportadorHtml>(layout, destino);
    case FormatoExportacao::kRtf: return std::make_unique<ExportadorRtf>(layout, destino);
    // PrintReportTo sends PDF and XLSX to their own exporters. The throw comes before any file is
    // created or emptied.
    default: throw std::logic_error("not a text export");
  }
}

}  // namespace product::report
