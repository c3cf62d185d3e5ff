// The job programs' shorter session record, field for field, for the tests
// that carry it through the generic cookie codec and the login.
#pragma once

#include <cstdint>
#include <string>

namespace broker::core::testing {

struct RegistroJobs {
  std::string Conexao;
  std::string Usuario;
  std::string Senha;
  uint32_t CodigoUsuario = 0;
  std::string SelecaoTextoExibir;
  std::string IniciaisUsuario;
  int32_t Service = 0;
  bool ModoDebug = false;
  std::string Selecao;
  std::string ConectionText;

  template <class Self, class A>
  static void Campos(Self& r, A& a) {
    a(r.Conexao);
    a(r.Usuario);
    a(r.Senha);
    a(r.CodigoUsuario);
    a(r.SelecaoTextoExibir);
    a(r.IniciaisUsuario);
    a(r.Service);
    a(r.ModoDebug);
    a(r.Selecao);
    a(r.ConectionText);
  }
  bool operator==(const RegistroJobs&) const = default;
};

}  // namespace broker::core::testing
