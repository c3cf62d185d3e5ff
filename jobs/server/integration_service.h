// The job server's layout-based import and export (`TVemoDMIntegracao`, root
// "integracao"): `Importar` and `Exportar` stage the layouts (and the import's
// data) of the JSON body as files of the program's temp folder, call the
// executor's IServicoIntegracao with their paths, and remove the files once the
// executor has answered.
//
//   AdicionarServicoIntegracao(container.Servidor("integracao"), deps, product::PegarDirTemp());
//
// Body members (names ignoring case; absent reads as null):
//   dados                    the import's data text (Importar: null answers 400)
//   leiautes                 [{"nome": ..., "arquivo": ...}], staged in order
//   datamodule               used instead of layouts when `leiautes` is null
//   filtro                   the filter text (empty when null)
//   podealterardados, executarvalidacaofinal   "true" in any case is true
// Texts are Base64 until a layout's content holds "object"; from then on the
// request's later layouts and its data are written as they stand.
// An executor failure drops the executor (it may be left half-way through an
// import); answers of the service itself (400) give it back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/server/forwarding.h"
#include "platform/os/clock.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"

namespace jobs::server {

class TZoltDMBase;

// How a staged text is written.
enum class TFormatoDados { tfdBase64 = 0, tfdJson = 1 };

inline constexpr std::string_view kDadosNulos = "Dados não pode ser nulo.";
inline constexpr std::string_view kSemLeiauteNemDataModule = "Ao menos um leiaute ou um datamodule deve ser informado.";

// The staging state of one request (`FFormato`, `FLeiautes`, `FDataModule`)
// and its files, which are removed when it ends. One thread at a time; each
// request has its own.
class StagingArea {
 public:
  // `pasta`: the folder of the staged files, with a trailing '/'. `clock`
  // stamps the names; both must outlive this object.
  StagingArea(std::string pasta, platform::os::Clock& clock) : pasta_(std::move(pasta)), clock_(clock) {}
  ~StagingArea();  // removes every file it wrote
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  // Stages the layouts of `corpo`: Base64 again, nothing staged; then the
  // layouts of "leiautes" in order, or "datamodule" when "leiautes" is null.
  // Throws rest::HttpError 400 kSemLeiauteNemDataModule when both are null,
  // and std::runtime_error when "leiautes" is not an array of objects.
  void PrepararLeiautes(const platform::json::Value& corpo);

  // Writes `texto` under `nome` in the current format and answers its full
  // path: pasta + "{" + thread number + time "ddmmyyyyhhnnsss" + "}" + a new
  // braced GUID + " " + `nome` escaped (broker/core/safe_file_name.h), so no
  // name leaves the folder. Base64 is decoded, with "=" and then "==" appended
  // when a decoding gives nothing; the text passes through the ANSI code page
  // and is written as lines ending in CR LF (the last one too).
  std::string Preparar(std::string_view texto, std::string_view nome);

  TFormatoDados Formato() const { return formato_; }
  // The staged layout paths joined by CR LF.
  const std::string& Leiautes() const { return leiautes_; }
  const std::string& DataModule() const { return data_module_; }
  const std::vector<std::string>& Arquivos() const { return arquivos_; }

 private:
  const std::string pasta_;
  platform::os::Clock& clock_;
  TFormatoDados formato_ = TFormatoDados::tfdBase64;
  std::string leiautes_;
  std::string data_module_;
  std::vector<std::string> arquivos_;
};

// What the integration routes need: the executors and the active requests
// (`deps`), and the folder of the staged files (with a trailing '/').
struct IntegracaoDeps {
  std::shared_ptr<const ForwardingDeps> deps;
  std::string pasta_temp;
};

// Adds `Importar` and `Exportar` to `servidor`. Before the listener serves.
void AdicionarServicoIntegracao(TZoltDMBase& servidor, IntegracaoDeps deps);

}  // namespace jobs::server
