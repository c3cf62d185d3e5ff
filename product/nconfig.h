// The packages' configuration object `nConfig`, and the product version.
//
// Settings come from section [Orvane] of the settings INI (settings.h,
// "<program folder>Orvane.ini"), read on first use and again by Recarregar.
// A missing file or key gives the default; a value that is not of its kind
// gives the default too (booleans: 1/0, true/false in any case).
//
//   key                            default  meaning
//   IgnorarControleConexao         0        the service frame never switches the connection control
//   UtilizarShowForm               1        the interface services open actions through their forms
//   NaoForcarPadroes               0        Carregar does not apply the product's locale defaults
//   HabilitarNovoBalance           0        brokers use the second-generation pool
//   DesabilitarCompartilharModulo  0        each module of a connection gets its own clients
//   LogJobs                        0        the job log and the job traces are written
//   ReaproveitarExecutorJobs       1        scheduled job routines keep their executor for the next
//                                           routine (0: every routine ends its executor)
//   LogarServico                   0        a job server run as a service writes the packages' logs
//   DesligarThreadsZabriFenwo      0        the job server runs no automation routines
//   DesabilitarNovoTermo           0        a login does not take the credentials kept by
//                                           a terms-of-use session of the broker
//   LimiteUserObjects              8000     descriptors an executor may hold before it is replaced
//                                           (values below 1 read as the default)
//   ArquivoUsuarios                <program folder>usuarios.ini
//                                           the administrators' users file; a relative
//                                           path is taken from the program folder
//   LimiteSleepMs                  600000   the longest wait the sleep services grant (ms);
//                                           negative values read as the default
//   LimiteRegistrosConsulta        10000    the most rows one query answer holds (a page
//                                           asking for more is answered with an error);
//                                           values below 1 read as the default
//
// The cipher's installation secret sits in its own section (settings.h) and
// is read by the cipher alone.
//
// Cloud trace: on while "cloud.trace" exists in the program folder (node
// control writes and deletes it). Its section [ignore], key `requests`, lists
// requests not to trace, separated by ',' or ';'. The file is looked at on
// every call (one stat; the list is read again only when the file changed or
// was written in the last two seconds), so a switch takes effect for the next request.
//
// Versao.ini in the program folder, section [Versao]:
//   Versao     product version text        default "0.0.0.0"
//   Build      build text                  default "0"
//   DataBuild  build date, yyyy-mm-dd      default the program file's modification date
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mutex.h"

namespace product {

inline constexpr std::string_view kConfigSection = "Orvane";
inline constexpr std::string_view kCloudTraceFileName = "cloud.trace";
inline constexpr std::string_view kVersaoFileName = "Versao.ini";

inline constexpr int64_t kLimiteUserObjectsPadrao = 8000;
inline constexpr std::chrono::milliseconds kLimiteSleepPadrao{600'000};
inline constexpr int64_t kLimiteRegistrosConsultaPadrao = 10'000;

// Safe for concurrent use.
class TnConfig {
 public:
  // `program_folder`: where the settings INI and cloud.trace are looked for;
  // empty follows the program folder (os::ProgramFolder) at each use.
  explicit TnConfig(std::string program_folder = {});
  ~TnConfig();
  TnConfig(const TnConfig&) = delete;
  TnConfig& operator=(const TnConfig&) = delete;

  // Reads the settings INI again. Throws std::system_error naming the file
  // when it exists but cannot be read; the previous values then stay.
  void Recarregar();

  // Whether cloud.trace exists now.
  bool GetCloudTrace();
  // Whether `request` is to be traced: cloud trace is on and the request,
  // compared in lower case, contains none of the ignored entries.
  bool GetCloudTrace(std::string_view request);
  // The ignored entries, trimmed and in lower case; empty when trace is off.
  std::vector<std::string> GetCloudTraceIgnorar();

  bool GetIgnorarControleConexao();
  bool GetUtilizarShowForm();
  bool GetNaoForcarPadroes();
  bool GetHabilitarNovoBalance();
  bool GetDesabilitarCompartilharModulo();
  bool GetLogJobs();
  bool GetReaproveitarExecutorJobs();
  bool GetLogarServico();
  bool GetDesligarThreadsZabriFenwo();
  bool GetDesabilitarNovoTermo();
  int64_t GetLimiteUserObjects();
  std::string GetArquivoUsuarios();
  std::chrono::milliseconds GetLimiteSleep();
  int64_t GetLimiteRegistrosConsulta();

  // The folder this object reads, with a trailing '/'.
  std::string PastaPrograma() const;

 private:
  struct Values;
  struct TraceState;
  // Loads the settings when not loaded yet; returns them.
  const Values& ValuesLocked() REQUIRES(mu_);
  template <typename T>
  T Read(T Values::*member);
  Values Load() const;
  // One look at cloud.trace: whether it exists; its list into `ignorar` when given.
  bool ObserveTrace(std::vector<std::string>* ignorar);

  const std::string folder_;
  platform::Mutex mu_;
  std::unique_ptr<Values> values_ GUARDED_BY(mu_);
  platform::Mutex trace_mu_;
  std::unique_ptr<TraceState> trace_ GUARDED_BY(trace_mu_);
};

// The process-wide configuration object, following the program folder. Never destroyed.
TnConfig& nConfig();

// Version and build of the product, from Versao.ini in `folder` (the program
// folder when empty). Safe for concurrent use.
struct ProductBuild {
  std::string build;
  std::chrono::year_month_day data;
};
std::string PegarVersaoProduto(std::string_view folder = {});
ProductBuild PegarBuildProduto(std::string_view folder = {});

}  // namespace product
