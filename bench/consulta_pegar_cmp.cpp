// One query page through a running VemoExe against the same page and count
// statements run here through the connection module: the service's cost over
// the bare statements. Used by bench/consulta_pegar.sh.
//
//   consulta_pegar_cmp <port> <connection INI> <database name> [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/db/connection.h"
#include "platform/rest/rest_client.h"

namespace db = platform::db;
namespace rest = platform::rest;
using Clock = std::chrono::steady_clock;

namespace {

// Page 1000 of ten rows of the branch registry, every branch (an empty filter).
constexpr int kInicio = 9990;
constexpr int kQuantidade = 10;
constexpr const char* kAlvo =
    "/root/VemoDMConsultaPegar?_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=9990&_AiDisplayLength=10";
constexpr const char* kCorpo = R"({"Filter":{},"verifyAdditionalFilters":"nao"})";

// What the registry module runs for that page (see its declaration in the
// packages' demo objects).
constexpr const char* kPagina =
    "SELECT T_T.CODIGOEMPRESA, T_T.CODIGOESTAB, T_T.NOMEESTAB, T_T.APELIDOESTAB, T_T.INSCRFEDERAL, "
    "T_T.DATAINATIVACAO FROM ESTAB T_T INNER JOIN EMPRESA TZ ON TZ.CODIGOEMPRESA = T_T.CODIGOEMPRESA "
    "ORDER BY T_T.CODIGOEMPRESA, T_T.CODIGOESTAB LIMIT 10 OFFSET 9990";
constexpr const char* kContagem =
    "SELECT COUNT(*) FROM ESTAB T_T INNER JOIN EMPRESA TZ ON TZ.CODIGOEMPRESA = T_T.CODIGOEMPRESA";

template <typename F>
double MedianaUs(int vezes, F&& f) {
  std::vector<double> t;
  t.reserve(static_cast<size_t>(vezes));
  for (int i = 0; i < vezes; ++i) {
    const auto inicio = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - inicio).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <connection INI> <database name> [calls]\n", argv[0]);
    return 2;
  }
  const int vezes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 200;
  try {
    rest::RestClientOptions opcoes;
    opcoes.port = static_cast<uint16_t>(std::atoi(argv[1]));
    rest::RestClient cliente(opcoes);
    // The load opens the product packages and builds the action catalogue.
    if (rest::RawResponse r = cliente.Call("GET", "/root/Carregar?_ANomeClient=bench&_AIdProgresso=1");
        r.status != 200) {
      std::fprintf(stderr, "Carregar answered %d: %.300s\n", r.status, r.body.c_str());
      return 1;
    }
    auto servico = [&] {
      rest::RawResponse r = cliente.Call("POST", kAlvo, {}, kCorpo);
      if (r.status != 200 || r.body.find("\"Erro\"") != std::string::npos ||
          r.body.find("\"iTotalDisplayRecords\":10") == std::string::npos) {
        std::fprintf(stderr, "unexpected answer %d: %.300s\n", r.status, r.body.c_str());
        std::exit(1);
      }
    };

    auto con = db::TnSQLConnection::Abrir(db::LerParametrosConexao(argv[3], argv[2]));
    auto nus = [&] {
      auto pagina = con->Abrir(kPagina);
      auto total = con->Abrir(kContagem);
      if (pagina->RecordCount() != kQuantidade || total->Fields(0).AsInteger() < kInicio + kQuantidade) {
        std::fprintf(stderr, "unexpected page of %d rows\n", pagina->RecordCount());
        std::exit(1);
      }
    };

    for (int i = 0; i < 10; ++i) {  // warm both caches
      servico();
      nus();
    }
    // Alternating rounds, so that neither side gets a quieter machine.
    std::vector<double> s, n;
    for (int r = 0; r < 3; ++r) {
      s.push_back(MedianaUs(vezes / 3 + 1, servico));
      n.push_back(MedianaUs(vezes / 3 + 1, nus));
    }
    std::sort(s.begin(), s.end());
    std::sort(n.begin(), n.end());
    std::printf("ConsultaPegar page 1000 (10 rows): service median %.0f us, bare statements median %.0f us, %.2fx\n",
                s[1], n[1], s[1] / n[1]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consulta_pegar_cmp: %s\n", e.what());
    return 1;
  }
}
