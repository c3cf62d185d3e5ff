// The product's object model as the action catalogue walks it: the module
// enumeration, the registered form and data-module classes (`nClassList`),
// the product folders of section [PowerCaminhos], the creation of file actions
// (`GerarActionPower`) and of report-menu actions (`TnMenuRelatorio`), and the
// opening of the product packages (`AbrirPacotes`).
//
// Module enumerator names are seven characters long: the catalogue prefixes
// every action name with "<enumerator>_" and drops those eight characters at
// the end, leaving the class's own name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mutex.h"
#include "product/product_actions.h"

namespace product {

// ---- Modules -----------------------------------------------------------------

// The product's modules, lowest to highest; npmnFPA (ordinal 2) is payroll.
enum class TnPerModulo : uint8_t { npmnCTB, npmnFIS, npmnFPA };
inline constexpr TnPerModulo FnPerModuloLow = TnPerModulo::npmnCTB;
inline constexpr TnPerModulo FnPerModuloHigh = TnPerModulo::npmnFPA;
inline constexpr int kQuantModulos = 3;
inline constexpr size_t kTamanhoNomeModulo = 7;

// Every module from low to high.
std::array<TnPerModulo, kQuantModulos> TodosModulos();
// The enumerator name ("npmnCTB").
std::string_view NomeModulo(TnPerModulo modulo);
// STR_nPerModulo: the display name ("Contabilidade").
std::string_view STR_nPerModulo(TnPerModulo modulo);

// A set of modules. Plain value type.
class ModuleSet {
 public:
  constexpr ModuleSet() = default;
  constexpr ModuleSet(std::initializer_list<TnPerModulo> modulos) {
    for (TnPerModulo m : modulos) bits_ |= Bit(m);
  }
  constexpr bool Contem(TnPerModulo m) const { return (bits_ & Bit(m)) != 0; }
  constexpr bool Vazio() const { return bits_ == 0; }
  constexpr bool operator==(const ModuleSet&) const = default;

 private:
  static constexpr uint32_t Bit(TnPerModulo m) { return 1u << static_cast<unsigned>(m); }
  uint32_t bits_ = 0;
};

// The packages' plain event; the catalogue always passes an empty one.
using NotifyEvent = std::function<void()>;

// ---- Classes ---------------------------------------------------------------------

// A registered class of the product packages. Immutable once registered:
// safe for concurrent use.
class ProductClass {
 public:
  virtual ~ProductClass() = default;
  virtual std::string_view ClassName() const = 0;
};

// The class-level operations the form (TnFrm) and data-module (TnDM) classes share.
class ClassWithActions : public ProductClass {
 public:
  // The kind of the actions of this class (the action's tag).
  virtual uint8_t Tipo() const = 0;
  // Creates this class's actions for the modules of `modulos` into `lista`
  // (the staging list); a class with nothing for those modules creates none.
  // Throws EnNomeComponente when a name is taken in `lista`.
  virtual void CriarActions(TnActionList& lista, const NotifyEvent& evento, ModuleSet modulos) const = 0;
};

// Base of the form classes.
class FormClass : public ClassWithActions {};
// Base of the data-module classes.
class DataModuleClass : public ClassWithActions {};

// One action a declared class creates.
struct ActionDeclaration {
  std::string nome;  // component name, "act..."
  std::string caption;
  std::string categoria;
};

// A class declared by data: creates its actions for the modules it belongs to.
// Given several modules at once, the same names are created again and collide:
// callers pass one module at a time, as the catalogue does.
// Base of the demo product's classes; later classes add their form or data module.
template <typename Base>
class DeclaredClass : public Base {
 public:
  DeclaredClass(std::string nome, uint8_t tipo, ModuleSet modulos, std::vector<ActionDeclaration> actions)
      : nome_(std::move(nome)), tipo_(tipo), modulos_(modulos), actions_(std::move(actions)) {}

  std::string_view ClassName() const override { return nome_; }
  uint8_t Tipo() const override { return tipo_; }
  ModuleSet Modulos() const { return modulos_; }
  void CriarActions(TnActionList& lista, const NotifyEvent&, ModuleSet modulos) const override {
    for (TnPerModulo m : TodosModulos()) {
      if (!modulos.Contem(m) || !modulos_.Contem(m)) continue;
      for (const ActionDeclaration& d : actions_) {
        Action& a = lista.Criar(d.nome);
        a.caption = d.caption;
        a.category = d.categoria;
        a.classe = this;
      }
    }
  }

 private:
  std::string nome_;
  uint8_t tipo_;
  ModuleSet modulos_;
  std::vector<ActionDeclaration> actions_;
};
using DeclaredForm = DeclaredClass<FormClass>;
using DeclaredDataModule = DeclaredClass<DataModuleClass>;

// The registered classes in registration order. Registering happens while the
// packages are opened; reads are safe for concurrent use with it.
class TnClassList {
 public:
  TnClassList() = default;
  TnClassList(const TnClassList&) = delete;
  TnClassList& operator=(const TnClassList&) = delete;

  // Registers `classe`; a class whose name (ASCII case ignored) is registered
  // already is left out. Answers whether it was added.
  bool Registrar(std::shared_ptr<const ProductClass> classe);
  // A copy of the list, in order (the classes stay alive while copies exist).
  std::vector<std::shared_ptr<const ProductClass>> Classes() const;
  // The class of that name (ASCII case ignored), or null.
  std::shared_ptr<const ProductClass> Find(std::string_view nome) const;
  int Count() const;

 private:
  mutable platform::Mutex mu_;
  std::vector<std::shared_ptr<const ProductClass>> classes_ GUARDED_BY(mu_);
};

// The process-wide class list. Never destroyed.
TnClassList& nClassList();

// ---- Folders -------------------------------------------------------------------

inline constexpr std::string_view kSecaoPowerCaminhos = "PowerCaminhos";

// The product folders, each with a trailing '/'. Product folders come from the
// product INI, section [PowerCaminhos], key of the member's name; user folders
// (Usu...) from the connection INI first (section of the current database,
// same key), then the product INI. Defaults are relative to the program folder:
//   Relatorio        <dir>Relatorio/
//   UsuRelatorio     <dir>Usuario/Relatorio/
//   RelatorioSeq     <dir>RelatorioSeq/
//   UsuRelatorioSeq  <dir>Usuario/RelatorioSeq/
//   UsuConsultas     <dir>UsuConsultas/
//   PlanilhaCTB      <dir>PlanilhaCTB/
//   UsuPlanilhaCTB   <dir>Usuario/PlanilhaCTB/
//   Processos        <dir>Processos/
//   UsuProcessos     <dir>Usuario/Processos/
// A relative value is taken from the program folder.
struct PowerPaths {
  std::string Relatorio;
  std::string UsuRelatorio;
  std::string RelatorioSeq;
  std::string UsuRelatorioSeq;
  std::string UsuConsultas;
  std::string PlanilhaCTB;
  std::string UsuPlanilhaCTB;
  std::string Processos;
  std::string UsuProcessos;
};

// Reads the folders. `pasta_programa` empty: the program folder. `ini_produto`
// empty: the settings INI (CriarINIProduto). `ini_conexao` empty: the
// connection INI; `secao_conexao` empty: the current database of nDMConexao()
// (no user folders from the connection INI without one). Missing files read as
// empty. Throws std::system_error when a file exists but cannot be read.
PowerPaths LerCaminhosPower(std::string pasta_programa = {}, std::string ini_produto = {},
                                 std::string ini_conexao = {}, std::string secao_conexao = {});

// Two folders searched together: "<product folder>|<user folder>".
std::string JuntarPastas(std::string_view produto, std::string_view usuario);

// ---- File and report-menu actions ---------------------------------------------

// ExtensaoConsultaPerso: the suffix of the query-file extension ("ncp" + suffix)
// of the query kinds 7 to 15. Throws std::out_of_range for other kinds.
std::string_view ExtensaoConsultaPerso(int tipo);
inline constexpr int kTipoConsultaPersoMin = 7;
inline constexpr int kTipoConsultaPersoMax = 15;

// GerarActionPower: one TnActionPower in `lista` per file "<folder>/<module>/
// <name>.<extensao>" (extension compared without regard to ASCII case) of every
// folder of `pastas` (split at '|', empty parts and missing folders skipped) and
// every module of `modulos`, in folder, module and file-name order. The action:
// name PegarValidIdent("act" + <extension> + "_" + <name>) (with "_2", "_3" ...
// added when taken in `lista`), caption the name, category `categoria`,
// parametro the file path, tipo_arquivo `tipo_arquivo`, arquivo_auxiliar the
// file of the same name with `extensao2` when it exists. `texto` and
// `somente_arquivos` are the packages' own and not used here. Throws
// std::system_error when a folder cannot be listed.
void GerarActionPower(std::string_view pastas, TnActionList& lista, const NotifyEvent& evento,
                      ModuleSet modulos, uint8_t tipo_arquivo, std::string_view categoria,
                      std::string_view extensao, std::string_view extensao2, std::string_view texto = {},
                      bool somente_arquivos = true);

// The report menus of a folder: "<folder>/<module>.xml" for each module of the
// set, when the file exists:
//   <MenuRelatorio>
//     <Relatorio Nome="TnCtbRelEstab" Titulo="Estabelecimentos" Categoria="Cadastros" Tipo="0"/>
//   </MenuRelatorio>
// Each Relatorio gives one TnActionPower: name "act" + Nome (a valid
// identifier), caption Titulo, category Categoria, parametro Nome,
// tipo_arquivo Tipo (0 to 255, default 0).
class TnMenuRelatorio {
 public:
  // Throws std::runtime_error naming the file when it is not well-formed or
  // an entry is invalid, EnNomeComponente when a name is taken in `lista`.
  static void MontarMenuXML(TnActionList& lista, std::string_view pasta, const NotifyEvent& evento,
                            ModuleSet modulos);
};

// ---- Packages ------------------------------------------------------------------

// AbrirPacotes: opens the product's runtime packages: registers their classes
// in nClassList (once per process) and records each package name in `pacotes`
// (a name already there is not added again, so every Carregar may call it).
// Safe for concurrent use with readers of nClassList; callers serialise their
// own `pacotes`.
void AbrirPacotes(std::vector<std::string>& pacotes);

// ConfigurarPadroesLocale: applies the product's locale defaults
// (ConfigDefaultLocale) unless nConfig().GetNaoForcarPadroes() is on. Answers
// whether it applied them.
bool ConfigurarPadroesLocale();

}  // namespace product
