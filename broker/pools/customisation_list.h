// The customisation records the login controller reports (`RegistrarPerso`):
// one per connection text; the first record of a connection queues its
// persona for the NPS import, in the personas file "notificacoesnps.dat" of
// the notification centre's base folder (notification_importer.h).
//
//   CustomisationList personalizacoes(central);   // one per process
//   personalizacoes.RegistrarPerso(codigo, quantidade, texto_conexao);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mutex.h"
#include "product/notification_centre.h"

namespace broker::pools {

// One customisation record.
struct TRecPerso {
  std::string conexao;  // the connection text
  int64_t codigo = 0;
  int quantidade = 0;

  bool operator==(const TRecPerso&) const = default;
};

// Thread rule: safe for concurrent use.
class CustomisationList {
 public:
  // `central` gives the base folder of the personas file; it must outlive the list.
  explicit CustomisationList(product::nUtilCentralNotificacao& central) : central_(central) {}

  // Keeps the record and queues the persona, unless a record of the same
  // connection text (ignoring case) is kept already. A failure to queue is
  // logged, never raised.
  void RegistrarPerso(int64_t codigo, int quantidade, std::string_view conexao);
  std::vector<TRecPerso> Registros() const;
  // The personas file the records queue into.
  std::string ArquivoPersonas();

 private:
  product::nUtilCentralNotificacao& central_;
  mutable platform::Mutex mu_;
  std::vector<TRecPerso> registros_ GUARDED_BY(mu_);
};

}  // namespace broker::pools
