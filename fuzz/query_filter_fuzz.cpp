// The filter a query page takes: the body's "Filter" members become the
// condition of a query form's panel (product::MontarFiltro, after the
// lower-casing of either service form) and of a registry module (a range or
// list through FilterInterval, a single value through ValorParaSQL). Every
// value must be bound: the condition text may hold only the fields' columns,
// the builder's keywords and operators and one placeholder per bound value.
//
// Input: one byte of options, then the request body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/target_support.h"
#include "platform/os/ascii.h"
#include "platform/rest/json.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/forms.h"
#include "product/sql_filter.h"
#include "worker/query_service.h"

namespace {

namespace ascii = platform::ascii;
namespace json = platform::json;
using product::FieldType;

struct Campo {
  const char* nome;
  const char* coluna;  // empty: calculated, never compared in the database
  FieldType tipo;
};

constexpr Campo kCampos[] = {
    {"CODIGOEMPRESA", "T_T.CODIGOEMPRESA", FieldType::ftInteger},
    {"NOMEESTAB", "T_T.NOMEESTAB", FieldType::ftString},
    {"VALOR", "T_T.VALOR", FieldType::ftFloat},
    {"DATAINATIVACAO", "T_T.DATAINATIVACAO", FieldType::ftDate},
    {"DATAHORA", "DATAHORA", FieldType::ftDateTime},
    {"HORA", "T_T.HORA", FieldType::ftTime},
    {"ATIVO", "T_T.ATIVO", FieldType::ftBoolean},
    {"CODIGOGRANDE", "T_T.CODIGOGRANDE", FieldType::ftLargeint},
    {"CALCULADO", "", FieldType::ftString},
};

// A query form whose filter panel has one control per field.
struct Formulario {
  Formulario() {
    for (const Campo& c : kCampos) {
      auto f = std::make_unique<product::Field>();
      f->FieldName = c.nome;
      f->Origem = c.coluna;
      f->DataType = c.tipo;
      auto controle = std::make_unique<product::TnFraControle>();
      controle->NomeCampo = c.nome;
      controle->Campo = f.get();
      form.PainelFiltro().push_back(std::move(controle));
      campos.push_back(std::move(f));
    }
  }
  std::vector<std::unique_ptr<product::Field>> campos;
  product::TnFrmConsulta form{"TnFrmFuzz"};
};

bool Digito(char c) { return c >= '0' && c <= '9'; }
bool Ident(char c) { return Digito(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.'; }

// The condition text holds only `colunas`, keywords, operators and
// placeholders, one per bound value.
void ExigirSoParametros(const product::SqlCondition& cond, const std::set<std::string>& colunas) {
  static const std::set<std::string> kPalavras = {"and", "or", "in", "like", "lower", "is", "null"};
  const std::string& t = cond.Texto();
  std::vector<int> usos(cond.Params().size() + 1, 0);
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == ',') {
      ++i;
    } else if (c == '=' || c == '<' || c == '>') {
      ++i;
      if (i < t.size() && (t[i] == '=' || t[i] == '>')) ++i;
    } else if (c == ':' && i + 1 < t.size() && t[i + 1] == 'f') {
      size_t j = i + 2;
      while (j < t.size() && Digito(t[j])) ++j;
      const auto n = ascii::ParseInt64(std::string_view(t).substr(i + 2, j - i - 2));
      if (!n || *n < 1 || static_cast<size_t>(*n) >= usos.size()) fuzz::Fail("a placeholder of no value in the condition", t);
      ++usos[static_cast<size_t>(*n)];
      i = j;
    } else if (c == '0' || c == '1') {
      // "1 = 0": the condition of a list with no usable item.
      if (i + 1 < t.size() && Ident(t[i + 1])) fuzz::Fail("a number in the condition", t);
      ++i;
    } else if (Ident(c)) {
      size_t j = i;
      while (j < t.size() && Ident(t[j])) ++j;
      const std::string palavra = t.substr(i, j - i);
      if (!kPalavras.contains(ascii::ToLower(palavra)) && !colunas.contains(palavra)) fuzz::Fail("a value in the condition", t);
      i = j;
    } else {
      fuzz::Fail("a value in the condition", t);
    }
  }
  for (size_t n = 1; n < usos.size(); ++n) {
    if (usos[n] != 1) fuzz::Fail("a bound value not used exactly once in the condition", t);
  }
}

const Campo* CampoPorNome(std::string_view nome) {
  for (const Campo& c : kCampos) {
    if (ascii::IEquals(c.nome, nome)) return &c;
  }
  return nullptr;
}

// The query form: lower-cased control texts, then the panel's condition.
void FiltroDoFormulario(const json::Object& filtro, bool interface, bool parcial, const std::set<std::string>& colunas) {
  static Formulario* f = new Formulario();
  for (auto& c : f->form.PainelFiltro()) c->Texto.clear();
  for (const auto& membro : filtro) {
    product::TnFraControle* controle = f->form.PegarFraControlPorNomeCampo(membro.key());
    if (!controle) continue;
    const std::string bruto = json::AsString(membro.value());
    controle->Texto = interface ? worker::MinusculasInterface(bruto) : worker::MinusculasLocale(bruto);
  }
  try {
    const product::TnMontarJoin j = product::MontarFiltro(f->form, nullptr, nullptr, parcial, "", true, {});
    ExigirSoParametros(j.condicao, colunas);
  } catch (const product::EnErroPacote&) {
    // A value that does not convert to its field's type.
  }
}

// A registry module: each member by its field's column; a member that names
// no field is tried as a column name itself, which the builder must refuse
// unless it is one.
void FiltroDoCadastro(const json::Object& filtro, int inicio, int fim, std::set<std::string> colunas) {
  product::SqlCondition cond;
  try {
    for (const auto& membro : filtro) {
      const std::string valor = json::AsString(membro.value());
      const Campo* campo = CampoPorNome(membro.key());
      const std::string coluna = campo ? campo->coluna : std::string(membro.key());
      const FieldType tipo = campo ? campo->tipo : FieldType::ftString;
      if (!campo || valor.find("..") != std::string::npos || valor.find(';') != std::string::npos) {
        const bool tem_filtro = !cond.Texto().empty();
        const std::string intervalo =
            product::FilterInterval(cond, coluna, product::TipoInclusaoDoCampo(tipo), valor, tem_filtro, inicio, fim);
        if (!campo) colunas.insert(coluna);  // it passed the column check
        cond.Acrescentar(intervalo);
      } else {
        const std::string parametro = product::ValorParaSQL(cond, valor, tipo);
        cond.Acrescentar((cond.Texto().empty() ? "" : " and ") + coluna + "=" + parametro);
      }
      ExigirSoParametros(cond, colunas);
    }
  } catch (const product::EnErroPacote&) {
    // Not a value of the field's type, or not a column name: the service
    // answers the error and drops the condition.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t opcoes = data[0];
  const std::string_view corpo(reinterpret_cast<const char*>(data) + 1, size - 1);
  const json::Value doc = json::ParseOrNull(corpo);
  const json::Value* filtro = json::Find(doc, "Filter");
  if (!filtro || !filtro->is_object()) return 0;

  std::set<std::string> colunas;
  for (const Campo& c : kCampos) {
    if (*c.coluna) colunas.insert(c.coluna);
  }
  FiltroDoFormulario(filtro->as_object(), opcoes & 1, opcoes & 2, colunas);
  FiltroDoCadastro(filtro->as_object(), (opcoes & 4) ? 1 : 0, (opcoes & 8) ? 1 : 0, colunas);
  return 0;
}
