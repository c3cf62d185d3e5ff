// The product folders of a catalogue test under one temporary folder, a file
// writer for them, and a form class that fails for the fiscal module.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "product/product_actions.h"
#include "product/product_model.h"

namespace worker::testing {

// Writes `text` to `path`, creating its folders.
inline void Gravar(const std::filesystem::path& path, std::string_view text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Every product folder below `dir`, each with its trailing '/'.
inline product::PowerPaths CaminhosEm(const std::filesystem::path& dir) {
  auto pasta = [&](std::string_view rel) { return (dir / rel).string() + "/"; };
  return {.Relatorio = pasta("Relatorio"),
          .UsuRelatorio = pasta("Usuario/Relatorio"),
          .RelatorioSeq = pasta("RelatorioSeq"),
          .UsuRelatorioSeq = pasta("Usuario/RelatorioSeq"),
          .UsuConsultas = pasta("UsuConsultas"),
          .PlanilhaCTB = pasta("PlanilhaCTB"),
          .UsuPlanilhaCTB = pasta("Usuario/PlanilhaCTB"),
          .Processos = pasta("Processos"),
          .UsuProcessos = pasta("Usuario/Processos")};
}

// The accounting module's report menu: two reports of category "Cadastros".
inline constexpr std::string_view kMenuRelatoriosCTB =
    "<MenuRelatorio>\n"
    "  <Relatorio Nome=\"TnCtbRelEstab\" Titulo=\"Estabelecimentos\" Categoria=\"Cadastros\"/>\n"
    "  <Relatorio Nome=\"TnRelEstabFR\" Titulo=\"Estabelecimentos FR\" Categoria=\"Cadastros\" Tipo=\"4\"/>\n"
    "</MenuRelatorio>\n";

// A form class that creates "actAntesDaFalha" and then fails ("classe
// quebrada") while it creates its actions for the fiscal module.
class TnFrmComFalha : public product::FormClass {
 public:
  std::string_view ClassName() const override { return "TnFrmComFalha"; }
  uint8_t Tipo() const override { return 1; }
  void CriarActions(product::TnActionList& lista, const product::NotifyEvent&, product::ModuleSet m) const override {
    lista.Criar("actAntesDaFalha");
    if (m.Contem(product::TnPerModulo::npmnFIS)) throw std::runtime_error("classe quebrada");
  }
};

}  // namespace worker::testing
