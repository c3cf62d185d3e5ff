#include "product/fenwo_demo.h"

#include <string>

#include "product/package_logs.h"
#include "product/process_runner.h"

namespace product {

void RegistrarRotinasFenwoDemo(std::span<const std::string_view> rotinas, platform::os::Clock& clock) {
  for (std::string_view rotina : rotinas) {
    RegistrarProcesso(std::string(rotina), [nome = std::string(rotina), &clock](json::Object&, bool) -> json::Value {
      // A record that cannot be written fails the run, as a failed routine would.
      WriteLog(nome + " executada", -1, kLogFenwoDemo, clock);
      return json::Object{{"Sucesso", true}, {"Rotina", nome}};
    });
  }
}

}  // namespace product
