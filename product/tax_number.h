// The packages' federal tax numbers: the three kinds the tables store, their
// formatting, the check-digit test and the reduction to letters and digits.
//
//   kind 0  person (11 characters)   ###.###.###-##
//   kind 1  firm (14 characters)     ##.###.###/####-##
//   kind 2  work site (12 digits)    ##.###.#####/##
//
// ESTAB.INSCRFEDERAL and, as a rule, PESSOA.INSCRFEDERAL hold the formatted
// text. A firm's number may hold letters in its first twelve places (the
// alphanumeric form); its check digits stay digits. Plain functions: safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace product {

// The number without its formatting: ASCII letters and digits only
// ("52.601.815/0001-20" gives "52601815000120").
std::string LimparStrToInscricaoFederal(std::string_view texto);

// The number in the form kind `tipo` (0, 1 or 2) stores it: its letters and
// digits, padded on the left with zeros to the kind's length (a number kept as
// an integer lost its leading zeros), set in the kind's mask. A number with
// more letters and digits than the kind holds, or an unknown kind, is answered
// trimmed and otherwise unchanged: it matches no stored number of that kind.
std::string FormatarInscrFederal(int tipo, std::string_view numero);

// The check of a tax number as a person's (11) or a firm's (14) number,
// formatted or not. One thread at a time.
class TnInscricaoFederal {
 public:
  // Whether `numero` is a valid person's or firm's number: the right count of
  // letters and digits, not one digit repeated, and both check digits right.
  // When valid, Numero() then holds it formatted by its kind; otherwise
  // Numero() keeps its previous text.
  bool Verificar(std::string_view numero);
  const std::string& Numero() const { return numero_; }

 private:
  std::string numero_;
};

}  // namespace product
