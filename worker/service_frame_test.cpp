/*
 * Checks the frame with a fake host that counts lock depth and a real connection module that is
 * never opened, then checks the message collector and the shared values. The parameterised test
 * runs one body through normal and throwing exits and compares the control before, inside and
 * after the frame. The collector tests call the routines directly first, then through the
 * packages' own message function with the hook installed. They share process-wide state, which
 * their fixture resets around each test.
 */
#include "worker/service_frame.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/db/connection.h"
#include "product/message_form.h"
#include "worker/testing/fake_service_host.h"

namespace worker {
namespace {

namespace db = platform::db;
using testing::FakeServiceHost;

db::ParametrosConexao ParametrosSemBanco() {
  db::ParametrosConexao p;
  p.nome = "teste";
  p.arquivo = "/nonexistent/teste.db";  // never opened: the frame touches only the control
  return p;
}

// One row of the frame test: the first three flags set up the host, the module and the exit; the
// last two are the expected control states.
struct CasoFrame {
  const char* nome;
  bool ignorar;
  bool manter_desligado;
  bool lanca;
  bool controle_dentro;  // seen inside the body
  bool controle_depois;  // after the frame
};

void PrintTo(const CasoFrame& c, std::ostream* out) { *out << c.nome; }

class FrameTest : public ::testing::TestWithParam<CasoFrame> {};

TEST_P(FrameTest, SwitchesTheControlOnEveryWayOutAndAlwaysLeavesTheLock) {
  const CasoFrame& c = GetParam();
  db::TnDMConexao con(ParametrosSemBanco());
  FakeServiceHost host;
  host.conexao = &con;
  host.ignorar_controle = c.ignorar;
  // With the control ignored, start from "off" so that a stray switch-on shows.
  con.ControleConexao(!c.ignorar);
  con.SetManterControleDesligado(c.manter_desligado);

  // Both start at values no row expects (each expects false inside, and the depth must be 1), so a
  // body that never took its readings would fail.
  bool dentro = true;
  int profundidade_dentro = 0;
  auto corpo = [&] {
    FrameGuard frame(host);
    dentro = con.ControleConexaoLigado();
    profundidade_dentro = host.Profundidade();
    // Thrown after the readings and with the guard alive, so the frame's destructor runs during
    // unwinding, before the checks below.
    if (c.lanca) throw std::runtime_error("falhou");
  };
  if (c.lanca) {
    EXPECT_THROW(corpo(), std::runtime_error);
  } else {
    corpo();
  }
  EXPECT_EQ(profundidade_dentro, 1);
  EXPECT_EQ(dentro, c.controle_dentro);
  EXPECT_EQ(con.ControleConexaoLigado(), c.controle_depois);
  EXPECT_EQ(host.Profundidade(), 0);
}

// Normal starts on, goes off inside and comes back on. ManterDesligado starts on and stays off
// afterwards, since the negated flag is false. Ignorar starts off and is not touched. Each has a
// throwing twin with the same expected states.
INSTANTIATE_TEST_SUITE_P(
    Casos, FrameTest,
    ::testing::Values(CasoFrame{"Normal", false, false, false, false, true},
                      CasoFrame{"Lanca", false, false, true, false, true},
                      CasoFrame{"ManterDesligado", false, true, false, false, false},
                      CasoFrame{"ManterDesligadoLanca", false, true, true, false, false},
                      CasoFrame{"Ignorar", true, false, false, false, false},
                      CasoFrame{"IgnorarLanca", true, false, true, false, false}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST(Frame, WithoutConnectionModuleStillTakesTheLock) {
  // The host's connection is left unset, so the frame has no control to switch and only the lock
  // remains to observe.
  FakeServiceHost host;
  {
    FrameGuard frame(host);
    EXPECT_EQ(host.Profundidade(), 1);
  }
  EXPECT_EQ(host.Profundidade(), 0);
  // Depth 0 alone would also fit a frame that never entered; the count shows exactly one attempt.
  EXPECT_EQ(host.TentativasEntrar(), 1);
}

TEST(Frame, ContainerLockLeavesTheControlAlone) {
  db::TnDMConexao con(ParametrosSemBanco());
  FakeServiceHost host;
  host.conexao = &con;
  {
    ContainerLock lock(host);
    EXPECT_EQ(host.Profundidade(), 1);
    // A FrameGuard would have switched this off. The test never sets the control, so it relies on
    // a new module starting with it on.
    EXPECT_TRUE(con.ControleConexaoLigado());
  }
  EXPECT_EQ(host.Profundidade(), 0);
}

// Valores() outlives every test in the process, so it is emptied before and after each one to keep
// results independent of test order.
class ColetorTest : public ::testing::Test {
 protected:
  void SetUp() override { Valores().Limpar(); }
  void TearDown() override { Valores().Limpar(); }
};

TEST_F(ColetorTest, AcrescentarAfterAClearedCollectorStartsWithTwoLineBreaks) {
  Valores().GuardarColetor("antigo");
  Valores().LimparColetor();
  product::TnMessageForm a("primeira"), b("segunda");
  // Starts true so that the later check proves the routine wrote false.
  bool mostrar = true;
  EXPECT_EQ(AcrescentarMensagem(a, mostrar), -1);
  EXPECT_FALSE(mostrar);
  AcrescentarMensagem(b, mostrar);
  // The separator goes before each text, so two messages give two separators and "antigo" leaves
  // no trace.
  EXPECT_EQ(Valores().TextoColetor(), "\r\n\r\nprimeira\r\n\r\nsegunda");
}

TEST_F(ColetorTest, GuardarKeepsTheLastTextAndOtherObjectsChangeNothing) {
  product::TnMessageForm a("primeira"), b("segunda");
  bool mostrar = true;
  EXPECT_EQ(GuardarMensagem(a, mostrar), -1);
  GuardarMensagem(b, mostrar);
  EXPECT_EQ(Valores().TextoColetor(), "segunda");

  // Derives from ProductObject but is not a message form, so the routines' cast gives null and the
  // text stays "segunda".
  struct OutroForm : product::ProductObject {} outro;
  // Set back to true because the earlier calls left it false, which would hide a missing write.
  mostrar = true;
  EXPECT_EQ(GuardarMensagem(outro, mostrar), -1);
  EXPECT_FALSE(mostrar);
  AcrescentarMensagem(outro, mostrar);
  EXPECT_EQ(Valores().TextoColetor(), "segunda");
}

TEST_F(ColetorTest, CollectsWhatThePackagesWouldShowWhileItLives) {
  // Leftover text that the collector's constructor has to clear, as the first Texto() check shows.
  Valores().GuardarColetor("de outra chamada");
  {
    ColetorMensagens coletor(ColetorMensagens::Modo::kAcrescentar);
    EXPECT_EQ(coletor.Texto(), "");
    EXPECT_EQ(product::MostrarMensagem("um"), -1);  // not shown: answered by the routine
    EXPECT_EQ(product::MostrarMensagem("dois"), -1);
    EXPECT_EQ(coletor.Texto(), "\r\n\r\num\r\n\r\ndois");
  }
  EXPECT_FALSE(product::TemOnAntesMostrarMessage());
  // With the hook gone the packages answer for themselves, so the result is mrOk instead of the
  // routine's -1.
  EXPECT_EQ(product::MostrarMensagem("tres"), product::mrOk);
  {
    ColetorMensagens coletor(ColetorMensagens::Modo::kGuardar);
    product::MostrarMensagem("um");
    product::MostrarMensagem("dois");
    // In kGuardar mode each message replaces the one before, with no separator, so "um" is lost.
    EXPECT_EQ(coletor.Texto(), "dois");
  }
  EXPECT_FALSE(product::TemOnAntesMostrarMessage());
}

TEST_F(ColetorTest, CarregarSetsNameAndIdAndClearsTheFirstProcessingTime) {
  // A time other than the epoch is stored first; otherwise the last check would pass without any
  // clearing.
  Valores().DefinirPrimeiroProcessamento(std::chrono::system_clock::now());
  Valores().DefinirCarregar("cliente", 42);
  EXPECT_EQ(Valores().NomeClient(), "cliente");
  EXPECT_EQ(Valores().IdProgresso(), 42);
  EXPECT_EQ(Valores().PrimeiroProcessamento(), ServiceValues::DataHora{});
}

}  // namespace
}  // namespace worker
