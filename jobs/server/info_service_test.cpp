/*
 * Checks the information document, its builders and the diagnosis routes against fixed inputs. The
 * `InfoJSON` tests call it directly on a `Fixture` whose probes and sources return set values, so
 * nothing depends on the machine running them. The builders are fed hand-made process lists or a
 * container, and the route tests send requests through `BusinessFixture`. Time comes from a fake
 * clock, which lets the waits be compared as values.
 */
#include "jobs/server/info_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/server/job_service.h"
#include "jobs/server/server_container.h"
#include "jobs/server/testing/business_fixture.h"
#include "jobs/server/testing/fake_info_sources.h"
#include "platform/os/switches.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
using platform::os::ProcessInfo;
using platform::os::testing::FakeClock;

// Keeps the members in the order the document holds them, so comparing the result checks the order
// of the sections as well as their presence.
std::vector<std::string> Membros(const json::Value& v) {
  std::vector<std::string> nomes;
  for (const auto& m : v.as_object()) nomes.emplace_back(m.key());
  return nomes;
}

// Constant readings, so the statistics do not query the real machine.
struct FixedProbes final : ZoltProbes {
  int MemoriaEmUso() override { return 40; }
  uint64_t MemoriaTotalBytes() override { return uint64_t{8} << 30; }
  int Processadores() override { return 4; }
  double CPUPercentTotal() override { return 1.5; }
  bool Administrador() override { return false; }
};

// The thread count is fixed at 3, which the list test expects back as text. The start time keeps
// its default.
ProcessInfo Processo(pid_t pid, std::string exe, std::string linha, uint64_t residente = 0) {
  ProcessInfo p;
  p.pid = pid;
  p.exe_name = std::move(exe);
  p.command_line = std::move(linha);
  p.threads = 3;
  p.resident_bytes = residente;
  return p;
}

// Members are initialized in the order they are declared: `stats` needs `clock` and `dir`, and
// `fontes` binds to `stats` and `leituras`. Moving `fontes` or `clock` would hand out references
// to objects not yet built.
struct Fixture {
  platform::os::testing::TempDir dir;
  FakeClock clock;
  ZoltEstatisticas stats{clock, std::make_unique<FixedProbes>(), dir.path().string(), [](std::string_view) {}};
  RequestErrors erros{clock};
  testing::FakeInfoSources leituras;
  InfoServiceInputs fontes{stats, leituras};

  Fixture() {
    // The constructor of the inputs takes no error ring, so it is attached here.
    fontes.erros = &erros;
    leituras.services["ZoltDMJobs"] = json::Object();
    leituras.database = json::Object{{"Nome", "demo"}};
    // One process of the family and one outside it, so a missing filter would show as two listed
    // entries.
    leituras.processes = {Processo(10, "ZoltExe", "/opt/ZoltExe /con:\"demo\""), Processo(11, "bash", "bash")};
    leituras.machine_memory = uint64_t{1} << 30;
  }
};

TEST(InfoJSON, SectionsByParameter) {
  Fixture f;
  const std::vector<std::string> todas = {"Versao",      "InfoBancoDados",       "InfoServicos",
                                          "InfoErros",   "RequestsAtivas",       "Erros",
                                          "EstatisticasRequests", "ServerInfo", "Processos"};
  // The rows cover the whole document, a token beside a section, mixed case, an unknown name and
  // two names joined. The last two expect no members, since the complete remaining text has to
  // equal one section name.
  struct {
    std::string param;
    std::vector<std::string> secoes;
  } casos[] = {
      {"", todas},
      {"_tokenapi=segredo", todas},  // the token's item does not choose a section
      {"requestsativas&_tokenapi=segredo", {"RequestsAtivas", "Erros"}},
      {"RequestsAtivas", {"RequestsAtivas", "Erros"}},
      {"tokenapi=x&TotalRequests", {"EstatisticasRequests"}},
      {"infoservidor", {"ServerInfo"}},
      {"processos", {"Processos"}},
      {"outra", {}},
      {"requestsativas&processos", {}},
  };
  for (const auto& c : casos) {
    const std::string texto = InfoJSON(c.param, f.fontes);
    // Empty text means the build failed, whereas an unknown section still gives "{}". Stopping
    // here also keeps the parser from being given empty text.
    ASSERT_FALSE(texto.empty()) << c.param;
    EXPECT_EQ(Membros(json::Parse(texto)), c.secoes) << c.param;
  }
}

TEST(InfoJSON, ShowsTheSourcesItWasGiven) {
  Fixture f;
  json::Value vazio = json::Parse(InfoJSON("", f.fontes));
  // A ring is attached but has no entries, and it gives the same text as the fallback used when
  // there is no ring.
  EXPECT_EQ(json::Serialize(json::Get(vazio, "InfoErros")), R"({"errocount":0,"erros":[]})");
  EXPECT_EQ(json::Serialize(json::Get(vazio, "InfoBancoDados")), R"({"Nome":"demo"})");
  EXPECT_EQ(Membros(json::Get(vazio, "InfoServicos")), std::vector<std::string>{"ZoltDMJobs"});
  EXPECT_EQ(json::Get(json::Get(vazio, "Processos"), "Executaveis").as_array().size(), 1u);

  // Registered after the inputs were set up: the document reads the ring at each call, so the
  // entry shows without rebuilding anything.
  f.erros.Registrar(kTipoErroRequisicao, "/root/x", "", "", "falhou", "", "exe", false);
  json::Value ativas = json::Parse(InfoJSON("requestsativas", f.fontes));
  EXPECT_EQ(json::GetInt(json::Get(ativas, "Erros"), "TotalErros"), 1);

  // A source that fails leaves the answer empty.
  f.leituras.processes_error = "/proc ilegível";
  EXPECT_EQ(InfoJSON("processos", f.fontes), "");
}

TEST(ListarProcessosJSON, ListsTheFamilyWithoutCredentialsAndTotalsPerBase) {
  // The first entry mixes quoted values, credentials and an upper-case base in one line. The later
  // ones each vary one point, such as a quoted password holding a blank and a slash, or a missing
  // base.
  std::vector<ProcessInfo> processos = {
      Processo(100, "ZoltExe",
               "/opt/ZoltExe /nome:\"ZoltExe_Cxx_i0_t1_01_02_03_04_005\" /porta:12010 /con:\"X\" "
               "/usuc:\"QUJD-1\" /senc:\"REVG_2\" /Produto:Orvane",
               uint64_t{50} << 20),
      Processo(101, "ZoltExe", "/opt/ZoltExe /con:x /USU:joao /SEN:\"a /b\""),
      Processo(102, "Zolt", "/opt/Zolt /con:y /porta:8080"),
      Processo(103, "VemoExe", "/opt/VemoExe /porta:9000"),  // listed, no base
      Processo(104, "", "ZoltExe /con:y"),                   // no executable name: the command line counts
      Processo(105, "PirelExe", "/opt/PirelExe /con:x"),     // the broker's own worker program
      Processo(106, "bash", "bash -c ZoltExe /con:x"),
  };
  json::Value doc = ListarProcessosJSON(processos, uint64_t{2} << 30);
  const json::Array& lista = json::Get(doc, "Executaveis").as_array();
  // Processes 100 to 104 are listed. 105 has a name with neither prefix, and 106 is named "bash",
  // whatever its command line mentions.
  ASSERT_EQ(lista.size(), 5u);
  const json::Value& primeiro = lista[0];
  EXPECT_EQ(Membros(primeiro),
            (std::vector<std::string>{"Nome", "Base", "Inicio", "Threads", "PID", "Memoria", "MemoriaTotal"}));
  // Both credential switches are gone with their values, and the switches around them remain,
  // lower-cased.
  EXPECT_EQ(json::GetString(primeiro, "Nome"),
            "/opt/zoltexe /nome:\"zoltexe_cxx_i0_t1_01_02_03_04_005\" /porta:12010 /con:\"x\" /produto:orvane");
  EXPECT_EQ(json::GetString(primeiro, "Base"), "x");
  EXPECT_EQ(json::GetString(primeiro, "PID"), "100");
  EXPECT_EQ(json::GetString(primeiro, "Threads"), "3");
  EXPECT_EQ(json::GetString(primeiro, "Memoria"), "50.00 MB");
  // 2 << 30 bytes divided by 1024 * 1024 is 2048; the thousands get no separator.
  EXPECT_EQ(json::GetString(primeiro, "MemoriaTotal"), "2048.00 MB");
  // The quoted password `"a /b"` goes as a whole; cutting at its inner slash would have left `/b"`
  // behind.
  EXPECT_EQ(json::GetString(lista[1], "Nome"), "/opt/zoltexe /con:x");
  EXPECT_EQ(json::GetString(lista[3], "Base"), "");
  // Base x counts 100 and 101, base y counts 102 and 104. Process 103 has no base, so the total is
  // 4 although five are listed.
  EXPECT_EQ(json::Serialize(json::Get(doc, "Totais")),
            R"([{"Base":"x","Total":2},{"Base":"y","Total":2},{"Base":"Total","Total":4}])");
}

TEST(RemoverCredenciais, CutsEveryCredentialSwitch) {
  // Switches may begin with "/", "-" or "\" and in either case. Longer names such as `/usuario:`
  // and `/senhas` stay, and so does `/usu:` inside another switch's value, as in `/con:a/usu:b`. A
  // bare `/sen` is cut even without a value.
  struct {
    std::string linha, limpa;
  } casos[] = {
      {"ZoltExe /usu:joao /sen:123 /porta:1", "ZoltExe /porta:1"},
      {"/USUC:abc /SENC:def /porta:1", "/porta:1"},
      {"ZoltExe /senc:\"x /y\" /con:demo", "ZoltExe /con:demo"},  // a quoted value runs to its quote
      {"ZoltExe -usu:a \\sen:b /con:demo", "ZoltExe /con:demo"},
      {"ZoltExe /sen:minha senha /con:demo", "ZoltExe /con:demo"},  // up to the next switch
      {"ZoltExe /usuario:x /senhas /con:a/usu:b", "ZoltExe /usuario:x /senhas /con:a/usu:b"},
      {"ZoltExe /sen", "ZoltExe"},
  };
  for (const auto& c : casos) EXPECT_EQ(RemoverCredenciais(c.linha), c.limpa) << c.linha;
}

TEST(InfoServicosJSON, OneMemberPerBusinessServerInOrder) {
  FakeClock clock;
  ZoltOptions o = LerOpcoesZolt(platform::os::Switches({"/porta:0", "/bind:127.0.0.1"}));
  TZoltDMServerContainer c(clock, {.opcoes = o, .parts = nullptr, .console = nullptr, .pasta_socket = {}});
  broker::core::Statistics estatisticas(clock, [](std::string_view) {});
  RequestErrors erros(clock);
  SystemDescriptorProbe sonda;
  PackagesRequestTrace trace;
  // The jobs server gets its services here, which is what lets its list of names be compared
  // exactly below.
  AdicionarServicosJobs(c.Servidor("TZoltDMJobs"),
                        std::make_shared<ForwardingDeps>(estatisticas, erros, clock, c, sonda, trace));
  json::Value doc = InfoServicosJSON(c);
  EXPECT_EQ(Membros(doc), (std::vector<std::string>{"VemoDMMenus", "VemoDMRelatorio", "VemoDMConsulta",
                                                    "VemoDMDadosGerais", "VemoDMDadosObjetos", "VemoDMCadastros",
                                                    "VemoDMIntegracao", "VemoDMProcesso", "ZoltDMJobs"}));
  EXPECT_EQ(json::Serialize(json::Get(doc, "ZoltDMJobs")),
            R"({"Root":"TZoltDMJobs","Servicos":["Executar","ProcessoExecutar"]})");
  // The member name and the REST root differ here, so this catches a table row whose two halves
  // are swapped or assumed equal.
  EXPECT_EQ(json::GetString(json::Get(doc, "VemoDMIntegracao"), "Root"), "integracao");
}

TEST(EsperaSleep, DecimalMillisecondsOrTheDefaultWithinTheLimit) {
  using std::chrono::milliseconds;
  // "9223372036854775807" is the largest int64, so it parses and is cut to the limit. The 20-digit
  // text does not fit and counts as not a number, giving 1000. "ms=250" also gives 1000, because
  // the whole text has to be a number.
  const struct {
    std::string param;
    milliseconds espera;
  } casos[] = {{"250", milliseconds(250)}, {"", milliseconds(1000)},     {"ms=250", milliseconds(1000)},
               {"abc", milliseconds(1000)}, {"-5", milliseconds(0)},      {"0", milliseconds(0)},
               {"99999999999999999999", milliseconds(1000)}, {"600001", milliseconds(600'000)},
               {"9223372036854775807", milliseconds(600'000)}};
  for (const auto& c : casos) EXPECT_EQ(EsperaSleep(c.param, milliseconds(600'000)), c.espera) << c.param;
  // The limit applies to the default too, not just to values the caller sends.
  EXPECT_EQ(EsperaSleep("", milliseconds(300)), milliseconds(300));
}

TEST(ServicosDiagnostico, EchoAndSleepAnswerTheirParameterTextAndAreListedWhileTheyRun) {
  testing::BusinessFixture f;
  std::vector<std::string> ativas;
  // The hook runs during a wait, that is while a `Sleep` handler is still inside its call, and
  // notes which requests are active at that moment.
  f.clock.SetInstantWaits([&](int) {
    for (const auto& a : f.estatisticas.RequestsAtivas()) ativas.push_back(a.Methodo);
  });
  const auto eco = f.Chamar("GET", "/TnInfo/Echo?a=1&b=2");
  EXPECT_EQ(eco.status, 200);
  EXPECT_EQ(eco.body, "a=1&b=2");
  EXPECT_EQ(eco.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(f.Chamar("GET", "/TnInfo/Echo").body, "");

  // Empties the record of waits, so that the later comparison holds those of the two `Sleep` calls
  // alone.
  f.clock.TakeWaits();
  const auto s1 = f.Chamar("GET", "/TnInfo/Sleep?250");
  const auto s2 = f.Chamar("GET", "/TnInfo/Sleep?ms=250");
  EXPECT_EQ(s1.status, 200);
  EXPECT_EQ(s1.body, "250");
  EXPECT_EQ(s2.body, "ms=250");
  EXPECT_EQ(f.clock.TakeWaits(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                                          std::chrono::milliseconds(1000)}));
  // One entry per `Sleep`, with the name in upper case as the statistics hold it. `Echo` does not
  // wait, so the hook never sees it.
  EXPECT_EQ(ativas, (std::vector<std::string>{"TNINFO.SLEEP", "TNINFO.SLEEP"}));
  // Both handlers have returned, so their entries must have left the active list.
  EXPECT_TRUE(f.estatisticas.RequestsAtivas().empty());
  // Neither route takes an executor, so no obtain or stop event is recorded.
  EXPECT_TRUE(f.Eventos().empty());
}

TEST(ServicosDiagnostico, PerfRunsOnAnExecutorWithTheToken) {
  testing::BusinessFixture f;
  for (const char* rota : {"Perf1", "Perf2"}) {
    const auto a = f.Chamar("GET", std::string("/TnInfo/") + rota + "?_tokenapi=T0k3n");
    EXPECT_EQ(a.status, 200);
    // The recorder shows which module method really ran, so crossed routes would fail here even if
    // both answered 200.
    EXPECT_EQ(f.modulo->recorder.last().method, std::string("nInfo") + rota);
    EXPECT_EQ(json::GetString(json::Parse(a.body), "method"), std::string("nInfo") + rota);
  }
  // Each call stops its executor before the next one obtains another; a missing "parar" would mean
  // one was not given back.
  EXPECT_EQ(f.Eventos(), (std::vector<std::string>{"obter 1", "parar 1", "obter 2", "parar 2"}));
  const auto recusa = f.Chamar("GET", "/TnInfo/Perf2");
  EXPECT_EQ(recusa.status, 500);
  // Still the four events from before: the call without a token is refused before an executor is
  // obtained.
  EXPECT_EQ(f.Eventos().size(), 4u);
}

}  // namespace
}  // namespace jobs::server
