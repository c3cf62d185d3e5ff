// Masking of passwords and tokens.
//
// LimparSenhas keeps the marker rules the journals have always applied and adds
// one linear scan for password members and parameters that those rules miss
// (any letter case, the last JSON member, values that hold the end marker).
// The marker rules take their parts from the given text but remove them from
// the scanned result, so a marker rule can never cut a value in two and leave
// its tail behind. The scan must not leave a tail behind either: a bare value
// ends only at the separator of the list it stands in (told by what precedes
// its name), so a connection password may hold "&" and a query value ";"; and
// where a marker rule's part runs past the scan's end of a value, the value
// runs to the part's end. Removal uses a KMP search in place: a part may be as
// long as the text, and a naive search would make a long part quadratic.
//
// URL passwords ("scheme://user:password@host") have no name to find, so a
// last pass over the result removes them in place by the URL's shape. It
// errs towards removing: the user-info ends at the authority's last "@" (a
// raw "@" in a password), and characters a URL may not hold raw end the
// authority only where text around a URL usually does (blanks, quotes).
#include "broker/core/masking.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "platform/os/ascii.h"
#include "platform/os/utf8.h"
#include "platform/rest/logging.h"

namespace broker::core {
namespace {

namespace ascii = platform::ascii;

constexpr size_t kNenhuma = std::string_view::npos;

// Calls `achou(inicio)` for each occurrence of `parte` (not empty) in `texto`,
// left to right, in O(|texto| + |parte|); `achou` answers whether overlapping
// occurrences count (false: the search restarts after this one). The search
// never reads a character twice, so a caller may move text down behind it.
template <class Achou>
void ParaCadaOcorrencia(std::string_view texto, std::string_view parte, Achou achou) {
  const size_t m = parte.size();
  if (texto.size() < m) return;
  std::vector<size_t> falha(m, 0);  // KMP failure function
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && parte[i] != parte[k]) k = falha[k - 1];
    if (parte[i] == parte[k]) ++k;
    falha[i] = k;
  }
  for (size_t i = 0, k = 0; i < texto.size(); ++i) {
    while (k > 0 && texto[i] != parte[k]) k = falha[k - 1];
    if (texto[i] == parte[k]) ++k;
    if (k == m) k = achou(i + 1 - m) ? falha[k - 1] : 0;
  }
}

// Cuts pieces out of a text in place, left to right, moving the kept text
// down behind the reader: a search may go on reading past the last cut.
class CorteNoLugar {
 public:
  explicit CorteNoLugar(std::string& texto) : texto_(texto) {}
  // Drops texto[de, ate); `de` is at or after the end of the previous cut.
  void Cortar(size_t de, size_t ate) {
    if (escrito_ != lido_) std::copy(texto_.begin() + lido_, texto_.begin() + de, texto_.begin() + escrito_);
    escrito_ += de - lido_;
    lido_ = ate;
  }
  // Moves the rest down and ends the text there.
  void Terminar() {
    if (escrito_ == lido_) return;  // nothing cut
    std::copy(texto_.begin() + lido_, texto_.end(), texto_.begin() + escrito_);
    texto_.resize(escrito_ + (texto_.size() - lido_));
  }

 private:
  std::string& texto_;
  size_t escrito_ = 0;  // texto_[0, escrito_) is the result so far
  size_t lido_ = 0;     // kept text from here on is not yet moved down
};

// Removes every occurrence of `parte` from `texto`, left to right without
// overlaps (as a replace-all does), in place and in O(|texto| + |parte|).
void RemoverTodas(std::string& texto, std::string_view parte) {
  if (parte.empty()) return;
  CorteNoLugar corte(texto);
  ParaCadaOcorrencia(texto, parte, [&](size_t inicio) {
    corte.Cortar(inicio, inicio + parte.size());
    return false;
  });
  corte.Terminar();
}

// Starts of every occurrence of `parte` (not empty) in `texto`, overlapping
// ones included, ascending.
std::vector<size_t> Ocorrencias(std::string_view texto, std::string_view parte) {
  std::vector<size_t> inicios;
  ParaCadaOcorrencia(texto, parte, [&](size_t inicio) {
    inicios.push_back(inicio);
    return true;
  });
  return inicios;
}

struct RegraDeSenha {
  std::string_view inicio;
  std::string_view fim;
};

constexpr std::array<RegraDeSenha, 6> kRegrasDeSenha{{
    {"Senha:\"", "\""},
    {"Password=", "\r"},
    {"Password=", "\""},
    {"Senha", ","},
    {"plainpassword", ","},
    {"Password", ","},
}};

// What a marker rule removes: the text between the first start marker and the
// next end marker of the given text. Without an end marker there is nothing
// between them, and a message such as "Usuario ou Senha invalidos" stays whole.
struct Parte {
  std::string_view texto;  // empty: the rule removes nothing
  size_t pos = kNenhuma;   // where `texto` starts in the given text
  std::optional<std::vector<size_t>> copias;  // Ocorrencias, built on first need

  // Whether the part occurs in `dado` (the given text) at `em`.
  bool OcorreEm(std::string_view dado, size_t em) {
    if (!copias) copias = Ocorrencias(dado, texto);
    return std::binary_search(copias->begin(), copias->end(), em);
  }
};

using Partes = std::array<Parte, kRegrasDeSenha.size()>;

Partes PartesDasRegras(std::string_view texto) {
  Partes partes;
  for (size_t r = 0; r < kRegrasDeSenha.size(); ++r) {
    const RegraDeSenha& regra = kRegrasDeSenha[r];
    size_t inicio = texto.find(regra.inicio);
    if (inicio == kNenhuma) continue;
    inicio += regra.inicio.size();
    const size_t fim = texto.find(regra.fim, inicio);
    if (fim == kNenhuma) continue;
    partes[r].texto = texto.substr(inicio, fim - inicio);
    partes[r].pos = inicio;
  }
  return partes;
}

bool Identificador(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool Branco(char c) { return c == ' ' || c == '\t'; }

// End of a JSON string whose opening quote ends before `pos`: just past the
// closing quote, or the end of the text when it is not closed.
size_t FimDeString(std::string_view texto, size_t pos) {
  while (pos < texto.size()) {
    if (texto[pos] == '\\') {
      pos += 2;
    } else if (texto[pos] == '"') {
      return pos + 1;
    } else {
      ++pos;
    }
  }
  return texto.size();
}

// The same for a JSON string written inside another JSON string, where its
// quotes read \" and its own escapes are escaped again (\\\" is a quote of the
// value, \\\\ a backslash): just past the closing \", or the end of the text.
size_t FimDeStringEscapada(std::string_view texto, size_t pos) {
  bool escape_pendente = false;  // the value's previous character was its escape
  while (pos < texto.size()) {
    if (texto[pos] != '\\' || pos + 1 >= texto.size()) {
      escape_pendente = false;
      ++pos;
      continue;
    }
    const char seguinte = texto[pos + 1];
    pos += 2;
    if (seguinte == '\\') {
      escape_pendente = !escape_pendente;
    } else if (seguinte == '"' && !escape_pendente) {
      return pos;
    } else {
      escape_pendente = false;
    }
  }
  return texto.size();
}

// The list a bare "name=value" or "name: value" item stands in, told by the
// separator before its name. A value may hold the separators of other lists: a
// connection password "a&b", a line "Password=a;b", a query value "a;b".
enum class Lista {
  kLinha,            // after a line break
  kLinhaEscapada,    // after an escaped "\n" inside a JSON string
  kConexao,          // after ";"
  kConsulta,         // after "&" or "?"
  kTabulada,         // after a tab (also an escaped "\t")
  kIncerta,          // at the start of the text, after a blank or anything else
};

// Start of the name that holds the keyword at `pos`. A letter right after a
// backslash is an escape ("\nPassword" inside a JSON string), not the name.
size_t InicioDoNome(std::string_view texto, size_t pos) {
  while (pos > 0 && Identificador(texto[pos - 1])) {
    if (pos >= 2 && texto[pos - 2] == '\\') break;
    --pos;
  }
  return pos;
}

Lista ListaAntes(std::string_view texto, size_t nome) {
  size_t j = nome;
  if (j > 0 && texto[j - 1] == '\'') --j;
  while (j > 0 && texto[j - 1] == ' ') --j;
  if (j == 0) return Lista::kIncerta;
  const char c = texto[j - 1];
  const bool escape = j >= 2 && texto[j - 2] == '\\';
  if (c == '\r' || c == '\n') return Lista::kLinha;
  if (escape && (c == 'r' || c == 'n')) return Lista::kLinhaEscapada;
  if (c == '\t' || (escape && c == 't')) return Lista::kTabulada;
  if (c == ';') return Lista::kConexao;
  if (c == '&' || c == '?') return Lista::kConsulta;
  return Lista::kIncerta;
}

// The characters that end a bare value besides a closing quote. A line break
// always does; JSON values (after a quoted name) end as JSON separates them.
std::string_view FinsDeValor(char separador, bool nome_json, Lista lista) {
  if (nome_json) return ",;}]\r\n\t";
  if (separador == ':') {
    switch (lista) {
      case Lista::kConexao: return ",;}]\r\n";
      case Lista::kTabulada: return ",\t}]\r\n";
      case Lista::kConsulta: return ",&}]\r\n";
      default: return ",}]\r\n";
    }
  }
  switch (lista) {
    case Lista::kLinha:
    case Lista::kLinhaEscapada: return "\r\n";
    case Lista::kConexao: return ";\r\n";
    case Lista::kConsulta: return "&\r\n\t";
    case Lista::kTabulada: return "\t\r\n";
    case Lista::kIncerta: break;
  }
  return ";&\r\n\t";  // a query or a list: either separator ends it
}

// Whether a \" at `pos` - 1 closes an escaped JSON string rather than being a
// quote of the value: JSON goes on after it (",", "}", "]" or the end).
bool FechaStringEscapada(std::string_view texto, size_t pos) {
  while (pos < texto.size() && Branco(texto[pos])) ++pos;
  return pos == texto.size() || texto[pos] == ',' || texto[pos] == '}' || texto[pos] == ']';
}

// Where a bare value that starts at `pos` ends: at one of `fins` or at the
// quote that closes the JSON string it may stand in; in a list of escaped
// lines, also at an escaped line break. A quote after an odd run of
// backslashes is escaped: part of the value (a password with a quote), unless
// it closes an escaped JSON string. An escape that ends the value stays whole.
size_t FimDeValorSimples(std::string_view texto, size_t pos, std::string_view fins, bool linhas_escapadas) {
  size_t barras = 0;  // backslashes right before texto[pos]
  for (; pos < texto.size(); ++pos) {
    const char c = texto[pos];
    if (c == '\\') {
      ++barras;
      continue;
    }
    const bool escapado = barras % 2 == 1;
    barras = 0;
    if (c == '"') {
      if (!escapado) return pos;
      if (FechaStringEscapada(texto, pos + 1)) return pos - 1;
    } else if (escapado && linhas_escapadas && (c == 'r' || c == 'n')) {
      return pos - 1;
    } else if (fins.find(c) != kNenhuma) {
      return pos;
    }
  }
  return texto.size();
}

// Backslashes right before `pos`, not counting any before `desde`.
size_t BarrasAntes(std::string_view texto, size_t pos, size_t desde) {
  size_t n = 0;
  while (pos > desde && texto[pos - 1] == '\\') --pos, ++n;
  return n;
}

// The end of the bare value [q, fim) once the marker rules are heard: the first
// rule (in rule order) whose part overlaps the value decides, as the first to
// remove it would. When its part runs further, the value runs to the part's end
// (not splitting an escape there), so no tail of the part is left behind. The
// part may stand there as its first occurrence or as a copy that starts with
// the value; a longer copy is looked up only when the value and the next
// character begin the part, which keeps the whole scan linear.
size_t EstenderAteParte(std::string_view texto, Partes& partes, size_t q, size_t fim) {
  if (fim == q || fim >= texto.size()) return fim;
  const std::string_view valor = texto.substr(q, fim - q);
  for (Parte& parte : partes) {
    const std::string_view p = parte.texto;
    if (p.empty()) continue;
    size_t inicio = kNenhuma;
    if (parte.pos < fim && parte.pos + p.size() > q) {
      inicio = parte.pos;
    } else if (p.size() <= valor.size() ? valor.starts_with(p)
                                        : p[valor.size()] == texto[fim] && p.starts_with(valor) &&
                                              parte.OcorreEm(texto, q)) {
      inicio = q;
    }
    if (inicio == kNenhuma) continue;
    size_t fim_parte = inicio + p.size();
    if (fim_parte > fim && fim_parte < texto.size() && BarrasAntes(texto, fim_parte, fim) % 2 == 1) --fim_parte;
    return std::max(fim, fim_parte);
  }
  return fim;
}

// Length of "senha" or "password" (any case) at `pos`; 0 when neither.
size_t PalavraDeSenha(std::string_view texto, size_t pos) {
  const char c = ascii::Lower(texto[pos]);
  if (c == 's' && ascii::IStartsWith(texto.substr(pos), "senha")) return 5;
  if (c == 'p' && ascii::IStartsWith(texto.substr(pos), "password")) return 8;
  return 0;
}

// One pass over the text: every name that holds "senha" or "password",
// followed (after an optional closing quote and blanks) by ":" or "=", loses
// its value. Each character is looked at a bounded number of times, and kept
// text is copied in runs.
std::string MascararValoresDeSenha(std::string_view texto, Partes& partes) {
  std::string resultado;
  size_t copiar_de = 0;  // texto[copiar_de, i) is kept text not yet copied
  size_t i = 0;
  while ((i = texto.find_first_of("sSpP", i)) != std::string_view::npos) {
    const size_t palavra = PalavraDeSenha(texto, i);
    if (palavra == 0) {
      ++i;
      continue;
    }
    // The rest of the name ("SenhaAtual", "password_hash"): a keyword inside it
    // would end at the same place, so the scan resumes after it.
    size_t fim_nome = i + palavra;
    while (fim_nome < texto.size() && Identificador(texto[fim_nome])) ++fim_nome;
    size_t q = fim_nome;
    bool nome_json = false;
    if (q < texto.size() && texto[q] == '"') {
      nome_json = true;
      q += 1;
    } else if (q + 1 < texto.size() && texto[q] == '\\' && texto[q + 1] == '"') {
      nome_json = true;
      q += 2;
    } else if (q < texto.size() && texto[q] == '\'') {
      q += 1;
    }
    while (q < texto.size() && Branco(texto[q])) ++q;
    if (q >= texto.size() || (texto[q] != ':' && texto[q] != '=')) {
      i = fim_nome;
      continue;
    }
    const char separador = texto[q++];
    while (q < texto.size() && Branco(texto[q])) ++q;
    if (q >= texto.size() || texto[q] == '{' || texto[q] == '[') {
      i = q;  // no value, or a container: its own members are scanned next
      continue;
    }
    // The name, its quote, the separator and the blanks stay; the value goes.
    std::string_view troca;
    size_t fim_valor;
    if (texto[q] == '"') {
      troca = "\"\"";
      fim_valor = FimDeString(texto, q + 1);
    } else if (q + 1 < texto.size() && texto[q] == '\\' && texto[q + 1] == '"') {
      troca = "\\\"\\\"";
      fim_valor = FimDeStringEscapada(texto, q + 2);
    } else {
      const Lista lista = nome_json ? Lista::kIncerta : ListaAntes(texto, InicioDoNome(texto, i));
      fim_valor = FimDeValorSimples(texto, q, FinsDeValor(separador, nome_json, lista), lista == Lista::kLinhaEscapada);
      fim_valor = EstenderAteParte(texto, partes, q, fim_valor);
      if (fim_valor > q && nome_json) troca = "\"\"";  // keeps a JSON text valid
    }
    if (resultado.capacity() < texto.size()) resultado.reserve(texto.size());
    resultado.append(texto, copiar_de, q - copiar_de).append(troca);
    copiar_de = i = fim_valor;
  }
  resultado.append(texto, copiar_de);
  return resultado;
}

bool BrancoDeRegex(char c) { return ascii::kBlanks.find(c) != std::string_view::npos; }

// Whether `c` ends a URL's authority: the path, query or fragment starts, or
// the text around the URL goes on (a blank, a JSON string's quote or escape).
// ";" and "," do not: a password may hold them raw.
bool FimDeAutoridade(char c) {
  switch (c) {
    case '/': case '?': case '#': case '"': case '\\': case '<': case '>':
      return true;
    default:
      return BrancoDeRegex(c);
  }
}

// Removes the passwords of the URLs of `texto` in place (see
// LimparSenhasDeUrl). Authorities never overlap, so each character is read at
// most twice.
void RemoverSenhasDeUrl(std::string& texto) {
  CorteNoLugar corte(texto);
  size_t i = 0;
  while ((i = texto.find("://", i)) != kNenhuma) {
    const size_t inicio = i + 3;
    size_t fim = inicio;
    while (fim < texto.size() && !FimDeAutoridade(texto[fim])) ++fim;
    const std::string_view autoridade = std::string_view(texto).substr(inicio, fim - inicio);
    const size_t arroba = autoridade.rfind('@');
    const size_t dois_pontos = arroba == kNenhuma ? kNenhuma : autoridade.substr(0, arroba).find(':');
    if (dois_pontos != kNenhuma && dois_pontos + 1 < arroba) corte.Cortar(inicio + dois_pontos + 1, inicio + arroba);
    // The next URL may start right at the end of this authority: in
    // "http://a;http://b" the first one's authority ends in "http:".
    i = fim - 1;
  }
  corte.Terminar();
}

// Values of the token parameters of `texto` (see LimparToken), longest first.
std::vector<std::string_view> ValoresDeToken(std::string_view texto) {
  struct Nome {
    std::string_view texto;
    bool ate_e_comercial;  // the value also ends at "&"
  };
  static constexpr Nome kNomes[] = {
      {"token=", false},
      {"access_token=", false},  // OAuth bearer tokens in URLs
      {"_tokenapi=", true},      // the job server's API token
      {"tokenapi=", true},
  };
  std::vector<std::string_view> valores;
  for (size_t i = 0; i < texto.size(); ++i) {
    const bool limite = i == 0 || texto[i - 1] == '&' || texto[i - 1] == '?' || BrancoDeRegex(texto[i - 1]);
    if (!limite) continue;
    const Nome* nome = nullptr;
    for (const Nome& n : kNomes) {
      if (ascii::IStartsWith(texto.substr(i), n.texto)) {
        nome = &n;
        break;
      }
    }
    if (nome == nullptr) continue;
    const size_t inicio = i + nome->texto.size();
    size_t fim = inicio;
    while (fim < texto.size() && !BrancoDeRegex(texto[fim]) && !(nome->ate_e_comercial && texto[fim] == '&')) ++fim;
    const std::string_view valor = texto.substr(inicio, fim - inicio);
    if (!valor.empty() && valor != kTokenOculto) valores.push_back(valor);
    i = fim - 1;
  }
  std::sort(valores.begin(), valores.end(),
            [](std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  valores.erase(std::unique(valores.begin(), valores.end()), valores.end());
  return valores;
}

}  // namespace

std::string LimparSenhasPrimeiros(std::string_view texto, size_t n) {
  std::string mascarado = LimparSenhas(texto);
  mascarado.resize(platform::utf8::FirstCharacters(mascarado, n).size());
  return mascarado;
}

std::string LimparSenhas(std::string_view texto) {
  if (ascii::IFind(texto, "plainpassword:") != std::string_view::npos) return {};
  Partes partes = PartesDasRegras(texto);
  std::string resultado = MascararValoresDeSenha(texto, partes);
  for (const Parte& parte : partes) {
    RemoverTodas(resultado, parte.texto);
  }
  RemoverSenhasDeUrl(resultado);
  return resultado;
}

std::string LimparSenhasDeUrl(std::string_view texto) {
  std::string resultado(texto);
  RemoverSenhasDeUrl(resultado);
  return resultado;
}

std::string LimparToken(std::string_view texto) { return LimparToken(texto, kLimiteLimparToken); }

std::string LimparToken(std::string_view texto, size_t limite) {
  const std::string_view cortado = platform::utf8::FirstCharacters(texto, limite);
  try {
    const std::vector<std::string_view> valores = ValoresDeToken(cortado);
    if (valores.empty()) return std::string(cortado);
    // One left-to-right pass, so the inserted text is never searched again.
    std::string resultado;
    resultado.reserve(cortado.size() + kTokenOculto.size());
    size_t i = 0;
    while (i < cortado.size()) {
      auto valor = std::find_if(valores.begin(), valores.end(),
                                [&](std::string_view v) { return cortado.substr(i).starts_with(v); });
      if (valor != valores.end()) {
        resultado.append(kTokenOculto);
        i += valor->size();
      } else {
        resultado.push_back(cortado[i++]);
      }
    }
    return resultado;
  } catch (const std::exception& e) {
    platform::log::Write(platform::log::kError, "", std::string("Erro LimparToken:") + e.what());
    return std::string(cortado);
  }
}

std::string LimparUrl(std::string_view texto) { return LimparToken(LimparSenhas(texto)); }

std::string LimparUrlInteira(std::string_view texto) { return LimparToken(LimparSenhas(texto), SIZE_MAX); }

}  // namespace broker::core
