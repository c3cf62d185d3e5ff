// Session cookie encode and decode for an empty record, a 1 KiB record and the
// largest record a cookie carries (2,044 serialised bytes).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "broker/core/session_cookie.h"

namespace {

using broker::core::CodificarCookie;
using broker::core::DecodificarCookie;
using broker::core::SalvarRegistro;
using broker::core::TCookieDataModulo;

// A record whose serialised size is `bytes` (0 for the empty cookie).
TCookieDataModulo RegistroDe(size_t bytes) {
  TCookieDataModulo r;
  if (bytes == 0) return r;
  size_t base = SalvarRegistro(r).size();
  // The grown text takes a two-byte length from 128 bytes on.
  r.ConectionText = std::string(bytes - base - 1, 'c');
  if (SalvarRegistro(r).size() != bytes) throw std::logic_error("record size");
  return r;
}

void BM_CookieEncode(benchmark::State& state) {
  platform::rest::MvcSession sessao;
  auto bytes = static_cast<size_t>(state.range(0));
  TCookieDataModulo r = RegistroDe(bytes);
  for (auto _ : state) {
    std::string valor = bytes == 0 ? CodificarCookie(sessao, nullptr, 480, platform::os::Clock::Real()) : CodificarCookie(sessao, nullptr, r, 480, platform::os::Clock::Real());
    benchmark::DoNotOptimize(valor);
  }
}

void BM_CookieDecode(benchmark::State& state) {
  platform::rest::MvcSession sessao;
  auto bytes = static_cast<size_t>(state.range(0));
  TCookieDataModulo r = RegistroDe(bytes);
  std::string valor = bytes == 0 ? CodificarCookie(sessao, nullptr, 480, platform::os::Clock::Real()) : CodificarCookie(sessao, nullptr, r, 480, platform::os::Clock::Real());
  for (auto _ : state) {
    TCookieDataModulo lido;
    int64_t idade = DecodificarCookie(sessao, valor, lido, platform::os::Clock::Real());
    if (idade < 0) state.SkipWithError("cookie refused");
    benchmark::DoNotOptimize(lido);
  }
}

BENCHMARK(BM_CookieEncode)->Arg(0)->Arg(1024)->Arg(2044);
BENCHMARK(BM_CookieDecode)->Arg(0)->Arg(1024)->Arg(2044);

}  // namespace

BENCHMARK_MAIN();
