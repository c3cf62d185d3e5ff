// The PDF exporter of the report engine, through libharu: A4 pages of
// `linhas_por_pagina` rows in Helvetica (WinAnsi encoding), the title and the
// headings on every page, the row count after the last row. libharu keeps the
// document in memory until it is saved at the end; its pages are compressed.
#include <hpdf.h>

#include <cstdio>

#include "platform/os/utf8.h"
#include "product/report_exporters.h"

namespace product::report {

namespace db = platform::db;
namespace utf8 = platform::utf8;

namespace {

// Lengths are PDF points, 72 to the inch, so the margin is half an inch. An A4 page is about 842
// points high: with the title, the headings and 50 rows, the last row lies near 117, which leaves
// room for the footer.
constexpr float kMargem = 36;
constexpr float kAlturaLinha = 13;
constexpr float kTamanhoFonte = 8;
constexpr float kLarguraCaractere = 4.6F;  // Helvetica 8 pt, an average glyph

// libharu reports errors through this handler; the exporter checks it after
// each step (no exception may cross the library's C frames).
void GuardarErro(HPDF_STATUS erro, HPDF_STATUS detalhe, void* dados) {
  auto* ultimo = static_cast<HPDF_STATUS*>(dados);
  // The first failure stays, so that errors it causes in later calls do not hide it.
  if (*ultimo == HPDF_OK) *ultimo = erro ? erro : detalhe;
}

// UTF-8 to Windows-1252, the encoding of the base fonts; what it cannot hold
// becomes '?'.
std::string ParaWinAnsi(std::string_view texto) {
  // Windows-1252 puts these characters at 0x80 to 0x9F, where Unicode has control codes, so their
  // numbers differ and need a table.
  static constexpr struct {
    char32_t cp;
    unsigned char byte;
  } kFaixa80[] = {{U'€', 0x80}, {U'‚', 0x82}, {U'ƒ', 0x83}, {U'„', 0x84}, {U'…', 0x85}, {U'†', 0x86},
                  {U'‡', 0x87}, {U'ˆ', 0x88}, {U'‰', 0x89}, {U'Š', 0x8A}, {U'‹', 0x8B}, {U'Œ', 0x8C},
                  {U'Ž', 0x8E}, {U'‘', 0x91}, {U'’', 0x92}, {U'“', 0x93}, {U'”', 0x94}, {U'•', 0x95},
                  {U'–', 0x96}, {U'—', 0x97}, {U'˜', 0x98}, {U'™', 0x99}, {U'š', 0x9A}, {U'›', 0x9B},
                  {U'œ', 0x9C}, {U'ž', 0x9E}, {U'Ÿ', 0x9F}};
  std::string out;
  out.reserve(texto.size());
  for (size_t i = 0; i < texto.size();) {
    const utf8::Sequence s = utf8::Decode(texto.substr(i));
    i += s.size;
    const char32_t cp = s.code_point ? *s.code_point : U'?';
    // Line breaks and tabs become spaces, as a cell is drawn as one line of text.
    if (cp < 0x20) {
      out += ' ';
    } else if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      // The number is the same in both encodings here: 'ã', U+00E3, becomes the byte 0xE3.
      out += static_cast<char>(cp);
    } else {
      char c = '?';
      for (const auto& m : kFaixa80) {
        if (m.cp == cp) c = static_cast<char>(m.byte);
      }
      out += c;
    }
  }
  return out;
}

// Call Linha for each row in order, then Fim once: the file is written only there.
class ExportadorPdf final : public Exporter {
 public:
  ExportadorPdf(const Layout& layout, std::string destino) : layout_(layout), destino_(std::move(destino)) {
    doc_ = HPDF_New(GuardarErro, &erro_);
    if (!doc_) throw std::runtime_error("Não foi possível criar o documento PDF");
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    fonte_ = HPDF_GetFont(doc_, "Helvetica", "WinAnsiEncoding");
    negrito_ = HPDF_GetFont(doc_, "Helvetica-Bold", "WinAnsiEncoding");
    Verificar("criar a fonte");
    float x = kMargem;
    // Each column starts one character of space after the end of the one before: widths 8 and 30
    // place the first three columns at 36, 77.4 and 220. A width below 1 counts as 1.
    for (const ColunaRelatorio& c : layout_.colunas) {
      posicoes_.push_back(x);
      x += static_cast<float>(std::max(1, c.largura) + 1) * kLarguraCaractere;
    }
  }
  ~ExportadorPdf() override { HPDF_Free(doc_); }
  // libharu holds the address of erro_ and the destructor frees doc_, so a copy would free the
  // document twice and its errors would go to the first object.
  ExportadorPdf(const ExportadorPdf&) = delete;
  ExportadorPdf& operator=(const ExportadorPdf&) = delete;

  void Linha(const std::vector<db::Valor>& valores) override {
    // The row after a full page opens the next one, so 50 rows at 50 per page end without an empty
    // page. A limit below 1 gives one row per page, as PageCount counts it.
    if (!pagina_ || linhas_na_pagina_ >= std::max(1, layout_.linhas_por_pagina)) NovaPagina();
    std::vector<std::string> celulas;
    for (const db::Valor& v : valores) celulas.push_back(TextoCelula(v));
    Celulas(celulas, fonte_);
    ++linhas_na_pagina_;
  }

  void Fim(int64_t registros) override {
    // An empty report has had no row to open its page.
    if (!pagina_) NovaPagina();
    if (layout_.rodape) {
      y_ -= kAlturaLinha / 2;
      Escrever(kMargem, TextoRodape(registros), negrito_);
    }
    // Drawing errors since the last new page are checked only here, before the document is saved.
    Verificar("escrever a página");
    if (HPDF_SaveToFile(doc_, destino_.c_str()) != HPDF_OK || erro_ != HPDF_OK) {
      throw std::runtime_error("Não foi possível gravar o arquivo " + destino_);
    }
  }

 private:
  void Verificar(std::string_view passo) const {
    // erro_ is never cleared, so after one failure every later check throws too.
    if (erro_ == HPDF_OK) return;
    char codigo[16];
    std::snprintf(codigo, sizeof codigo, "0x%04X", static_cast<unsigned>(erro_));
    throw std::runtime_error("PDF: falha ao " + std::string(passo) + " (" + codigo + ")");
  }

  void NovaPagina() {
    pagina_ = HPDF_AddPage(doc_);
    HPDF_Page_SetSize(pagina_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    Verificar("criar a página");
    // PDF measures y upwards from the bottom edge: y_ starts at the top margin and falls by one
    // line before each row is drawn.
    y_ = HPDF_Page_GetHeight(pagina_) - kMargem;
    // Reset before the return below, so that pages without a header band start a new count too.
    // The headings do not count as a row.
    linhas_na_pagina_ = 0;
    if (!layout_.cabecalho) return;
    HPDF_Page_SetFontAndSize(pagina_, negrito_, kTamanhoFonte + 4);
    HPDF_Page_BeginText(pagina_);
    // TextOut takes the baseline, so the title sits its font size, 12 points, below the margin.
    HPDF_Page_TextOut(pagina_, kMargem, y_ - kTamanhoFonte - 4, ParaWinAnsi(layout_.titulo).c_str());
    HPDF_Page_EndText(pagina_);
    y_ -= kAlturaLinha * 2;
    std::vector<std::string> titulos;
    for (const ColunaRelatorio& c : layout_.colunas) titulos.push_back(c.titulo);
    Celulas(titulos, negrito_);
  }

  void Celulas(const std::vector<std::string>& celulas, HPDF_Font fonte) {
    y_ -= kAlturaLinha;
    // The font is part of the page's state and a new page has none, so it is set on each call.
    HPDF_Page_SetFontAndSize(pagina_, fonte, kTamanhoFonte);
    HPDF_Page_BeginText(pagina_);
    for (size_t i = 0; i < celulas.size() && i < posicoes_.size(); ++i) {
      // The cut counts characters of the UTF-8 text before the conversion, so no sequence is
      // split.
      const auto largura = static_cast<size_t>(std::max(1, layout_.colunas[i].largura));
      HPDF_Page_TextOut(pagina_, posicoes_[i], y_,
                        ParaWinAnsi(utf8::FirstCharacters(celulas[i], largura)).c_str());
    }
    HPDF_Page_EndText(pagina_);
  }

  void Escrever(float x, std::string_view texto, HPDF_Font fonte) {
    y_ -= kAlturaLinha;
    HPDF_Page_SetFontAndSize(pagina_, fonte, kTamanhoFonte);
    HPDF_Page_BeginText(pagina_);
    HPDF_Page_TextOut(pagina_, x, y_, ParaWinAnsi(texto).c_str());
    HPDF_Page_EndText(pagina_);
  }

  const Layout layout_;
  const std::string destino_;
  HPDF_STATUS erro_ = HPDF_OK;
  HPDF_Doc doc_ = nullptr;
  HPDF_Font fonte_ = nullptr;
  HPDF_Font negrito_ = nullptr;
  // Pages and fonts belong to doc_ and are freed with it. Null means that no page has been
  // started.
  HPDF_Page pagina_ = nullptr;
  std::vector<float> posicoes_;
  float y_ = 0;
  int linhas_na_pagina_ = 0;
};

}  // namespace

ExporterPtr CriarExportadorPdf(const Layout& layout, const std::string& destino) {
  return std::make_unique<ExportadorPdf>(layout, destino);
}

}  // namespace product::report
