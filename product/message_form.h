// The packages' message form (`TnMessageForm`) and the before-show hook
// `FOnAntesMostrarMessage`, through which a service collects the texts that
// package code would show instead of letting it show them.
//
// A worker has no screen: a message that no hook takes is written to the
// program's log at warning level and answered as closed with OK.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace product {

// Base of the package objects that can be shown (forms).
class ProductObject {
 public:
  virtual ~ProductObject() = default;
};

enum class MessageType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// The answers of a shown message.
inline constexpr int mrOk = 1;

// One message about to be shown. Immutable.
class TnMessageForm : public ProductObject {
 public:
  TnMessageForm(std::string texto, MessageType tipo = MessageType::mtInformation, std::string caption = {})
      : texto_(std::move(texto)), tipo_(tipo), caption_(std::move(caption)) {}

  // The form's text: the message as the user would read it.
  const std::string& GetFormText() const { return texto_; }
  MessageType Tipo() const { return tipo_; }
  const std::string& Caption() const { return caption_; }

 private:
  std::string texto_;
  MessageType tipo_;
  std::string caption_;
};

// The before-show event: gets the object about to be shown and whether to show
// it; clearing `mostrar` keeps the object from being shown and makes the
// event's answer the answer of the show.
using BeforeShowMessage = std::function<int(ProductObject& objeto, bool& mostrar)>;

// Installs the process-wide hook; an empty one removes it. The services that
// install it do so under the container lock. Safe for concurrent use.
void SetOnAntesMostrarMessage(BeforeShowMessage hook);
bool TemOnAntesMostrarMessage();

// Shows `objeto`: first the hook, when one is installed (it runs outside any
// lock of this unit, so it may replace itself); when the hook cleared
// `mostrar`, answers the hook's answer. Otherwise the object is "shown": a
// message form's text goes to the program's log at warning level, and the
// answer is mrOk. Safe for concurrent use.
int MostrarObjeto(ProductObject& objeto);
// Shows a message form with `texto`.
int MostrarMensagem(std::string_view texto, MessageType tipo = MessageType::mtInformation,
                    std::string_view caption = {});

// The timed console question `nMessageDlgTempo`: writes `texto` and the
// answers, numbered from 0, to `out`, and waits up to `tempo` for a line on
// `in_fd` naming an answer by its number or its text (ASCII case ignored).
// Answers the index, or -1 when the time passes, the input ends, the line names
// no answer, or `in_fd` is not a terminal (nobody is there to answer).
int nMessageDlgTempo(std::string_view texto, const std::vector<std::string>& respostas,
                     std::chrono::milliseconds tempo, int in_fd, std::ostream& out);
// Whether `in_fd` is a terminal; tests pretend it is.
void SetConsoleTerminalForTest(std::optional<bool> terminal);

}  // namespace product
