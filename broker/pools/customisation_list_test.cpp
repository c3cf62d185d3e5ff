#include "broker/pools/customisation_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "broker/pools/notification_importer.h"
#include "platform/os/file_io.h"
#include "platform/os/testing/temp_dir.h"

namespace broker::pools {
namespace {

using ::testing::ElementsAre;

std::string Ler(const std::string& arquivo) {
  std::string texto;
  platform::os::ReadWholeFile(arquivo, texto);
  return texto;
}

// The first record of each connection queues its persona in the centre's
// personas file, which the NPS import then takes over.
TEST(CustomisationList, FirstRecordOfAConnectionQueuesItsPersona) {
  platform::os::testing::TempDir dir("perso");
  product::CentralNotificacaoPtr central = product::NovaCentralNotificacaoArquivos(dir.path().string());
  CustomisationList lista(*central);
  const std::string arquivo = (dir.path() / std::string(kArquivoPersonasNPS)).string();
  EXPECT_EQ(lista.ArquivoPersonas(), arquivo);

  lista.RegistrarPerso(12, 3, "Server=a;Database=demo");
  lista.RegistrarPerso(99, 1, "SERVER=A;DATABASE=DEMO");  // the same connection: nothing
  lista.RegistrarPerso(9, 2, "Server=b;Database=outra");
  EXPECT_THAT(lista.Registros(), ElementsAre(TRecPerso{"Server=a;Database=demo", 12, 3},
                                             TRecPerso{"Server=b;Database=outra", 9, 2}));
  EXPECT_EQ(Ler(arquivo), "12\n9\n");
  EXPECT_THAT(TnImportadorNotificacoes::LerPersonasPendentes(arquivo), ElementsAre(12, 9));

  // Taken over, the file is gone; a connection seen before queues nothing again.
  lista.RegistrarPerso(12, 3, "Server=a;Database=demo");
  EXPECT_TRUE(TnImportadorNotificacoes::LerPersonasPendentes(arquivo).empty());
}

}  // namespace
}  // namespace broker::pools
