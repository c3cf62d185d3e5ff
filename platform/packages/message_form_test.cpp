/*
 * Checks the three outcomes of showing a message: the hook suppresses it and answers, the hook
 * lets it through, or no hook is set. Log capture tells whether the text was really shown.
 */
#include "platform/packages/message_form.h"

#include <gtest/gtest.h>

#include "platform/rest/logging.h"

namespace platform::packages {
namespace {

class OutroObjeto : public TnObjeto {};

class MessageFormTest : public ::testing::Test {
 protected:
  // The hook is global and the lambdas here capture locals by reference, so one left behind would
  // dangle in the next test.
  void TearDown() override { SetOnAntesMostrarMessage({}); }
};

TEST_F(MessageFormTest, HookThatClearsShowSuppressesTheFormAndGivesItsAnswer) {
  std::vector<std::string> vistos;
  SetOnAntesMostrarMessage([&](TnObjeto& objeto, bool& mostrar) {
    mostrar = false;
    if (auto* form = dynamic_cast<TnMessageForm*>(&objeto)) vistos.push_back(form->GetFormText());
    return -1;
  });
  log::CaptureForTest captura;
  EXPECT_EQ(MostrarMensagem("Empresa não encontrada", TnTipoMensagem::mtError), -1);
  // An object that is not a message form also reaches the hook, but adds nothing to vistos.
  OutroObjeto outro;
  EXPECT_EQ(MostrarObjeto(outro), -1);
  EXPECT_EQ(vistos, std::vector<std::string>{"Empresa não encontrada"});
  EXPECT_FALSE(captura.Contains(log::kWarning, "Empresa"));  // never shown
}

TEST_F(MessageFormTest, WithoutHookOrWhenTheHookLetsItShowTheTextIsLoggedAndAnsweredOk) {
  log::CaptureForTest captura;
  EXPECT_FALSE(TemOnAntesMostrarMessage());
  EXPECT_EQ(MostrarMensagem("primeira"), mrOk);
  int chamadas = 0;
  SetOnAntesMostrarMessage([&](TnObjeto&, bool&) {
    ++chamadas;
    // Ignored, because mostrar stays true: the caller gets mrOk, not -1.
    return -1;
  });
  EXPECT_EQ(MostrarMensagem("segunda"), mrOk);
  EXPECT_EQ(chamadas, 1);
  EXPECT_TRUE(captura.Contains(log::kWarning, "primeira"));
  EXPECT_TRUE(captura.Contains(log::kWarning, "segunda"));
}

TEST_F(MessageFormTest, HookMayRemoveItselfWhileRunning) {
  SetOnAntesMostrarMessage([](TnObjeto&, bool& mostrar) {
    // Works because MostrarObjeto runs its own copy with the mutex released.
    SetOnAntesMostrarMessage({});
    mostrar = false;
    return 7;
  });
  EXPECT_EQ(MostrarMensagem("a"), 7);
  EXPECT_FALSE(TemOnAntesMostrarMessage());
}

}  // namespace
}  // namespace platform::packages
