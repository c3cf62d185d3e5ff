#include "product/product_demo.h"

#include <memory>

#include "product/product_model.h"

namespace product {

namespace {

using M = TnPerModulo;

// A registered class with no actions of its own (a helper of the packages).
class TnClasseAuxiliar : public TnClasseProduto {
 public:
  explicit TnClasseAuxiliar(std::string_view nome) : nome_(nome) {}
  std::string_view ClassName() const override { return nome_; }

 private:
  std::string_view nome_;
};

}  // namespace

void RegistrarProdutoDemo(TnClassList& lista) {
  // The forms and modules the catalogue's actions open.
  RegistrarObjetosDemo();
  lista.Registrar(std::make_shared<TnFrmDeclarado>(
      "TnCadEstab", 1, TnPerModulos{M::npmnCTB, M::npmnFIS},
      std::vector<TnDeclaracaoAction>{{"actTnCadEstab", "Estabelecimentos", "010 Cadastros"}}));
  lista.Registrar(std::make_shared<TnFrmDeclarado>(
      "TnCadPessoa", 1, TnPerModulos{M::npmnCTB},
      std::vector<TnDeclaracaoAction>{{"actTnCadPessoa", "Pessoas", "010 Cadastros"}}));
  lista.Registrar(std::make_shared<TnFrmDeclarado>(
      "TnConsultaPessoa", 2, TnPerModulos{M::npmnCTB},
      std::vector<TnDeclaracaoAction>{{"actTnConsultaPessoa", "Consulta de pessoas", "100 Consultas"}}));
  lista.Registrar(std::make_shared<TnFrmDeclarado>(
      "TnCadEmpresa", 1, TnPerModulos{M::npmnCTB},
      std::vector<TnDeclaracaoAction>{{"actTnCadEmpresa", "Empresas", "010 Cadastros"}}));
  lista.Registrar(std::make_shared<TnFrmDeclarado>(
      "TnCadGrupoPessoa", 1, TnPerModulos{M::npmnCTB},
      std::vector<TnDeclaracaoAction>{{"actTnCadGrupoPessoa", "Grupos de pessoas", "010 Cadastros"}}));
  lista.Registrar(std::make_shared<TnDMDeclarado>(
      "TnCtrDCDebitoFederalDARF", 2, TnPerModulos{M::npmnFIS},
      std::vector<TnDeclaracaoAction>{
          {"actnCtrDCDebitoFederalDARF", "Débitos federais (DARF)", "100 Consultas\\Débitos"}}));
  lista.Registrar(std::make_shared<TnDMDeclarado>(
      "TnDPExemplo", 3, TnPerModulos{M::npmnFPA},
      std::vector<TnDeclaracaoAction>{{"actTnDPExemplo", "Processo de exemplo", "120 Processos"}}));
  lista.Registrar(std::make_shared<TnClasseAuxiliar>("TnUtilProcInfo"));
}

std::vector<std::string_view> PacotesProdutoDemo() { return {"OrvaneBase", "KitroCTB", "KitroFIS", "KitroFPA"}; }

}  // namespace product
