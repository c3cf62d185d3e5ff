/*
 * Sets the limit on dedicated clients and runs a pool's expiry on its own thread, which reaches
 * the pool only through the callback given to Start.
 */
#include "broker/pools/client_lists.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include "platform/rest/logging.h"

namespace broker::pools {

namespace {

constexpr int kCiclosReciclagem = 61;

}  // namespace

void AvisarAguardandoClient(std::string_view instancia) {
  platform::log::Write(platform::log::kInfo, instancia, "Aguardando liberação do client.");
}

bool PodeCriarClientVemo(size_t chaves, bool request_job, std::string_view instancia) {
  if (chaves < 256) return true;
  // With 300 keys a job request passes and any other is refused; with 385 both are refused.
  if (request_job && chaves <= 384) {
    platform::log::Write(platform::log::kInfo, instancia, "Criado client específico para o Jobs.");
    return true;
  }
  return false;
}

RecycleThread::~RecycleThread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // A thread cannot join itself, and the jthread member's destructor would try; detaching leaves
  // it nothing to join.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void RecycleThread::Start(platform::os::Clock& clock, std::string instancia, std::function<bool()> passo) {
  // Captures no pointer to this object, so a detached thread can outlive it; the clock is held by
  // reference and must outlast the thread.
  thread_ = std::jthread([&clock, instancia = std::move(instancia), passo = std::move(passo)](std::stop_token parar) {
    int contagem = 0;
    while (clock.SleepFor(std::chrono::milliseconds(1000), parar)) {
      if (++contagem < kCiclosReciclagem) continue;
      // Reset before the pass, so one that throws also waits the full count again.
      contagem = 0;
      try {
        if (!passo()) return;
      } catch (const std::exception& e) {
        // A failed pass must not end the expiry for good.
        platform::log::Format(platform::log::kError, instancia, "TRecycleThread.Execute: {} - {}", typeid(e).name(),
                              e.what());
      }
    }
  });
}

}  // namespace broker::pools
