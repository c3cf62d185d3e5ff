/*
 * Resolves the product's folders, creates actions from the files and XML report menus found in
 * them, and keeps the process-wide class list. LerCaminhosPower yields the folders, JuntarPastas
 * joins a product folder and a user folder with a bar, and GerarActionPower splits such a text
 * again to scan each part. NomeModulo links modules to the disk, since it names both the
 * subfolders scanned and the menu files read. The class list is shared state, guarded by its mutex
 * in each method; AbrirPacotes fills it with the demo classes.
 */
#include "product/product_model.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fmt/core.h>

#include "platform/db/connection.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/settings/settings.h"
#include "product/nconfig.h"
#include "product/product_demo.h"
#include "product/startup.h"

namespace product {

namespace db = platform::db;
namespace os = platform::os;
namespace settings = platform::settings;

namespace fs = std::filesystem;

namespace {

// An empty path stays empty; adding the slash would turn it into the root folder.
std::string ComBarra(std::string path) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

// A folder value: relative ones are taken from the program folder.
std::string ResolverPasta(const std::string& pasta_programa, const std::string& valor) {
  // Without this check an empty value would count as relative and resolve to the program folder
  // itself.
  if (valor.empty()) return {};
  fs::path p(valor);
  // With the program folder "/opt/p/", the value "Usuario/../Relatorio" becomes
  // "/opt/p/Relatorio/". Normalising works on the text alone, so the folder need not exist.
  if (p.is_relative()) p = fs::path(pasta_programa) / p;
  return ComBarra(p.lexically_normal().string());
}

}  // namespace

// ---- Modules -----------------------------------------------------------------

std::array<TnPerModulo, kQuantModulos> TodosModulos() {
  // This order is also the order in which GerarActionPower and MontarMenuXML create their actions.
  return {TnPerModulo::npmnCTB, TnPerModulo::npmnFIS, TnPerModulo::npmnFPA};
}

// The result is part of folder and file names on disk, so changing a text here makes existing
// module folders and menu files go unfound.
std::string_view NomeModulo(TnPerModulo modulo) {
  switch (modulo) {
    case TnPerModulo::npmnCTB:
      return "npmnCTB";
    case TnPerModulo::npmnFIS:
      return "npmnFIS";
    case TnPerModulo::npmnFPA:
      return "npmnFPA";
  }
  // Reached only when the value is none of the enumerators, for instance after a cast from a
  // number.
  throw std::out_of_range("Módulo desconhecido");
}

std::string_view STR_nPerModulo(TnPerModulo modulo) {
  switch (modulo) {
    case TnPerModulo::npmnCTB:
      return "Contabilidade";
    case TnPerModulo::npmnFIS:
      return "Escrita Fiscal";
    case TnPerModulo::npmnFPA:
      return "Folha de Pagamento";
  }
  throw std::out_of_range("Módulo desconhecido");
}

// ---- Class list ----------------------------------------------------------------

bool TnClassList::Registrar(std::shared_ptr<const ProductClass> classe) {
  // Checked before the loop, which calls ClassName on the new class.
  if (!classe) throw std::invalid_argument("TnClassList.Registrar: classe vazia");
  platform::MutexLock lock(mu_);
  // The search and the insertion happen under one lock; otherwise two threads could both miss a
  // name and both add it. Case is ignored, so "tncadestab" is refused once "TnCadEstab" is in, and
  // the first entry stays.
  for (const auto& c : classes_) {
    if (platform::ascii::IEquals(c->ClassName(), classe->ClassName())) return false;
  }
  classes_.push_back(std::move(classe));
  return true;
}

std::vector<std::shared_ptr<const ProductClass>> TnClassList::Classes() const {
  platform::MutexLock lock(mu_);
  // Returns a copy, so the caller can go through it without the lock. Classes registered later do
  // not appear in it.
  return classes_;
}

std::shared_ptr<const ProductClass> TnClassList::Find(std::string_view nome) const {
  platform::MutexLock lock(mu_);
  for (const auto& c : classes_) {
    if (platform::ascii::IEquals(c->ClassName(), nome)) return c;
  }
  return nullptr;
}

int TnClassList::Count() const {
  platform::MutexLock lock(mu_);
  return static_cast<int>(classes_.size());
}

TnClassList& nClassList() {
  // Created on first use, which C++ makes thread-safe, and never deleted, so code that runs during
  // program exit can still use it.
  static auto* list = new TnClassList();
  return *list;
}

// ---- Folders -------------------------------------------------------------------

PowerPaths LerCaminhosPower(std::string pasta_programa, std::string ini_produto, std::string ini_conexao,
                                 std::string secao_conexao) {
  if (pasta_programa.empty()) pasta_programa = os::ProgramFolder();
  pasta_programa = ComBarra(pasta_programa);
  if (ini_produto.empty()) ini_produto = settings::SettingsIniPath();
  if (ini_conexao.empty()) ini_conexao = settings::ConnectionIniPath();
  // Falls back to the name of the current connection. If there is none either, the section stays
  // empty, the connection ini is not loaded and no folder can be overridden per connection.
  if (secao_conexao.empty()) {
    if (db::TnDMConexao* con = db::nDMConexao()) secao_conexao = con->NomeConexao();
  }
  const os::IniFile produto = os::IniFile::Load(ini_produto);
  const os::IniFile conexao = secao_conexao.empty() ? os::IniFile() : os::IniFile::Load(ini_conexao);

  // Takes the first non-empty value: the connection's section for user folders, then the product
  // ini, then the default. With neither ini giving UsuRelatorio and the program in "/opt/p/", the
  // result is "/opt/p/Usuario/Relatorio/".
  auto ler = [&](std::string_view chave, std::string_view padrao, bool usuario) {
    std::string valor;
    if (usuario && !secao_conexao.empty()) valor = conexao.ReadString(secao_conexao, chave);
    if (valor.empty()) valor = produto.ReadString(kSecaoPowerCaminhos, chave);
    if (valor.empty()) valor = std::string(padrao);
    return ResolverPasta(pasta_programa, valor);
  };
  PowerPaths c;
  c.Relatorio = ler("Relatorio", "Relatorio", false);
  c.UsuRelatorio = ler("UsuRelatorio", "Usuario/Relatorio", true);
  c.RelatorioSeq = ler("RelatorioSeq", "RelatorioSeq", false);
  c.UsuRelatorioSeq = ler("UsuRelatorioSeq", "Usuario/RelatorioSeq", true);
  c.UsuConsultas = ler("UsuConsultas", "UsuConsultas", true);
  c.PlanilhaCTB = ler("PlanilhaCTB", "PlanilhaCTB", false);
  c.UsuPlanilhaCTB = ler("UsuPlanilhaCTB", "Usuario/PlanilhaCTB", true);
  c.Processos = ler("Processos", "Processos", false);
  c.UsuProcessos = ler("UsuProcessos", "Usuario/Processos", true);
  return c;
}

// The bar is the separator that GerarActionPower splits on. An empty half is harmless there,
// because empty parts are skipped.
std::string JuntarPastas(std::string_view produto, std::string_view usuario) {
  return fmt::format("{}|{}", produto, usuario);
}

// ---- File and report-menu actions ---------------------------------------------

std::string_view ExtensaoConsultaPerso(int tipo) {
  static constexpr std::array<std::string_view, 9> kSufixos = {"", "1", "2", "3", "4", "5", "6", "7", "8"};
  // Guards the index below. The table has nine entries, so a wider range of types needs more
  // suffixes as well.
  if (tipo < kTipoConsultaPersoMin || tipo > kTipoConsultaPersoMax) {
    throw std::out_of_range(fmt::format("Tipo de consulta personalizada inválido: {}", tipo));
  }
  return kSufixos[static_cast<size_t>(tipo - kTipoConsultaPersoMin)];
}

// Looks in each folder for a subfolder per requested module and creates one action for each file
// with the wanted extension, compared without regard to case.
void GerarActionPower(std::string_view pastas, TnActionList& lista, const NotifyEvent&, ModuleSet modulos,
                      uint8_t tipo_arquivo, std::string_view categoria, std::string_view extensao,
                      std::string_view extensao2, std::string_view, bool) {
  const std::string ext = "." + platform::ascii::ToLower(extensao);
  size_t inicio = 0;
  // For "a|b" the first pass takes 0 to 1 and moves on to 2, the second takes 2 to 3 and stops at
  // the break. After a trailing bar the last part is empty, and continue skips the break, but
  // inicio is then past the end and the loop stops.
  while (inicio <= pastas.size()) {
    size_t fim = pastas.find('|', inicio);
    if (fim == std::string_view::npos) fim = pastas.size();
    const std::string pasta(pastas.substr(inicio, fim - inicio));
    inicio = fim + 1;
    if (pasta.empty()) continue;
    for (TnPerModulo m : TodosModulos()) {
      if (!modulos.Contem(m)) continue;
      const fs::path dir = fs::path(pasta) / NomeModulo(m);
      std::error_code ec;
      // The error_code overload makes a missing folder a silent skip instead of an exception.
      if (!fs::is_directory(dir, ec)) continue;
      std::vector<fs::path> arquivos;
      for (fs::directory_iterator it(dir), end; it != end; ++it) {  // throws filesystem_error
        if (it->is_regular_file() && platform::ascii::ToLower(it->path().extension().string()) == ext) {
          arquivos.push_back(it->path());
        }
      }
      // Directory order is unspecified; sorting keeps the menu order, and the numbers given to
      // colliding names, the same from run to run.
      std::sort(arquivos.begin(), arquivos.end());
      for (const fs::path& arquivo : arquivos) {
        const std::string base = arquivo.stem().string();
        const std::string nome = PegarValidIdent(fmt::format("act{}_{}", extensao, base));
        std::string livre = nome;
        // The module is not part of the name, so files with the same stem in two module folders
        // collide. The first keeps the plain name, the next get _2, _3 and so on.
        for (int n = 2; lista.Find(livre) != nullptr; ++n) livre = fmt::format("{}_{}", nome, n);
        auto& a = lista.Criar<TnActionPower>(std::move(livre));
        a.caption = base;
        a.category = std::string(categoria);
        a.parametro = arquivo.string();
        a.tipo_arquivo = tipo_arquivo;
        if (!extensao2.empty()) {
          // The companion file has the same folder and stem with the second extension; it is
          // recorded only if it exists.
          fs::path aux = arquivo;
          aux.replace_extension(std::string(".") + std::string(extensao2));
          if (fs::is_regular_file(aux, ec)) a.arquivo_auxiliar = aux.string();
        }
      }
    }
    if (fim == pastas.size()) break;
  }
}

// Reads one menu file per requested module, named after it, such as npmnCTB.xml. A missing file is
// skipped, but a malformed one or a bad entry throws, and the actions created up to then stay in
// lista.
void TnMenuRelatorio::MontarMenuXML(TnActionList& lista, std::string_view pasta, const NotifyEvent&,
                                    ModuleSet modulos) {
  namespace pt = boost::property_tree;
  for (TnPerModulo m : TodosModulos()) {
    if (!modulos.Contem(m)) continue;
    const fs::path arquivo = fs::path(std::string(pasta)) / fmt::format("{}.xml", NomeModulo(m));
    std::error_code ec;
    if (!fs::is_regular_file(arquivo, ec)) continue;
    pt::ptree doc;
    try {
      pt::read_xml(arquivo.string(), doc);
    } catch (const pt::xml_parser_error& e) {
      throw std::runtime_error(fmt::format("Menu de relatórios inválido {}: {}", arquivo.string(), e.message()));
    }
    const auto raiz = doc.get_child_optional("MenuRelatorio");
    if (!raiz) throw std::runtime_error(fmt::format("Menu de relatórios sem MenuRelatorio: {}", arquivo.string()));
    for (const auto& [tag, no] : *raiz) {
      // Also passes over the attribute and comment nodes that read_xml stores among the children.
      if (tag != "Relatorio") continue;
      const std::string nome = no.get<std::string>("<xmlattr>.Nome", "");
      const auto tipo_lido = no.get_optional<int>("<xmlattr>.Tipo");
      const bool tipo_presente = no.get_optional<std::string>("<xmlattr>.Tipo").has_value();
      // Tells a missing Tipo from an unreadable one, which both give an empty tipo_lido. Missing
      // counts as 0, while "abc" becomes -1 and is rejected below; 300 is rejected too, as the
      // type is stored in eight bits.
      const int tipo = tipo_lido ? *tipo_lido : (tipo_presente ? -1 : 0);
      if (!IsValidIdent(nome) || tipo < 0 || tipo > 255) {
        throw std::runtime_error(
            fmt::format("Relatório inválido no menu {}: Nome \"{}\", Tipo {}", arquivo.string(), nome, tipo));
      }
      auto& a = lista.Criar<TnActionPower>("act" + nome);
      a.caption = no.get<std::string>("<xmlattr>.Titulo", nome);
      a.category = no.get<std::string>("<xmlattr>.Categoria", "");
      a.parametro = nome;
      a.tipo_arquivo = static_cast<uint8_t>(tipo);
    }
  }
}

// ---- Packages ------------------------------------------------------------------

void AbrirPacotes(std::vector<std::string>& pacotes) {
  // Can be called again: known classes are kept as they are, and the loop adds only package names
  // not yet in pacotes, after those the caller already had.
  RegistrarProdutoDemo(nClassList());
  for (std::string_view nome : PacotesProdutoDemo()) {
    if (std::find(pacotes.begin(), pacotes.end(), nome) == pacotes.end()) pacotes.emplace_back(nome);
  }
}

bool ConfigurarPadroesLocale() {
  // Returns false when the configuration asks to leave the locale alone, and true once the
  // defaults have been applied.
  if (nConfig().GetNaoForcarPadroes()) return false;
  ConfigDefaultLocale();
  return true;
}

}  // namespace product
