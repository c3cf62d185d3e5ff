/*
 * Turns the text of a request filter into a bracketed SQL condition whose values travel as bound
 * parameters. FilterInterval splits the text into items, passes each bound through ValorParaSQL to
 * be converted and stored in the SqlCondition, and puts the placeholders it gets back into the
 * condition. The finished text is returned, not appended: the caller must add it to the same
 * SqlCondition, since the placeholder numbers have a meaning only there.
 */
#include "product/sql_filter.h"

#include "platform/os/ascii.h"
#include "product/field_values.h"

namespace product {

namespace db = platform::db;

// ---- Conditions and the filter builder -----------------------------------------------

bool SqlCondition::Vazia() const { return platform::ascii::Trim(texto_).empty(); }

// The number comes from the count of values already bound, so the first is f1 and params_ must
// only grow between calls.
std::string SqlCondition::Parametro(db::Valor valor) {
  std::string nome = "f" + std::to_string(params_.size() + 1);
  params_.push_back({nome, std::move(valor)});
  return ":" + nome;
}

// Both go together: numbering restarts at f1, so a placeholder handed out earlier must not be used
// afterwards.
void SqlCondition::Limpar() {
  texto_.clear();
  params_.clear();
}

void SqlCondition::SubstituirPrimeiro(std::string_view de, std::string_view para) {
  if (de.empty()) return;
  const size_t pos = platform::ascii::IFind(texto_, de);
  if (pos != std::string::npos) texto_.replace(pos, de.size(), para);
}

std::string ValorParaSQL(SqlCondition& condicao, std::string_view texto, FieldType tipo) {
  return condicao.Parametro(ConverterTexto(texto, tipo));
}

std::string FilterInterval(SqlCondition& condicao, std::string_view campo, InclusionType tipo,
                           std::string_view valor, bool tem_filtro, int inicio, int fim) {
  // Comes first because the column goes into the statement as plain text; a refused name throws
  // before anything is bound.
  ExigirColuna(campo);
  const std::string col(campo);
  // A flag other than 1 leaves its end out: inicio 0 and fim 1 turn "10..20" into "> :f1" and "<=
  // :f2".
  const std::string maior = inicio == 1 ? " >= " : " > ";
  const std::string menor = fim == 1 ? " <= " : " < ";
  std::vector<std::string> partes;
  std::vector<std::string> lista;
  for (const std::string& item : ItensLista(valor)) {
    const size_t dots = item.find("..");
    if (dots == std::string::npos) {
      lista.push_back(ValorParaSQL(condicao, item, TipoDaInclusao(tipo, item)));
      continue;
    }
    const std::string_view de = platform::ascii::Trim(std::string_view(item).substr(0, dots));
    const std::string_view ate = platform::ascii::Trim(std::string_view(item).substr(dots + 2));
    if (de.empty() && ate.empty()) continue;
    if (de.empty()) {
      partes.push_back("(" + col + menor + ValorParaSQL(condicao, ate, TipoDaInclusao(tipo, ate)) + ")");
    } else if (ate.empty()) {
      partes.push_back("(" + col + maior + ValorParaSQL(condicao, de, TipoDaInclusao(tipo, de)) + ")");
    } else {
      // Bound in separate statements because the operands of + have no fixed evaluation order;
      // this way the lower end takes the lower number.
      std::string a = ValorParaSQL(condicao, de, TipoDaInclusao(tipo, de));
      std::string b = ValorParaSQL(condicao, ate, TipoDaInclusao(tipo, ate));
      partes.push_back("(" + col + maior + a + " and " + col + menor + b + ")");
    }
  }
  if (!lista.empty()) {
    std::string in = col + " IN (";
    for (size_t i = 0; i < lista.size(); ++i) in += (i ? "," : "") + lista[i];
    // The IN part leads even when its values were bound later: "5..7;1" gives IN (:f3) before the
    // range over :f1 and :f2.
    partes.insert(partes.begin(), in + ")");
  }
  // Nothing usable (";" alone): a condition that matches nothing rather than
  // one that drops the filter.
  if (partes.empty()) partes.push_back("1 = 0");
  // The outer brackets keep the "or" parts together when the text follows another condition with
  // "and".
  std::string out = tem_filtro ? " and (" : "(";
  for (size_t i = 0; i < partes.size(); ++i) out += (i ? " or " : "") + partes[i];
  return out + ")";
}

}  // namespace product
