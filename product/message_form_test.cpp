/*
 * Exercises the before-show hook and the timed console question without a screen or a real
 * terminal. The hook tests install lambdas in process-wide state and look at the captured log to
 * tell whether a message was shown. The console tests send typed input through a pipe and override
 * the terminal check, which they must restore at the end.
 */
#include "product/message_form.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rest/logging.h"

namespace product {
namespace {

// An object that is not a message form, so the hook gets something whose cast to TnMessageForm
// fails.
class OutroObjeto : public ProductObject {};

class MessageFormTest : public ::testing::Test {
 protected:
  // The hooks capture locals of the test by reference, so none may outlive the test that installed
  // it.
  void TearDown() override { SetOnAntesMostrarMessage({}); }
};

TEST_F(MessageFormTest, HookThatClearsShowSuppressesTheFormAndGivesItsAnswer) {
  std::vector<std::string> vistos;
  SetOnAntesMostrarMessage([&](ProductObject& objeto, bool& mostrar) {
    mostrar = false;
    if (auto* form = dynamic_cast<TnMessageForm*>(&objeto)) vistos.push_back(form->GetFormText());
    return -1;
  });
  platform::log::CaptureForTest captura;
  EXPECT_EQ(MostrarMensagem("Empresa não encontrada", MessageType::mtError), -1);
  OutroObjeto outro;
  EXPECT_EQ(MostrarObjeto(outro), -1);
  EXPECT_EQ(vistos, std::vector<std::string>{"Empresa não encontrada"});
  EXPECT_FALSE(captura.Contains(platform::log::kWarning, "Empresa"));  // never shown
}

TEST_F(MessageFormTest, WithoutHookOrWhenTheHookLetsItShowTheTextIsLoggedAndAnsweredOk) {
  platform::log::CaptureForTest captura;
  EXPECT_FALSE(TemOnAntesMostrarMessage());
  EXPECT_EQ(MostrarMensagem("primeira"), mrOk);
  int chamadas = 0;
  // Leaves `mostrar` true, so its -1 must be ignored and the text still logged.
  SetOnAntesMostrarMessage([&](ProductObject&, bool&) {
    ++chamadas;
    return -1;
  });
  EXPECT_EQ(MostrarMensagem("segunda"), mrOk);
  EXPECT_EQ(chamadas, 1);
  EXPECT_TRUE(captura.Contains(platform::log::kWarning, "primeira"));
  EXPECT_TRUE(captura.Contains(platform::log::kWarning, "segunda"));
}

TEST_F(MessageFormTest, HookMayRemoveItselfWhileRunning) {
  // Would deadlock if the hook ran with the mutex held. The 7 still arrives because the running
  // function is a copy.
  SetOnAntesMostrarMessage([](ProductObject&, bool& mostrar) {
    SetOnAntesMostrarMessage({});
    mostrar = false;
    return 7;
  });
  EXPECT_EQ(MostrarMensagem("a"), 7);
  EXPECT_FALSE(TemOnAntesMostrarMessage());
}

// Feeds `entrada` through a pipe (closed afterwards unless `manter_aberto`).
int Perguntar(const std::string& entrada, std::chrono::milliseconds tempo, std::string* mostrado = nullptr,
              bool manter_aberto = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], entrada.data(), entrada.size()), static_cast<ssize_t>(entrada.size()));
  // With the write end closed, the reader meets the end of input right after the text; "" is
  // therefore answered at once instead of after the full wait.
  if (!manter_aberto) ::close(fds[1]);
  std::ostringstream out;
  int r = nMessageDlgTempo("Deseja utilizar os logs do sitema?", {"Não", "Sim"}, tempo, fds[0], out);
  ::close(fds[0]);
  if (manter_aberto) ::close(fds[1]);
  if (mostrado) *mostrado = out.str();
  return r;
}

TEST(nMessageDlgTempo, AnswersTheChosenIndexOrMinusOne) {
  // A pipe is no terminal, so without this each question would answer -1 unasked.
  SetConsoleTerminalForTest(true);
  const std::chrono::milliseconds longo{10'000};
  std::string mostrado;
  EXPECT_EQ(Perguntar("1\n", longo, &mostrado), 1);
  EXPECT_NE(mostrado.find("Deseja utilizar os logs do sitema?"), std::string::npos);
  EXPECT_NE(mostrado.find("1: Sim"), std::string::npos);
  EXPECT_EQ(Perguntar("sim\n", longo), 1);
  EXPECT_EQ(Perguntar(" 0 \n", longo), 0);
  EXPECT_EQ(Perguntar("talvez\n", longo), -1);
  EXPECT_EQ(Perguntar("", longo), -1);                  // input ended
  // With no newline and the pipe still open, only the 1 ms deadline can end this wait.
  EXPECT_EQ(Perguntar("1", std::chrono::milliseconds(1), nullptr, true), -1);  // no line in time
  // Nobody at a terminal: no question, no answer.
  SetConsoleTerminalForTest(false);
  // `mostrado` still holds the first question here, so finding it empty proves that nothing was
  // written this time.
  EXPECT_EQ(Perguntar("1\n", longo, &mostrado), -1);
  EXPECT_EQ(mostrado, "");
  SetConsoleTerminalForTest(std::nullopt);
}

}  // namespace
}  // namespace product
