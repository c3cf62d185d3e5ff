/*
 * Reduces tax numbers to letters and digits, checks them and sets them in a mask. Verificar cleans
 * the text first, lets the length choose the person's or the firm's test, and only after that test
 * passes formats the clean text and stores it. The kind given to the formatter is an index into
 * the mask table, so the order of the masks matters.
 */
#include "product/tax_number.h"

#include <algorithm>
#include <array>

#include "platform/os/ascii.h"

namespace product {

namespace {

// The mask of each kind: '#' takes the next letter or digit.
constexpr std::array<std::string_view, 3> kMascaras = {"###.###.###-##", "##.###.###/####-##", "##.###.#####/##"};

constexpr size_t kPessoa = 11;
constexpr size_t kFirma = 14;

bool EhDigito(char c) { return c >= '0' && c <= '9'; }
bool EhLetraOuDigito(char c) { return EhDigito(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

size_t Posicoes(std::string_view mascara) { return static_cast<size_t>(std::count(mascara.begin(), mascara.end(), '#')); }

// The check digit over `texto` with `pesos` (modulus 11). A letter counts as
// its ASCII code less 48, a digit as itself.
char DigitoVerificador(std::string_view texto, std::initializer_list<int> pesos) {
  int soma = 0;
  size_t i = 0;
  // The weights decide how many characters are read, so `texto` must be at least as long as the
  // list.
  for (int peso : pesos) soma += (texto[i++] - '0') * peso;
  const int resto = soma % 11;
  // Remainders 0 and 1 would give 11 and 10, which are not one digit, so they become 0. A sum of
  // 247 leaves 5 and gives '6'.
  return static_cast<char>('0' + (resto < 2 ? 0 : 11 - resto));
}

// Needed because repeated digits can pass the check: eleven 1s give sums 54 and 65, both leaving
// 10, so both check digits come out as 1.
bool UmSoDigito(std::string_view texto) {
  return std::all_of(texto.begin(), texto.end(), [&](char c) { return c == texto.front(); });
}

bool PessoaValida(std::string_view n) {
  if (!std::all_of(n.begin(), n.end(), EhDigito) || UmSoDigito(n)) return false;
  return n[9] == DigitoVerificador(n, {10, 9, 8, 7, 6, 5, 4, 3, 2}) &&
         n[10] == DigitoVerificador(n, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2});
}

bool FirmaValida(std::string_view n) {
  const std::string_view base = n.substr(0, 12);
  // Lower-case letters fail here, since the cleaning keeps their case.
  const bool base_ok = std::all_of(base.begin(), base.end(), [](char c) { return EhDigito(c) || (c >= 'A' && c <= 'Z'); });
  if (!base_ok || !EhDigito(n[12]) || !EhDigito(n[13]) || UmSoDigito(n)) return false;
  return n[12] == DigitoVerificador(n, {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}) &&
         n[13] == DigitoVerificador(n, {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2});
}

}  // namespace

std::string LimparStrToInscricaoFederal(std::string_view texto) {
  std::string limpo;
  for (char c : texto) {
    if (EhLetraOuDigito(c)) limpo += c;
  }
  return limpo;
}

std::string FormatarInscrFederal(int tipo, std::string_view numero) {
  const std::string_view aparado = platform::ascii::Trim(numero);
  if (tipo < 0 || tipo >= static_cast<int>(kMascaras.size())) return std::string(aparado);
  const std::string_view mascara = kMascaras[static_cast<size_t>(tipo)];
  std::string limpo = LimparStrToInscricaoFederal(aparado);
  const size_t posicoes = Posicoes(mascara);
  if (limpo.size() > posicoes) return std::string(aparado);
  // Thirteen characters in a fourteen-place mask get one zero in front; after this each '#' has
  // its character.
  limpo.insert(0, posicoes - limpo.size(), '0');
  std::string formatado;
  size_t i = 0;
  for (char m : mascara) formatado += m == '#' ? limpo[i++] : m;
  return formatado;
}

bool TnInscricaoFederal::Verificar(std::string_view numero) {
  const std::string limpo = LimparStrToInscricaoFederal(numero);
  if (limpo.size() == kPessoa && PessoaValida(limpo)) {
    numero_ = FormatarInscrFederal(0, limpo);
    return true;
  }
  if (limpo.size() == kFirma && FirmaValida(limpo)) {
    numero_ = FormatarInscrFederal(1, limpo);
    return true;
  }
  return false;
}

}  // namespace product
