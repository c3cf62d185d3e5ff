// The frame every business service runs in, the values the services pass to
// each other, and the message collector.
//
// Frame: the container lock is held for the whole call and the packages'
// connection control is switched off inside it (unless the configuration says
// to ignore it); on every way out the control goes back (on, or off while the
// module's keep-off flag is set) and the lock is released. One framed service
// at a time per process, whatever its form (method on an HTTP thread,
// interface on the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/os/mutex.h"

namespace platform::os {
class Clock;
}
namespace platform::db {
class TnDMConexao;
}
namespace product {
class ProductObject;
}

namespace worker {

// What the frame and the general services need of the service container.
// The container implements it; the defaults read the packages' process-wide
// objects, and tests override them. The lock and the clock have no default.
// Safe for concurrent use.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // The container lock: one re-entrant lock of all service work of the
  // process. Every Enter is paired with a Leave on the same thread.
  virtual void Enter() = 0;
  virtual void Leave() = 0;

  // The container's load: opens the product packages, builds the action
  // catalogue once per process, sets the rights list and the locale defaults.
  // Called outside the container lock; may run concurrently with itself.
  virtual void Carregar() = 0;

  // The services' local log: custom level 1 when `comp_name` is given,
  // custom level 2 otherwise.
  virtual void WriteLogLocal(std::string_view msg, std::string_view comp_name = {});

  // nConfig's IgnorarControleConexao.
  virtual bool IgnorarControleConexao();
  // The packages' connection module; nullptr when the program has none.
  virtual platform::db::TnDMConexao* Conexao();

  // Clock of the sleep services and the performance tests.
  virtual platform::os::Clock& clock() = 0;
  // Longest wait the sleep services grant (nConfig's LimiteSleepMs).
  virtual std::chrono::milliseconds LimiteSleep();
  // Requested when the container stops, so that a sleeping service lets go
  // of the lock; never requested by default.
  virtual std::stop_token StopToken() { return {}; }

  // The product version text (the packages' PegarVersaoProduto).
  virtual std::string VersaoProduto();
  // Runs one of the packages' performance tests (1: connection, 2: server),
  // handing each line it reports to `linha`. Throws when the test fails.
  virtual void TestePerformance(int teste, const std::function<void(std::string_view)>& linha);
};

using ServiceHostPtr = std::shared_ptr<ServiceHost>;

// ---- Frame -------------------------------------------------------------------

// Enters the container lock, then switches the connection control off unless
// IgnorarControleConexao is set or there is no connection module. When the
// switch fails the lock is left before the error goes on.
void DesligarControleConexao(ServiceHost& host);
// Switches the connection control back (on, or off while the module's keep-off
// flag is set) unless IgnorarControleConexao is set or there is no module,
// then leaves the lock, also when the switch fails (that failure is logged).
// Never throws.
void LigarControleConexao(ServiceHost& host) noexcept;

// The frame as a scope: DesligarControleConexao at construction,
// LigarControleConexao at destruction. One thread (the one that made it).
class FrameGuard {
 public:
  explicit FrameGuard(ServiceHost& host) : host_(host) { DesligarControleConexao(host_); }
  ~FrameGuard() { LigarControleConexao(host_); }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

 private:
  ServiceHost& host_;
};

// The container lock alone (the version services). One thread.
class ContainerLock {
 public:
  explicit ContainerLock(ServiceHost& host) : host_(host) { host_.Enter(); }
  ~ContainerLock() { host_.Leave(); }
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;

 private:
  ServiceHost& host_;
};

// ---- Process-wide values -----------------------------------------------------

// The values the services of both forms share. Safe for concurrent use.
class ServiceValues {
 public:
  using DataHora = std::chrono::system_clock::time_point;

  // Written by Carregar; empty, 0 and 0 (the epoch) before the first one.
  std::string NomeClient() const;
  int64_t IdProgresso() const;
  DataHora PrimeiroProcessamento() const;
  // Carregar's three writes at once: name, progress id, first-processing time cleared.
  void DefinirCarregar(std::string nome_client, int64_t id_progresso);
  void DefinirPrimeiroProcessamento(DataHora t);

  // The message collector text.
  std::string TextoColetor() const;
  void LimparColetor();
  void GuardarColetor(std::string texto);
  // Appends CR LF CR LF and `texto`, also to an empty collector.
  void AcrescentarColetor(std::string_view texto);

  // The performance text.
  std::string TextoPerformance() const;
  void LimparPerformance();
  // Appends CR LF and `linha`.
  void AcrescentarPerformance(std::string_view linha);

  // Back to the values before the first Carregar, texts empty.
  void Limpar();

 private:
  mutable platform::Mutex mu_;
  std::string nome_client_ GUARDED_BY(mu_);
  int64_t id_progresso_ GUARDED_BY(mu_) = 0;
  DataHora primeiro_processamento_ GUARDED_BY(mu_){};
  std::string coletor_ GUARDED_BY(mu_);
  std::string performance_ GUARDED_BY(mu_);
};

// The process's values. Never destroyed.
ServiceValues& Valores();

// ---- Message collector ---------------------------------------------------------

// The collector routines, installed as the packages' before-show-message event
// (FOnAntesMostrarMessage). Both set `mostrar` to false, so the object is not
// shown, and answer -1. A message form's text is kept (GuardarMensagem: the
// last one wins) or appended after CR LF CR LF (AcrescentarMensagem); any other
// object leaves the collector alone.
int GuardarMensagem(product::ProductObject& objeto, bool& mostrar);
int AcrescentarMensagem(product::ProductObject& objeto, bool& mostrar);

// A service's collection of the messages the packages would show: clears the
// collector and installs the routine; removes the routine when it ends. Use
// inside the frame (the hook and the collector are the process's). One thread.
class ColetorMensagens {
 public:
  enum class Modo { kGuardar, kAcrescentar };
  explicit ColetorMensagens(Modo modo);
  ~ColetorMensagens();
  ColetorMensagens(const ColetorMensagens&) = delete;
  ColetorMensagens& operator=(const ColetorMensagens&) = delete;

  // The text collected so far.
  std::string Texto() const { return Valores().TextoColetor(); }
};

// The performance-log routine: appends CR LF and the line to the performance text.
void RegistrarLinhaPerformance(std::string_view linha);

}  // namespace worker
