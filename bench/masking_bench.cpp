// Masking cost per byte. LimparSenhas must stay linear: its time_per_byte (ns
// per byte) should read about the same at 1 KiB, 64 KiB and 1 MiB, for ordinary
// request bodies and for a text whose secret runs to its end (the longest part
// to remove).
#include <benchmark/benchmark.h>

#include <string>

#include "broker/core/masking.h"

namespace {

// A request body of `bytes` bytes with password members, connection lines, URLs
// with and without a password and ordinary members.
std::string Corpo(size_t bytes) {
  static const std::string kRegistro =
      R"({"usuario":"joao","Senha":"abc123","campo":"valor, valor","plainpassword":"p1"},)"
      "\r\nServer=db1;Password=s3cr3t\r\n"
      R"({"dsn":"postgres://app:pg5enh4@db1:5432/vemo","site":"https://exemplo.com.br/a@b"},)"
      R"({"lista":[1,2,3],"descricao":"sem segredo algum aqui","password":"x"},)";
  std::string texto;
  texto.reserve(bytes + kRegistro.size());
  while (texto.size() < bytes) texto += kRegistro;
  texto.resize(bytes);
  return texto;
}

// "Password" near the start and its end marker at the end: the marker rules cut
// a part as long as the text, which is then searched for in the whole result.
std::string SegredoAteOFim(size_t bytes) {
  std::string texto = "x=1 Password ";
  while (texto.size() < bytes) texto += "abcabcabd";
  texto.resize(bytes - 1);
  texto += ',';
  return texto;
}

void ReportPerByte(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // Seconds per byte, shown with an SI prefix ("7.4ns").
  state.counters["time_per_byte"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LimparSenhas(benchmark::State& state) {
  const std::string texto = Corpo(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(broker::core::LimparSenhas(texto));
  ReportPerByte(state, texto.size());
}
BENCHMARK(BM_LimparSenhas)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_LimparSenhasSegredoLongo(benchmark::State& state) {
  const std::string texto = SegredoAteOFim(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(broker::core::LimparSenhas(texto));
  ReportPerByte(state, texto.size());
}
BENCHMARK(BM_LimparSenhasSegredoLongo)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_LimparToken(benchmark::State& state) {
  std::string texto = "/home/Consulta?token=abcdef0123456789&empresa=1&filtro=";
  while (texto.size() < 1024) texto += "x&token=abcdef0123456789 ";
  texto.resize(1024);
  for (auto _ : state) benchmark::DoNotOptimize(broker::core::LimparToken(texto));
  ReportPerByte(state, texto.size());
}
BENCHMARK(BM_LimparToken);

}  // namespace

BENCHMARK_MAIN();
