// The job configuration the job service's AtualizarConfiguracoes takes
// (TnConfiguracoesAtualizarRec::LoadFromJSON) and the check of its thread
// count before processing starts. A record read from any object must be read
// again, unchanged, from the object its own values make.
//
// Input: the request body.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz/target_support.h"
#include "jobs/model/job_package.h"
#include "jobs/scheduler/orchestrator.h"
#include "platform/rest/json.h"

namespace {

namespace json = platform::json;
using jobs::model::TnConfiguracoesAtualizarRec;

constexpr int64_t kPorta = 8123;

bool Iguais(const TnConfiguracoesAtualizarRec& a, const TnConfiguracoesAtualizarRec& b) {
  return a.habilitado == b.habilitado && a.host_executor == b.host_executor && a.porta_http == b.porta_http &&
         a.quantidade_threads == b.quantidade_threads && a.pasta_monitorada == b.pasta_monitorada &&
         a.token_api == b.token_api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view corpo(reinterpret_cast<const char*>(data), size);
  TnConfiguracoesAtualizarRec rec;
  try {
    rec = TnConfiguracoesAtualizarRec::LoadFromJSON(corpo, kPorta);
  } catch (const std::invalid_argument&) {
    if (json::ParseOrNull(corpo).is_object()) fuzz::Fail("an object refused", corpo);
    return 0;
  }
  if (const auto erro = jobs::scheduler::ErroQuantidadeThreads(rec)) {
    if (!rec.habilitado || (rec.quantidade_threads >= 1 && rec.quantidade_threads <= 256)) fuzz::Fail("thread count", *erro);
  }

  const json::Object proprio{{"habilitado", rec.habilitado},
                             {"hostexecutor", rec.host_executor},
                             {"portahttp", rec.porta_http},
                             {"quantidadethreads", rec.quantidade_threads},
                             {"pastamonitorada", rec.pasta_monitorada},
                             {"tokenapi", rec.token_api}};
  const std::string texto = json::Serialize(proprio);
  if (!Iguais(TnConfiguracoesAtualizarRec::LoadFromJSON(texto, kPorta + 1), rec)) fuzz::Fail("record changed", texto);
  return 0;
}
