// Masking of passwords and tokens.
//
// LimparSenhas keeps the marker rules the journals have always applied and adds
// one linear scan for password members and parameters that those rules miss
// (any letter case, the last JSON member, values that hold the end marker).
// The marker rules take their parts from the given text but remove them from
// the scanned result, so a marker rule can never cut a value in two and leave
// its tail behind. Removal uses a KMP search in place: a part may be as long
// as the text, and a naive search would make a long part quadratic.
#include "broker/core/masking.h"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "platform/packages/util.h"
#include "platform/rest/logging.h"

namespace broker::core {
namespace {

char Minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `palavra` (lower case) at `pos` of `texto`, ignoring ASCII case.
bool PalavraEm(std::string_view texto, size_t pos, std::string_view palavra) {
  if (texto.size() - pos < palavra.size()) return false;
  for (size_t i = 0; i < palavra.size(); ++i) {
    if (Minuscula(texto[pos + i]) != palavra[i]) return false;
  }
  return true;
}

// Whether `texto` holds `palavra` (lower case, short) ignoring ASCII case.
bool ContemSemCaixa(std::string_view texto, std::string_view palavra) {
  if (texto.size() < palavra.size()) return false;
  for (size_t pos = 0; pos + palavra.size() <= texto.size(); ++pos) {
    if (PalavraEm(texto, pos, palavra)) return true;
  }
  return false;
}

// Removes every occurrence of `parte` from `texto`, left to right without
// overlaps (as a replace-all does), in place and in O(|texto| + |parte|). The
// search never reads a character twice, so the kept text can be moved down
// behind it.
void RemoverTodas(std::string& texto, std::string_view parte) {
  const size_t m = parte.size();
  if (m == 0 || texto.size() < m) return;
  std::vector<size_t> falha(m, 0);  // KMP failure function
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && parte[i] != parte[k]) k = falha[k - 1];
    if (parte[i] == parte[k]) ++k;
    falha[i] = k;
  }
  size_t escrito = 0;  // texto[0, escrito) is the result so far
  size_t lido = 0;     // texto[lido, i) is kept text not yet moved down
  for (size_t i = 0, k = 0; i < texto.size(); ++i) {
    while (k > 0 && texto[i] != parte[k]) k = falha[k - 1];
    if (texto[i] == parte[k]) ++k;
    if (k == m) {
      const size_t inicio = i + 1 - m;
      if (escrito != lido) std::copy(texto.begin() + lido, texto.begin() + inicio, texto.begin() + escrito);
      escrito += inicio - lido;
      lido = i + 1;
      k = 0;  // no overlapping matches
    }
  }
  if (lido == 0) return;  // nothing found
  std::copy(texto.begin() + lido, texto.end(), texto.begin() + escrito);
  texto.resize(escrito + (texto.size() - lido));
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

// Where a bare value ends: JSON-like items ("name": value) end at a member or
// item separator, parameters (name=value) at a parameter or line separator.
size_t FimDeValorSimples(std::string_view texto, size_t pos, char separador) {
  const std::string_view fins = separador == ':' ? std::string_view(",;\"}]\r\n\t") : std::string_view(";&\"\r\n\t");
  const size_t fim = texto.find_first_of(fins, pos);
  return fim == std::string_view::npos ? texto.size() : fim;
}

// Length of "senha" or "password" (any case) at `pos`; 0 when neither.
size_t PalavraDeSenha(std::string_view texto, size_t pos) {
  const char c = Minuscula(texto[pos]);
  if (c == 's' && PalavraEm(texto, pos, "senha")) return 5;
  if (c == 'p' && PalavraEm(texto, pos, "password")) return 8;
  return 0;
}

// One pass over the text: every name that holds "senha" or "password",
// followed (after an optional closing quote and blanks) by ":" or "=", loses
// its value. Each character is looked at a bounded number of times, and kept
// text is copied in runs.
std::string MascararValoresDeSenha(std::string_view texto) {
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
      fim_valor = FimDeValorSimples(texto, q, separador);
      if (fim_valor > q && nome_json) troca = "\"\"";  // keeps a JSON text valid
    }
    if (resultado.capacity() < texto.size()) resultado.reserve(texto.size());
    resultado.append(texto, copiar_de, q - copiar_de).append(troca);
    copiar_de = i = fim_valor;
  }
  resultado.append(texto, copiar_de);
  return resultado;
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

bool BrancoDeRegex(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Values of the token parameters of `texto` (see LimparToken), longest first.
std::vector<std::string_view> ValoresDeToken(std::string_view texto) {
  constexpr std::string_view kToken = "token=";
  std::vector<std::string_view> valores;
  for (size_t i = 0; i + kToken.size() <= texto.size(); ++i) {
    const bool limite = i == 0 || texto[i - 1] == '&' || texto[i - 1] == '?' || BrancoDeRegex(texto[i - 1]);
    if (!limite || !PalavraEm(texto, i, kToken)) continue;
    const size_t inicio = i + kToken.size();
    size_t fim = inicio;
    while (fim < texto.size() && !BrancoDeRegex(texto[fim])) ++fim;
    const std::string_view valor = texto.substr(inicio, fim - inicio);
    if (!valor.empty() && valor != kTokenOculto) valores.push_back(valor);
    i = fim;
  }
  std::sort(valores.begin(), valores.end(),
            [](std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  valores.erase(std::unique(valores.begin(), valores.end()), valores.end());
  return valores;
}

}  // namespace

std::string_view PrimeirosCaracteres(std::string_view texto, size_t n) {
  size_t caracteres = 0;
  for (size_t i = 0; i < texto.size(); ++i) {
    const auto byte = static_cast<unsigned char>(texto[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation of the current character
    if (caracteres == n) return texto.substr(0, i);
    ++caracteres;
  }
  return texto;
}

std::string LimparSenhas(std::string_view texto) {
  if (ContemSemCaixa(texto, "plainpassword:")) return {};
  std::array<std::string, kRegrasDeSenha.size()> partes;
  for (size_t r = 0; r < kRegrasDeSenha.size(); ++r) {
    partes[r] = platform::packages::PegarEntre(texto, kRegrasDeSenha[r].inicio, kRegrasDeSenha[r].fim);
  }
  std::string resultado = MascararValoresDeSenha(texto);
  for (const std::string& parte : partes) {
    RemoverTodas(resultado, parte);
  }
  return resultado;
}

std::string LimparToken(std::string_view texto) {
  const std::string_view cortado = PrimeirosCaracteres(texto, kLimiteLimparToken);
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

}  // namespace broker::core
