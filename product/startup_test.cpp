/*
 * Exercises the start-up state through its public functions and the project start-up through its
 * template entry point. The state belongs to the process and outlives each test, so tests set what
 * they depend on first and put back or clear what could disturb others. The ProjectStartup fixture
 * replaces the surroundings: a temporary program folder, a fake clock, a pipe in place of standard
 * input and a list that collects the log lines.
 */
#include "product/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/settings/settings.h"
#include "product/date_time.h"

namespace product {

namespace os = platform::os;
namespace settings = platform::settings;

namespace {

using namespace std::chrono_literals;

// Each row gives the switches and the permission in force beforehand. Where a row expects the
// permission to be changed, it starts from the opposite value, so that doing nothing would fail.
TEST(StartupSwitches, ProductAndLogPermission) {
  struct Case {
    std::vector<std::string> args;
    bool permission_before;
    std::string product;  // expected chosen text
    TnProduto produto;
    bool permission;
    bool service;
  } cases[] = {
      {{"/Produto:Orvane"}, false, "Orvane", TnProduto::tpOrvane, false, false},
      {{"/produto:outro"}, false, "outro", TnProduto::tpOutro, false, false},
      {{"-Produto:tpOutro"}, false, "tpOutro", TnProduto::tpOutro, false, false},
      {{"/Produto:Desconhecido"}, false, "Desconhecido", TnProduto::tpOrvane, false, false},
      {{"/PodeGravarLogs:True"}, false, "", TnProduto::tpOrvane, true, false},
      {{"\\podegravarlogs:True"}, false, "", TnProduto::tpOrvane, true, false},
      {{"/PodeGravarLogs:true"}, true, "", TnProduto::tpOrvane, false, false},  // exactly "True"
      {{"/PodeGravarLogs:TRUE"}, true, "", TnProduto::tpOrvane, false, false},
      {{"/PodeGravarLogs:"}, true, "", TnProduto::tpOrvane, false, false},
      {{"/PodeGravarLogs:\"True\""}, false, "", TnProduto::tpOrvane, true, false},  // quotes stripped
      {{}, true, "", TnProduto::tpOrvane, true, false},                            // absent: unchanged
      {{}, false, "", TnProduto::tpOrvane, false, false},
      {{"/PodeGravarLogs:True", "/servico"}, false, "", TnProduto::tpOrvane, false, true},  // service: ignored
      {{"/PodeGravarLogs:False", "/servico"}, true, "", TnProduto::tpOrvane, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    // Needed because an absent `Produto` keeps the earlier text, here that of the previous row.
    SetProdutoEscolhido("");
    SetPodeGravarLogs(c.permission_before);
    AplicarSwitchesPacotes(os::Switches(c.args));
    EXPECT_EQ(ProdutoEscolhido(), c.product);
    EXPECT_EQ(PegarProduto(), c.produto);
    EXPECT_EQ(PodeGravarLogs(), c.permission);
    EXPECT_EQ(EhModoServico(), c.service);
  }
  // Switched on and then off by an empty set of switches, which shows that the flag does not
  // stick.
  AplicarSwitchesPacotes(os::Switches({"/auto"}));
  EXPECT_TRUE(EhExecucaoAutomatica());
  AplicarSwitchesPacotes(os::Switches());
  EXPECT_FALSE(EhExecucaoAutomatica());
  SetProdutoEscolhido("");
  SetPodeGravarLogs(false);
  EXPECT_EQ(NomeProduto(TnProduto::tpOrvane).substr(2), "Orvane");  // the command-line form
}

TEST(StartupTexts, ResourceTextsAndExceptions) {
  EXPECT_FALSE(RETORNO_CARREGAR.empty());
  const std::string one = FormatarLimiteClients("TVemoDMMenus/MenusPegar");
  EXPECT_NE(one.find("\"TVemoDMMenus/MenusPegar\""), std::string::npos);
  const std::string two = FormatarLimiteClients("req", "Escravos: 2, ultimo erro: CPU");
  // Pins the joint: the plain message, exactly one space, then the diagnostic.
  EXPECT_TRUE(two.starts_with(FormatarLimiteClients("req") + " "));
  EXPECT_TRUE(two.ends_with(" Escravos: 2, ultimo erro: CPU"));

  try {
    throw EnLimitePortaEscravo();
  } catch (const std::runtime_error& e) {
    EXPECT_STRNE(e.what(), "");
  }
  try {
    throw EZoltBaseNaoEncontrada("Base x não atendida");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Base x não atendida");
  }
}

TEST(StartupLocale, ConfigDefaultLocaleAppliesTheProductSettings) {
  // The format settings are shared by the process, so they are saved here and restored at the end.
  const LocaleFormat saved = FormatSettings();
  ConfigDefaultLocale();
  LocaleFormat s = FormatSettings();
  EXPECT_EQ(s.short_date_format, "dd/mm/yyyy");
  EXPECT_EQ(s.decimal_separator, ',');
  EXPECT_EQ(s.thousand_separator, '.');
  // 86400 * 40 seconds are 40 days after 1 January 1970: 31 lead to 1 February and 9 more to the
  // 10th.
  EXPECT_EQ(FormatDateTime(s.short_date_format, std::chrono::system_clock::from_time_t(86400 * 40)), "10/02/1970");
  SetFormatSettings(saved);
}

TEST(StartupRadial, HandlerIsCalledAndItsErrorsSwallowed) {
  int calls = 0;
  // Throws on each call, so a count of 2 shows that the first failure neither escaped nor removed
  // the handler.
  SetRadialEvent([&] {
    ++calls;
    throw std::runtime_error("handler failed");
  });
  EXPECT_NO_THROW(DispararRadial());
  EXPECT_NO_THROW(DispararRadial());
  EXPECT_EQ(calls, 2);
  // The handler refers to the local `calls` and must be gone before the test returns. The call
  // below then covers the case of no handler.
  SetRadialEvent(nullptr);
  EXPECT_NO_THROW(DispararRadial());
}

struct Container {
  explicit Container(std::string n) : nome(std::move(n)) {}
  std::string nome;
};
using Factory = std::function<std::unique_ptr<Container>()>;

// Order matters for its users: Channel makes the input, Run performs one start-up, and the
// container, the log lines and PegarDadosInicializacao then show the result of that last run.
class ProjectStartup : public ::testing::Test {
 protected:
  // Makes the temporary folder the program folder, so that the settings are looked up there and a
  // test can spoil them.
  void SetUp() override { os::SetProgramFolderForTest(dir_.path().string()); }
  void TearDown() override {
    // Closes what Channel recorded: the read ends, and the write ends that a test asked to keep
    // open.
    for (int fd : fds_) ::close(fd);
    os::SetProgramFolderForTest({});
  }

  // A pipe whose read end plays the program's stdin; `text` is written and,
  // when `close_writer`, the write end is closed as the starter does.
  int Channel(const std::string& text, bool close_writer = true) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // Nothing reads the pipe yet, so the text must fit its buffer; a longer one would block here.
    EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the writer closed the reader meets the end of the input after the text; otherwise it
    // must rely on its time limit.
    if (close_writer) {
      ::close(p[1]);
    } else {
      fds_.push_back(p[1]);
    }
    fds_.push_back(p[0]);
    return p[0];
  }

  // Clears the log lines and the container first, so that what is found afterwards comes from this
  // run.
  bool Run(const std::vector<std::string>& args, const Factory& factory, OpcoesInicializacao opts = {}) {
    // Kept in a member because opts holds just a pointer to it.
    switches_ = os::Switches(args);
    opts.switches = &switches_;
    // Treated as a terminal unless the test says otherwise, which keeps the start-up from reading
    // the real standard input of the test run.
    if (!opts.stdin_terminal) opts.stdin_terminal = true;
    lines_.clear();
    container_.reset();
    // The start-up keeps this callback, which refers to the fixture, so LogarProjetoPacotes may be
    // called just while the fixture exists.
    return ExecutarProjetoVemoConsolePre<Container>(
        "Web - Orvane", factory, container_, [this](std::string_view t) { lines_.emplace_back(t); }, clock_, opts);
  }
  bool Logged(std::string_view fragment) const {
    for (const std::string& l : lines_) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  os::testing::TempDir dir_{"startup"};
  // Stands still unless a test makes it step: a closed channel is read to its end.
  os::testing::FakeClock clock_;
  os::Switches switches_;
  std::vector<std::string> lines_;
  std::unique_ptr<Container> container_;
  std::vector<int> fds_;
};

TEST_F(ProjectStartup, CreatesTheContainerAndKeepsTheStartupData) {
  int made = 0;
  Factory factory = [&] {
    ++made;
    return std::make_unique<Container>("c");
  };
  // The quotes around the database and module names are part of the switches and are gone from the
  // values compared below.
  ASSERT_TRUE(Run({"/Auto", "/Con:\"base1\"", "/Mod:\"Vemo\"", "/Usuc:U", "/Senc:S"}, factory));
  EXPECT_EQ(made, 1);
  ASSERT_NE(container_, nullptr);
  EXPECT_EQ(container_->nome, "c");
  EXPECT_TRUE(Logged("Web - Orvane"));
  DadosInicializacao d = PegarDadosInicializacao();
  EXPECT_TRUE(d.automatico);
  EXPECT_TRUE(EhExecucaoAutomatica());
  EXPECT_EQ(d.conexao, "base1");
  EXPECT_EQ(d.modulo, "Vemo");
  EXPECT_EQ(d.usuario_cripto, "U");
  EXPECT_EQ(d.senha_cripto, "S");
  EXPECT_FALSE(d.credenciais_pelo_canal);

  // The callback stays the packages' project log after the start-up.
  lines_.clear();
  LogarProjetoPacotes("depois");
  EXPECT_EQ(lines_, std::vector<std::string>{"depois"});

  // A second run without switches must replace the stored data as a whole, leaving nothing of the
  // first.
  ASSERT_TRUE(Run({}, factory));
  EXPECT_FALSE(PegarDadosInicializacao().automatico);
  EXPECT_EQ(PegarDadosInicializacao().conexao, "");
}

// Covers the failures in turn: no database name, a factory that throws, one that gives null, and
// unreadable settings. Each must answer false and leave the container empty or the factory
// uncalled.
TEST_F(ProjectStartup, AnswersFalseAndCreatesNothingOnFailure) {
  int made = 0;
  Factory good = [&] {
    ++made;
    return std::make_unique<Container>("c");
  };
  EXPECT_FALSE(Run({"/Auto"}, good));  // an automatic run must name its database
  EXPECT_TRUE(Logged("/Con"));
  EXPECT_EQ(made, 0);

  EXPECT_FALSE(Run({}, [] () -> std::unique_ptr<Container> { throw std::runtime_error("porta 0 recusada"); }));
  EXPECT_TRUE(Logged("porta 0 recusada"));
  EXPECT_EQ(container_, nullptr);

  EXPECT_FALSE(Run({}, [] { return std::unique_ptr<Container>(); }));
  EXPECT_EQ(container_, nullptr);

  // A directory under the settings file's name cannot be read as a file, so the reload fails
  // before the factory's turn.
  std::filesystem::create_directory(dir_.path() / settings::kSettingsFileName);  // settings cannot be read
  EXPECT_FALSE(Run({}, good));
  EXPECT_TRUE(Logged(std::string(settings::kSettingsFileName)));
  // Still 0 after both runs given `good`: each stopped before creating anything.
  EXPECT_EQ(made, 0);
}

TEST_F(ProjectStartup, CredentialsArriveThroughTheChannel) {
  Factory factory = [] { return std::make_unique<Container>("c"); };
  OpcoesInicializacao opts;
  opts.stdin_terminal = false;
  // The credentials stand between a line without '=' and a line with an unknown name; both must be
  // skipped without disturbing them.
  opts.stdin_fd = Channel("ruido sem igual\n" + FormatarCanalCredenciais("Ux-_1", "Sy-_2") + "outra=1\n");
  ASSERT_TRUE(Run({"/Auto", "/Con:\"base1\"", "/Mod:\"Vemo\""}, factory, opts));
  DadosInicializacao d = PegarDadosInicializacao();
  EXPECT_EQ(d.usuario_cripto, "Ux-_1");
  EXPECT_EQ(d.senha_cripto, "Sy-_2");
  EXPECT_TRUE(d.credenciais_pelo_canal);

  // Written out, this user would become two lines, the second posing as a password.
  EXPECT_THROW(FormatarCanalCredenciais("a\nSenc=b", "c"), std::invalid_argument);
}

// The channel is full in every row, so a row that expects another user shows that it was left
// unread. In the last row the channel's user replaces the one from the command line, because the
// pair is taken together.
TEST_F(ProjectStartup, ChannelIsReadOnlyWhenDue) {
  Factory factory = [] { return std::make_unique<Container>("c"); };
  const std::string channel = FormatarCanalCredenciais("canal-u", "canal-s");
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    const char* user;
  } cases[] = {
      {{"/Auto", "/Con:b", "/Usuc:cmd-u", "/Senc:cmd-s"}, false, "cmd-u"},  // on the command line
      {{"/Con:b"}, false, ""},                                              // not an automatic run
      {{"/Auto", "/Con:b"}, true, ""},                                      // a terminal is never read
      {{"/Auto", "/Con:b", "/Usuc:cmd-u"}, false, "canal-u"},               // one missing: the channel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    OpcoesInicializacao opts;
    opts.stdin_terminal = c.terminal;
    // A new pipe per row, since reading empties it.
    opts.stdin_fd = Channel(channel);
    ASSERT_TRUE(Run(c.args, factory, opts));
    EXPECT_EQ(PegarDadosInicializacao().usuario_cripto, c.user);
  }
}

// The writer sends a complete line but never closes. The start-up must give up at the limit, log
// it and still create the container.
TEST_F(ProjectStartup, ChannelLeftOpenDoesNotHoldTheStart) {
  Factory factory = [] { return std::make_unique<Container>("c"); };
  OpcoesInicializacao opts;
  opts.stdin_terminal = false;
  opts.stdin_fd = Channel("Usuc=x\n", /*close_writer=*/false);
  opts.limite_canal = 1ms;
  // Without this step the fake clock would stand still, the limit would never pass and the read
  // would not end.
  clock_.SetStepOnRead(1ms);  // the time limit passes after a few readings
  ASSERT_TRUE(Run({"/Auto", "/Con:b"}, factory, opts));
  EXPECT_TRUE(Logged("entrada padrão"));
  // The line that did arrive is dropped: the time-out throws before the text is split into
  // credentials.
  EXPECT_EQ(PegarDadosInicializacao().usuario_cripto, "");
  EXPECT_NE(container_, nullptr);
}

}  // namespace
}  // namespace product
