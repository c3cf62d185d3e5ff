/*
 * Builds the JSON description of a process screen from a data module and its parameters.
 * DefinicaoProcesso drives the build: it picks the INI section, decides between single and
 * multiple columns, and runs DefinicaoParametro on each parameter in list order. That step settles
 * the parameter's text, then its value, then turns it into a JSON field, asking DescricaoLookup
 * for the display text of link edits. AddFieldOuGrupo places the field in the layout, either on
 * its own or as a cell of a group's row and column grid. The layout, INI handle and section travel
 * in one Construcao, and the layout moves into the document only after the last parameter.
 */
#include "worker/process_definition.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/db/connection.h"
#include "platform/os/utf8.h"
#include "product/action_opening.h"
#include "product/forms.h"
#include "product/param_web.h"

namespace worker {

namespace json = platform::json;
namespace ascii = platform::ascii;
namespace db = platform::db;

namespace {

constexpr std::string_view kSelecaoMultipla = "Seleção Múltipla";
constexpr std::string_view kValorNaoCadastrado = "Valor não cadastrado";
constexpr std::string_view kValorCompostoNaoCadastrado = "Valor composto não cadastrado";
constexpr std::string_view kFaltaClientDataSet = "falta a clientdataset";

constexpr int kLarguraGrade = 12;
// The limit itself still counts as single column: 10 parameters stay in one column, 11 switch to
// several.
constexpr int kLimiteParametrosColunaUnica = 10;
// Used when a parameter sets no width; 4 of the grid's 12 units puts three parameters side by
// side.
constexpr int kColunasPorParametro = 4;
constexpr int kLarguraTituloColunaUnica = 3;

// Empty parts are kept and the result is never empty: "a;;b" gives "a", "" and "b", and an empty
// text gives one empty part. DescricaoLookup relies on this when it calls back() on the result.
std::vector<std::string> Dividir(std::string_view texto, char separador) {
  std::vector<std::string> partes;
  size_t inicio = 0;
  for (;;) {
    const size_t fim = texto.find(separador, inicio);
    if (fim == std::string_view::npos) {
      partes.emplace_back(texto.substr(inicio));
      return partes;
    }
    partes.emplace_back(texto.substr(inicio, fim - inicio));
    inicio = fim + 1;
  }
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again.
void SubstituirTodos(std::string& texto, std::string_view de, std::string_view para) {
  for (size_t pos = ascii::IFind(texto, de); pos != std::string::npos;
       pos = ascii::IFind(texto, de, pos + para.size()))
    texto.replace(pos, de.size(), para);
}

// A semicolon marks a list such as "1;3" and two dots mark a range such as "10..20"; neither can
// be looked up as one record.
bool EhSelecaoMultipla(std::string_view valor) {
  return valor.find(';') != std::string_view::npos || valor.find("..") != std::string_view::npos;
}

json::Value Texto(std::string_view texto) { return json::Value(texto); }

// Reads of an item's member (ASCII case ignored, absent as null). json::Get
// would take the object as a new value and answer a member of that copy.
const json::Value& Membro(const json::Object& o, std::string_view nome) {
  // Static so that the returned reference stays valid when the member is absent. A reference to a
  // present member lasts only until the object is changed.
  static const json::Value kNulo;
  for (const auto& m : o)
    if (ascii::IEquals(m.key(), nome)) return m.value();
  return kNulo;
}
std::string TextoDe(const json::Object& o, std::string_view nome) { return json::AsString(Membro(o, nome)); }

// The member's array (ASCII case ignored), made when absent or not an array.
json::Array& ComoArray(json::Object& o, std::string_view nome) {
  for (auto& membro : o) {
    if (!ascii::IEquals(membro.key(), nome)) continue;
    // A value of another type is discarded here, so callers can append without checking the type.
    if (!membro.value().is_array()) membro.value() = json::Array();
    return membro.value().as_array();
  }
  return o.insert_or_assign(nome, json::Array()).first->value().as_array();
}

// The index of the last element of `lista` whose member `membro` equals `valor`.
std::optional<size_t> UltimoCom(const json::Array& lista, std::string_view membro, std::string_view valor) {
  // The test compares before decrementing, so the unsigned index visits size-1 down to 0 and an
  // empty list ends at once.
  for (size_t i = lista.size(); i-- > 0;) {
    if (lista[i].is_object() && json::GetString(lista[i], membro) == valor) return i;
  }
  return std::nullopt;
}

// The returned pointer refers into the layout, so a later push_back on the layout can invalidate
// it.
json::Object* UltimoGrupo(json::Array& layout, std::string_view grupo) {
  for (auto it = layout.rbegin(); it != layout.rend(); ++it) {
    if (it->is_object() && json::GetString(*it, "InputType") == "grupo" && json::GetString(*it, "GrupoNome") == grupo)
      return &it->as_object();
  }
  return nullptr;
}

// The title and data widths follow the longest line caption.
void RecalcularLarguras(json::Object& grupo, bool multi_coluna) {
  int64_t titulo = 0;
  for (const json::Value& linha : ComoArray(grupo, "linhas")) {
    const std::string caption = json::GetString(linha, "caption");
    if (caption.empty()) continue;
    // Measured as the user reads it: in characters, not bytes.
    const auto caracteres = static_cast<double>(platform::utf8::CountCharacters(caption));
    // One title unit per 15 characters, rounded: 22 characters give 1 and 23 give 2. A 5-character
    // caption rounds to 0, which the max below lifts to 1, so any caption gets some width.
    const auto medida = static_cast<int64_t>(std::lround(caracteres / 15.0));
    titulo = std::max({titulo, int64_t{1}, medida});
  }
  // Must come before the single-column override below, because it reports whether a line really
  // has a caption and not the final width.
  json::Set(grupo, "linhascomtitulo", titulo != 0);
  if (!multi_coluna) titulo = kLarguraTituloColunaUnica;
  // Title and data widths add up to the 12-unit grid. With several columns and a longest caption
  // of 40 characters, the title takes 3 and the data 9; with no captions, 0 and 12. A single
  // column uses 3 and 9 regardless.
  json::Set(grupo, "colunasdados", kLarguraGrade - titulo);
  json::Set(grupo, "colunastitulos", titulo);
  json::Set(grupo, "criarDivTitulo", titulo != 0 || !multi_coluna);
  json::Set(grupo, "FormMultiColuna", multi_coluna);
}

// The value a look-up reads for a parameter: its value, or its text while it
// has none (the text is what the user typed or what was saved).
db::Valor ValorDoParametro(product::TnpqPowerParam& parametros, std::string_view nome) {
  product::TnpqParamItem* p = parametros.PorNome(nome);
  // An unknown name yields a default value, not an error.
  if (p == nullptr) return {};
  if (!p->Value.IsNull()) return p->Value;
  return db::Valor(p->Texto);
}

// Without a connection there is no selection, and callers carry on without the values it would
// supply.
std::optional<db::Selecao> SelecaoAtual() {
  db::TnDMConexao* conexao = db::nDMConexao();
  if (conexao == nullptr) return std::nullopt;
  return conexao->SelecaoAtual();
}

// A record not found and a found record with a null field give the same message.
std::string TextoDoResultado(const std::optional<db::Valor>& resultado) {
  if (!resultado || resultado->IsNull()) return std::string(kValorNaoCadastrado);
  return resultado->AsString();
}

// The state of one document's build.
struct Construcao {
  product::TnDMPower* dm = nullptr;
  product::TnpqPowerParam* parametros = nullptr;
  std::unique_ptr<platform::os::IniFile> ini;
  // When empty, DefinicaoParametro neither reads the INI nor rewrites the parameter's text.
  std::string secao;
  json::Array layout;
  bool multi_coluna = false;
};

void ConfigurarParametrosProcesso(json::Object& documento, product::TnDMPower* dm) {
  product::TnpqPowerParam* parametros = dm->Parametros();
  json::Set(documento, "IgnorarValoresExternalVar", parametros != nullptr && parametros->IgnorarValoresExternos);
  auto* param = dynamic_cast<product::TnDMPowerParam*>(dm);
  json::Set(documento, "NaoGravarIniParams", param != nullptr && param->NaoGravarParametros);
}

void DefinicaoParametro(Construcao& c, product::TnpqParamItem& p) {
  product::TnpqPowerParam& lista = *c.parametros;

  // Changes the parameter itself, removing the first occurrence in any ASCII case, and does so
  // before CriarCampo reads the parameter.
  if (p.Kind == 2) {
    const size_t pos = ascii::IFind(p.Opcoes, "Personalizar");
    if (pos != std::string::npos) p.Opcoes.erase(pos, std::string_view("Personalizar").size());
  }

  std::string padrao_externo;
  if (!lista.IgnorarValoresExternos && product::ExternalVariables::Existe())
    padrao_externo = product::ExternalVariables::Valor(p.Name + "_Pad");

  // Order of precedence: a non-blank external default wins over the saved INI value, which wins
  // over the parameter's own trimmed text. The text chosen here is also the fallback passed to
  // ReadString. Parameters marked as not saved, or with a cloud directory dictionary, skip the INI
  // read.
  std::string valor_texto = padrao_externo.empty() ? std::string(ascii::Trim(p.Texto)) : padrao_externo;
  if (!c.secao.empty()) {
    auto* param = dynamic_cast<product::TnDMPowerParam*>(c.dm);
    const bool nao_gravar = param != nullptr && param->NaoGravarParametros;
    if (!nao_gravar && ascii::Trim(padrao_externo).empty() && !product::EhDicionarioDiretorioCloud(p.PastaDicionario))
      valor_texto = c.ini->ReadString(c.secao, p.Name, valor_texto);
    // The INI keeps one line per key: line breaks and apostrophes are saved as markers.
    SubstituirTodos(valor_texto, "{#13#10}", "\r\n");
    SubstituirTodos(valor_texto, "{#39}", "'");
    p.Texto = valor_texto;
  }

  // Runs after Texto is settled because the search uses it. A search without result resets Value
  // to a default one, discarding what the parameter held.
  if (!lista.IgnorarValoresExternos)
    p.Value = product::TnUtilParamWeb::BuscarValorSelecao(p.Name, p.Texto).value_or(db::Valor());

  // Fields named here are tied to the user's selection: for "EMPRESA;FILIAL", the parameter
  // "pFilial" matches the second entry. Its Selecao flag is cleared even if no selection is
  // available, while its value changes only when the selection holds a matching item.
  const std::string& verifica = c.dm->VerificaSelecao;
  if (!verifica.empty()) {
    // The leading separator lets the first name be found with the same ";" + name search as the
    // others.
    const std::string lista_upper = ";" + ascii::ToUpper(verifica);
    for (const std::string& campo : Dividir(verifica, ';')) {
      if (!ascii::IEquals("p" + campo, p.Name)) continue;
      p.Selecao = false;
      if (std::optional<db::Selecao> selecao = SelecaoAtual()) {
        for (const db::ItemSelecao& s : *selecao) {
          if (!ascii::IEquals("p" + s.nome, p.ComponentName)) continue;
          if (lista_upper.find(";" + ascii::ToUpper(s.nome)) != std::string::npos)
            p.Value = db::Valor(s.valor.AsString());
          break;
        }
      }
      break;
    }
  }

  // The field is created from the parameter as it now stands, so every change to its text, value,
  // options and Selecao has to happen above this line.
  json::Object item = product::TnUtilParamWeb::CriarCampo(p, false);
  json::Set(item, "AutoIncrementar", false);
  if (TextoDe(item, "TipoControle") == product::NomeTipoControle(product::TnTipoControle::ntcLinkEdit))
    json::Set(item, "ValorLookup", Texto(DescricaoLookup(lista, item)));
  if (!ascii::Trim(p.Accordion.grupo).empty()) json::Set(item, "Accordion", Texto(p.Accordion.grupo));
  if (!ascii::Trim(p.Separador).empty()) json::Set(item, "Separador", Texto(p.Separador));
  json::Set(item, "DMClassName", Texto(c.secao));
  json::Set(item, "LinkDirecionaCadastro", false);
  if (c.multi_coluna) json::Set(item, "NumeroColunas", p.NumeroColunas != 0 ? p.NumeroColunas : kColunasPorParametro);

  // The item is moved away here; set any further member before this call.
  AddFieldOuGrupo(c.layout, p.GetAccordionConfig(), std::move(item), p.Separador, c.multi_coluna);
}

}  // namespace

void AddFieldOuGrupo(json::Array& layout, const product::TAccordionConfig& config, json::Object item,
                     std::string_view separador, bool multi_coluna) {
  // A field without a group goes straight into the layout, and the column, line and width settings
  // are ignored.
  if (config.grupo.empty()) {
    layout.push_back(std::move(item));
    return;
  }

  // Reuses the latest group of that name, so fields of one group end up together even when others
  // come between them. An existing group keeps the separator it was created with.
  json::Object* grupo = UltimoGrupo(layout, config.grupo);
  if (grupo == nullptr) {
    json::Object novo;
    novo["GrupoColunas"] = true;
    if (!separador.empty()) novo["Separador"] = separador;
    novo["InputType"] = "grupo";
    novo["GrupoNome"] = config.grupo;
    novo["NumeroColunas"] = kLarguraGrade;
    novo["MultiColuna"] = true;
    novo["colunas"] = json::Array();
    novo["linhas"] = json::Array();
    layout.push_back(std::move(novo));
    grupo = &layout.back().as_object();
  }

  // Both made first: adding a member may move the group's other members.
  ComoArray(*grupo, "colunas");
  ComoArray(*grupo, "linhas");
  json::Array& colunas = ComoArray(*grupo, "colunas");
  // Columns are identified by caption and new ones are appended at the end, so cell positions in
  // rows already built remain correct.
  std::optional<size_t> indice_coluna = UltimoCom(colunas, "caption", config.coluna);
  if (!indice_coluna) {
    json::Object nova;
    nova["caption"] = config.coluna;
    nova["numerocolunas"] = config.largura != 0 ? config.largura : kLarguraGrade;
    nova["required"] = config.obrigatorio;
    colunas.push_back(std::move(nova));
    indice_coluna = colunas.size() - 1;
  }
  // One required field makes the whole column required, and later optional fields do not undo it.
  if (config.obrigatorio) json::Set(colunas[*indice_coluna].as_object(), "required", true);

  json::Array& linhas = ComoArray(*grupo, "linhas");
  std::optional<size_t> indice_linha = UltimoCom(linhas, "caption", config.linha);
  if (!indice_linha) {
    json::Object nova;
    nova["caption"] = config.linha;
    nova["GroupFields"] = json::Array();
    linhas.push_back(std::move(nova));
    indice_linha = linhas.size() - 1;
  }
  json::Object& linha = linhas[*indice_linha].as_object();

  // Copied before the object is changed, since Membro returns a reference into it. The label moves
  // to DisplayLabelDef and DisplayLabel becomes false.
  json::Value rotulo = Membro(item, "DisplayLabel");
  json::Set(item, "DisplayLabelDef", std::move(rotulo));
  json::Set(item, "DisplayLabel", false);

  json::Array& antigas = ComoArray(linha, "GroupFields");
  // The row is rebuilt with one cell per column. With three columns, one old cell and a new item
  // in the third, the result is the old cell, a blank as wide as the second column, and the item.
  // An item landing on an occupied cell replaces it. Other rows are not padded here, so they may
  // be shorter than the column list.
  json::Array celulas;
  for (size_t i = 0; i < colunas.size(); ++i) {
    if (i == *indice_coluna) {
      celulas.push_back(item);
    } else if (i < antigas.size()) {
      celulas.push_back(antigas[i]);
    } else {
      json::Object branco;
      branco["Branco"] = true;
      branco["numerocolunas"] = json::Get(colunas[i], "numerocolunas");
      celulas.push_back(std::move(branco));
    }
  }
  json::Set(linha, "GroupFields", std::move(celulas));

  // Repeated after each field, since a new line caption can widen the title for the whole group.
  RecalcularLarguras(*grupo, multi_coluna);
}

void DefinicaoProcesso(json::Object& documento, product::TnDM* dm, std::string_view /*action_name*/) {
  // Modules of any other kind leave the document untouched.
  auto* power = dynamic_cast<product::TnDMPower*>(dm);
  if (power == nullptr) return;

  Construcao c;
  c.dm = power;
  json::Set(documento, "ProcessoPadrao", true);
  c.ini = product::CriarINIModuloCfg("");
  // A report's parameters are kept under its report's name, whatever module shows it.
  if (auto* relatorio = dynamic_cast<product::TnDMReport*>(power)) {
    c.secao = relatorio->NomeRelatorio;
  } else if (dynamic_cast<product::TnDMPowerParam*>(power) != nullptr) {
    c.secao = power->ClassName();
  }

  ConfigurarParametrosProcesso(documento, power);

  c.parametros = power->Parametros();
  if (c.parametros != nullptr) {
    // Decided before the loop, because each field's width and each group's title width depend on
    // it.
    if (c.parametros->Count() > kLimiteParametrosColunaUnica) {
      c.multi_coluna = true;
      json::Set(documento, "MultiColuna", true);
    }
    // List order matters: a look-up that reads other parameters sees the settled text and value of
    // those before it, and the initial ones of those after it.
    for (int i = 0; i < c.parametros->Count(); ++i) DefinicaoParametro(c, c.parametros->Item(i));
  }

  // Overrides the ProcessoPadrao set at the start, so this has to stay after it.
  if (dynamic_cast<product::TnDMPowerParamAreaTrabalho*>(power) != nullptr) {
    json::Set(documento, "ProcessoPadrao", false);
    json::Set(documento, "ProcessoMultiplo", true);
  }

  // A module keeps its own id when it has one, and also when it does not support requests, even if
  // that id is 0. Only a supporting module with id 0 gets a new one.
  const bool usa_proprio = power->IdRequest != 0 || !power->SuportaRequest;
  json::Set(documento, "IDRequest", usa_proprio ? power->IdRequest : product::TnUtilRequestTemp::NewID());
  json::Set(documento, "Detalhes", json::Array());
  json::Set(documento, "ntfCadScrollBox", true);
  json::Set(documento, "Fields", std::move(c.layout));
  const bool relatorio = dynamic_cast<product::TnDMReport*>(power) != nullptr;
  json::Set(documento, "VisualDinamico", !relatorio && power->TemFormProprio());
  json::Set(documento, "ConfigUsuario", product::LerConfigUsuarioCloud(power->ClassName()));
}

std::string DescricaoLookup(product::TnpqPowerParam& parametros, const json::Object& item) {
  const std::string valor = TextoDe(item, "Valor");
  // Multiple and blank values are answered before the look-up form is created, so they cost no
  // database access.
  if (EhSelecaoMultipla(valor)) return std::string(kSelecaoMultipla);
  if (ascii::Trim(valor).empty()) return {};

  product::ProductFormPtr form = product::CriarFormConsulta("T" + TextoDe(item, "LinkLookupDataSetNome"));
  auto* dm = form == nullptr ? nullptr : dynamic_cast<product::TnDMClientDataSet*>(form->DM());
  // Nothing here catches this, so it ends the whole build before the document receives its Fields.
  if (dm == nullptr) throw std::runtime_error(std::string(kFaltaClientDataSet));

  const std::string nome = TextoDe(item, "Name");
  const std::string resultado = TextoDe(item, "LinkLookupResultField");
  const json::Value& controles = Membro(item, "KeyFieldControls");

  // Without KeyFieldControls, the last key field takes this parameter's value and the earlier ones
  // come from the selection. With it, the earlier values come from the other parameters it names.
  if (controles.is_null()) {
    const std::vector<std::string> chaves = Dividir(TextoDe(item, "LinkLookupKeyFields"), ';');
    const std::optional<db::Selecao> selecao = SelecaoAtual();
    std::string campos;
    std::vector<db::Valor> valores;
    // Leading key fields (company, branch) come from the user's selection.
    for (size_t i = 0; i + 1 < chaves.size(); ++i) {
      // A leading key with no selected value is left out of both the field list and the values,
      // keeping the two aligned. For keys "EMPRESA;CODIGO" and no selected company, the search
      // uses CODIGO alone.
      if (!selecao) continue;
      for (const db::ItemSelecao& s : *selecao) {
        if (!ascii::IEquals(s.nome, chaves[i])) continue;
        valores.push_back(s.valor);
        campos += (campos.empty() ? "" : ";") + chaves[i];
        break;
      }
    }
    campos += (campos.empty() ? "" : ";") + chaves.back();
    valores.push_back(ValorDoParametro(parametros, nome));
    return TextoDoResultado(dm->Localizar(campos, valores, resultado));
  }

  const std::vector<std::string> nomes = Dividir(json::AsString(controles), ';');
  // Values are matched by position with LinkLookupKeyFields, so the names in KeyFieldControls must
  // follow the same order. The last slot is reserved for this parameter, whatever name stands
  // there.
  std::vector<db::Valor> valores(nomes.size());
  for (size_t i = 0; i + 1 < nomes.size(); ++i) {
    product::TnpqParamItem* p = parametros.PorNome(nomes[i]);
    const std::string texto = p == nullptr ? std::string() : p->Texto;
    if (EhSelecaoMultipla(texto)) return std::string(kSelecaoMultipla);
    // Any missing part of a composite key stops the look-up, and an unknown parameter name counts
    // as missing.
    if (texto.empty()) return std::string(kValorCompostoNaoCadastrado);
    valores[i] = ValorDoParametro(parametros, nomes[i]);
  }
  valores.back() = ValorDoParametro(parametros, nome);
  // Every look-up here reads the database, so a second one after a refresh
  // could find nothing new.
  return TextoDoResultado(dm->Localizar(TextoDe(item, "LinkLookupKeyFields"), valores, resultado));
}

}  // namespace worker
