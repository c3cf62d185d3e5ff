// Known secrets through the real programs: a database password, the job
// server's API token, a broker URL's password and a session token in request
// URLs. Each case drives the calls that write logs, journals, request files
// and caches (forwarded calls, a job run, errors, a slow request), samples the
// command line of every process the program started while it runs, stops it,
// and then looks for each secret, plain or URL-encoded, in every file of its
// folder (the programs aside), in those command lines and in the answers.
// Cipher texts on command lines are allowed; plain texts nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jobs/model/job_package.h"
#include "jobs/server/testing/zolt_under_test.h"
#include "platform/cipher/cipher.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"
#include "platform/settings/settings.h"
#include "worker/testing/fake_broker.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
namespace json = platform::json;
using jobs::server::testing::ZoltUnderTest;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::ProgramUnderTest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;
using platform::os::testing::WaitForCondition;
using worker::testing::BrokerCall;

// Each holds a character that URL encoding changes, so both forms are looked for.
constexpr char kSenhaBancoSqlite[] = "Banco$Senha-71Qx";
constexpr char kTokenApi[] = "Api$Token-5Rw";
constexpr char kSenhaBroker[] = "Broker$Senha-3Kz";
constexpr char kTokenSessao[] = "Sessao$Token-8Mv";
constexpr char kSegredoInstalacao[] = "segredo-do-teste-de-segredos";

std::string Ler(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The database of a case: PostgreSQL when the test server runs (its password
// is then the database password), else SQLite with a password of its own in
// the connection file and on the credential switches.
struct Banco {
  std::unique_ptr<db::testing::TestDatabase> db;
  std::string usuario;
  std::string senha;

  static Banco Criar() {
    Banco b;
    if (auto pg = db::testing::ServidorPgDeTeste()) {
      b.db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kPostgres);
      b.usuario = pg->user;
      b.senha = pg->password;
    } else {
      b.db = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
      b.usuario = "operador";
      b.senha = kSenhaBancoSqlite;
    }
    return b;
  }
};

// The secrets and every text they must never show in.
class Segredos {
 public:
  explicit Segredos(std::string senha_banco)
      : segredos_{{"senha do banco", std::move(senha_banco)},
                  {"token da API", kTokenApi},
                  {"senha do broker", kSenhaBroker},
                  {"token de sessão", kTokenSessao}} {}

  // Where `texto` (named `onde`) leaks: one line per secret found, with the
  // text around it.
  void Verificar(const std::string& onde, std::string_view texto, std::vector<std::string>& vazamentos) const {
    for (const auto& [nome, valor] : segredos_) {
      const std::string codificado = platform::rest::UrlEncode(valor);
      for (const auto& [forma, procurado] : {std::pair{"plano", valor}, std::pair{"codificado", codificado}}) {
        if (forma == std::string_view("codificado") && codificado == valor) continue;
        const size_t em = texto.find(procurado);
        if (em == std::string_view::npos) continue;
        const size_t de = em < 80 ? 0 : em - 80;
        vazamentos.push_back(onde + ": " + nome + " (" + forma + ") em \"" +
                             std::string(texto.substr(de, em - de + procurado.size() + 80)) + "\"");
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> segredos_;
};

// Every file under `pasta` but the programs: the settings the test wrote hold
// only cipher texts. Answers the files it read, by their paths under `pasta`.
std::vector<std::string> VerificarArquivos(const Segredos& segredos, const fs::path& pasta,
                                           std::vector<std::string>& vazamentos) {
  std::vector<std::string> lidos;
  for (const auto& e : fs::recursive_directory_iterator(pasta)) {
    if (!e.is_regular_file() || (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none) continue;
    const std::string texto = Ler(e.path());
    lidos.push_back(fs::relative(e.path(), pasta).string());
    segredos.Verificar("arquivo " + lidos.back(), texto, vazamentos);
  }
  return lidos;
}

// Samples, every few milliseconds, the command line of every process below
// the roots (not the roots: the test gives them their switches). A child
// between its fork and its exec still shows its parent's line, so a line equal
// to its parent's is not taken. Stops when destroyed.
class AmostraDeLinhas {
 public:
  AmostraDeLinhas() : thread_([this](std::stop_token parar) { Rodar(parar); }) {}

  void Raiz(pid_t pid) {
    platform::MutexLock lock(mu_);
    raizes_.insert(pid);
  }

  // Every line seen, as "<program> <pid>: <line>".
  std::set<std::string> Linhas() const {
    platform::MutexLock lock(mu_);
    return linhas_;
  }

 private:
  void Rodar(std::stop_token parar) {
    auto tabela = platform::os::NewProcessTable();
    while (!parar.stop_requested()) {
      std::set<pid_t> raizes;
      {
        platform::MutexLock lock(mu_);
        raizes = raizes_;
      }
      std::map<pid_t, platform::os::ProcessInfo> por_pid;
      std::multimap<pid_t, pid_t> filhos;
      for (auto& p : tabela->List()) {
        filhos.emplace(p.ppid, p.pid);
        por_pid[p.pid] = std::move(p);
      }
      std::vector<pid_t> pendentes(raizes.begin(), raizes.end());
      std::set<std::string> vistas;
      while (!pendentes.empty()) {
        const pid_t pai = pendentes.back();
        pendentes.pop_back();
        auto [de, ate] = filhos.equal_range(pai);
        for (auto it = de; it != ate; ++it) {
          const platform::os::ProcessInfo& f = por_pid[it->second];
          pendentes.push_back(f.pid);
          if (f.state == 'Z' || f.command_line == por_pid[pai].command_line) continue;
          vistas.insert(f.exe_name + " " + std::to_string(f.pid) + ": " + f.command_line);
        }
      }
      {
        platform::MutexLock lock(mu_);
        linhas_.insert(vistas.begin(), vistas.end());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  mutable platform::Mutex mu_;
  std::set<pid_t> raizes_ GUARDED_BY(mu_);
  std::set<std::string> linhas_ GUARDED_BY(mu_);
  std::jthread thread_;
};

// What a case found: the leaks, the files read and the command lines seen.
struct Varredura {
  std::vector<std::string> vazamentos;
  std::vector<std::string> arquivos;
  std::vector<std::string> linhas;  // "<program> <pid>: <command line>"
};

// Looks for the secrets in the files of `pasta` (VerificarArquivos), the
// command lines `amostra` saw and the `respostas`.
Varredura Varrer(const Segredos& segredos, const fs::path& pasta, const AmostraDeLinhas& amostra,
                 const std::vector<std::string>& respostas) {
  Varredura v;
  v.arquivos = VerificarArquivos(segredos, pasta, v.vazamentos);
  const std::set<std::string> vistas = amostra.Linhas();
  v.linhas.assign(vistas.begin(), vistas.end());
  for (const std::string& l : v.linhas) segredos.Verificar("linha de comando", l, v.vazamentos);
  for (const std::string& r : respostas) segredos.Verificar("resposta", r, v.vazamentos);
  return v;
}

// A program folder's own installation secret (0600), so the cipher texts the
// test writes are the program's.
void EscreverSegredoInstalacao(const fs::path& pasta) {
  std::ofstream(pasta / "Orvane.ini") << "[" << platform::settings::kCipherSection << "]\n"
                                      << platform::settings::kCipherSecretKey << "=" << kSegredoInstalacao << "\n";
  fs::permissions(pasta / "Orvane.ini", fs::perms::owner_read | fs::perms::owner_write);
}

// Texts enciphered under the secret above, as the programs' folders read them.
class Cifras {
 public:
  Cifras() { EscreverSegredoInstalacao(pasta_.path()); }
  std::string Cifrar(std::string_view texto) const {
    platform::os::SetProgramFolderForTest(pasta_.path().string());
    std::string cifra = platform::cipher::Cripto(texto);
    platform::os::SetProgramFolderForTest({});
    return cifra;
  }

 private:
  platform::os::testing::TempDir pasta_{"cifras"};
};

// The database as section "teste" of the folder's connection file, the
// password set in it enciphered (a SQLite section keeps it unused).
void EscreverConexao(const Banco& banco, const fs::path& pasta) {
  platform::os::SetProgramFolderForTest(pasta.string());
  const std::string ini = (pasta / "Orvane.conexao.ini").string();
  banco.db->EscreverSecaoIni(ini, "teste");
  if (banco.db->Tipo() == db::testing::DatabaseKind::kSqlite) {
    std::ofstream(ini, std::ios::app) << "Usuario=" << banco.usuario
                                      << "\nSenha=" << platform::cipher::Cripto(banco.senha) << "\n";
  }
  platform::os::SetProgramFolderForTest({});
}

// The broker twice: plain, then with a password in its URL (which the HTTP
// client refuses, so the calls to it fail and are retried).
std::string UrlsDoBroker(const worker::testing::FakeBroker& broker) {
  return broker.Url() + ";http://usuario:" + std::string(kSenhaBroker) + "@127.0.0.1:" + std::to_string(broker.port());
}

std::string Sessao() { return "token=" + platform::rest::UrlEncode(kTokenSessao); }
std::string Api() { return "_tokenapi=" + platform::rest::UrlEncode(kTokenApi); }

RawAnswer Chamar(uint16_t porta, std::string_view metodo, std::string_view alvo, std::string_view corpo = {}) {
  return RawHttpClient::Tcp(porta, "127.0.0.1", std::chrono::seconds(60)).Exchange(MakeRequest(metodo, alvo, corpo));
}

// A call that may fail at the transport; its answer, or the failure's text.
std::string Tentar(uint16_t porta, std::string_view metodo, std::string_view alvo, std::string_view corpo = {}) {
  try {
    const RawAnswer a = Chamar(porta, metodo, alvo, corpo);
    return std::to_string(a.status) + " " + a.body;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A trace file for every forwarded request (the packages' cloud trace).
void LigarTrace(const fs::path& pasta) { std::ofstream(pasta / "cloud.trace") << ""; }

// Whether any of `v` holds `parte`.
bool Algum(const std::vector<std::string>& v, std::string_view parte) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.find(parte) != std::string::npos; });
}

// Whether a process of `programa` is among the sampled `linhas`.
bool Rodou(const std::vector<std::string>& linhas, const std::string& programa) {
  return std::any_of(linhas.begin(), linhas.end(), [&](const std::string& l) { return l.starts_with(programa + " "); });
}

std::string Listar(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "\n  " + s;
  return out;
}

// Zolt with its executors on a database whose job service names it, started
// as its controller starts it (credentials enciphered on its switches), with
// a notify broker whose URL has a password and its request trace on.
TEST(SecretsEndToEnd, ZoltAndItsExecutorsKeepEverySecretOutOfFilesAndCommandLines) {
  Banco banco = Banco::Criar();
  ASSERT_TRUE(banco.db);
  banco.db->CarregarArquivoSql("data/schema.sql");
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  {
    auto con = banco.db->Conectar();
    con->ExecuteDirect("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA, TOKENAPIVEMO) VALUES (1, :t)",
                       {{"t", std::string(kTokenApi)}});
    con->ExecuteDirect("INSERT INTO JobConfigServico (CODIGOJOBCONFIGSERVICO, HABILITADO, HOST, PORTA, "
                       "QUANTIDADETHREADS) VALUES (1, '1', 'localhost', :p, 1)",
                       {{"p", int64_t{porta}}});
    con->ExecuteDirect("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA, SOBDEMANDA, UNIDADE, QUANTIDADE) "
                       "VALUES (2, 1, '0', 3, 1)");
    con->ExecuteDirect("INSERT INTO JOBOBJETO (CODIGOJOB, CODIGOJOBOBJETO, NOMECLASSE) VALUES (2, 1, 'DemoEco')");
    con->ExecuteDirect("INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, "
                       "CODIGOESTAB, EXECUTARIMEDIATO, DATAHORAPROXEXEC, STATUS) "
                       "VALUES (2, 1, 1, 7, 1, '0', :p, 1)",
                       {{"p", db::MontarDataHora(2099, 1, 1, 0, 0, 0)}});
    con->ExecuteDirect(
        "INSERT INTO JOBCONFIGURACAODET (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBOBJETO) VALUES (2, 1, 1)");
  }
  const Segredos segredos(banco.senha);
  platform::os::testing::FakeClock relogio;
  worker::testing::FakeBroker broker(relogio);
  AmostraDeLinhas amostra;
  const Cifras cifras;
  auto zolt = std::make_unique<ZoltUnderTest>(
      ZOLT_PATH, ZoltUnderTest::Options{.porta = porta,
                                        .args = {"/servico", "/log", "/con:teste",
                                                 "/usuC:\"" + cifras.Cifrar(banco.usuario) + "\"",
                                                 "/senC:\"" + cifras.Cifrar(banco.senha) + "\"",
                                                 "/notifyserver:http://usuario:" + std::string(kSenhaBroker) + "@127.0.0.1:" +
                                                     std::to_string(broker.port())},
                                        .zoltexe = ZOLTEXE_PATH,
                                        .antes = [&](const fs::path& pasta) {
                                          EscreverSegredoInstalacao(pasta);
                                          EscreverConexao(banco, pasta);
                                          LigarTrace(pasta);
                                        }});
  amostra.Raiz(zolt->Pid());
  ASSERT_TRUE(zolt->WaitReady()) << zolt->Output();

  std::vector<std::string> respostas;
  auto chamar = [&](std::string_view metodo, const std::string& alvo, std::string_view corpo = {}) {
    RawAnswer a = zolt->Call(metodo, alvo, corpo);
    respostas.push_back(std::to_string(a.status) + " " + a.body);
    return a;
  };
  ASSERT_TRUE(WaitForCondition(
      [&] {
        const json::Value ativo = json::Parse(zolt->Call("POST", "/TZoltDMJobs/Ativo", "{}").body);
        return json::GetString(ativo, "Ativo") == "True";
      },
      300, std::chrono::milliseconds(100)))
      << zolt->Output();

  // Forwarded calls: one that works, one that fails on the executor, one
  // refused before it, one to an unknown route.
  EXPECT_EQ(chamar("POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=DemoEco&" + Api() + "&" + Sessao(),
                   R"({"a":1})")
                .status,
            200);
  EXPECT_EQ(chamar("POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=DemoErro&" + Api() + "&" + Sessao(), "{}")
                .status,
            500);
  EXPECT_EQ(chamar("GET", "/TVemoDMMenus/Pegar?" + Api() + "&" + Sessao()).status, 400);
  EXPECT_NE(chamar("GET", "/TVemoDMMenus/Pegar?_tokenapi=errado&" + Sessao()).status, 200);
  chamar("GET", "/TnInfo/NaoExiste?" + Api() + "&" + Sessao());
  // The echo answers the caller its own query: only its log lines count.
  EXPECT_EQ(zolt->Call("GET", "/TnInfo/Echo?" + Sessao()).status, 200);

  // A slow request, seen while it runs.
  std::thread lenta([&] { Tentar(porta, "GET", "/TnInfo/Sleep?1500&" + Sessao()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  chamar("GET", "/TnInfo/Info?" + Sessao());
  lenta.join();

  // A job run: queued by a call with the token, posted by the job server's
  // own thread with the stored one.
  EXPECT_EQ(chamar("POST", "/TZoltDMJobs/ExecutarAgora?" + Api() + "&" + Sessao(),
                   R"({"ACTIONNAME":"DemoEco","pCodigoJob":"2","pCodigoJobCfg":"1","pObjetoJob":"1"})")
                .body,
            "Agendamento adicionado")
      << zolt->Output();
  auto con = banco.db->Conectar();
  EXPECT_TRUE(WaitForCondition(
      [&] {
        auto rows = con->Abrir("SELECT STATUS FROM JOBBUILD WHERE CODIGOJOB = 2");
        return !rows->Eof() &&
               rows->Fields(0).AsInteger() == static_cast<int>(jobs::model::TnStatusBuildJob::kFinalizado);
      },
      300, std::chrono::milliseconds(100)))
      << zolt->Output();
  chamar("GET", "/TnInfo/Info?" + Sessao());

  EXPECT_TRUE(zolt->Terminate()->Success()) << zolt->Output();
  Varredura v = Varrer(segredos, zolt->Folder(), amostra, respostas);
  for (auto rows = con->Abrir("SELECT MENSAGEMERRO, CONTEUDO FROM JOBBUILD"); !rows->Eof(); rows->Next()) {
    segredos.Verificar("JOBBUILD", rows->Fields(0).AsString() + rows->Fields(1).AsString(), v.vazamentos);
  }
  EXPECT_TRUE(v.vazamentos.empty()) << Listar(v.vazamentos);
  // The scan read the logs of both programs and the request files.
  EXPECT_TRUE(Algum(v.arquivos, "temp/Zolt.log") && Algum(v.arquivos, "temp/ZoltExe.log") &&
              Algum(v.arquivos, ".request"))
      << Listar(v.arquivos);
  EXPECT_TRUE(Rodou(v.linhas, "ZoltExe")) << Listar(v.linhas);
}

// A VemoExe node registered with a broker whose URL has a password, on the
// database's connection, starting a clone whose session holds the database
// password enciphered; calls to both carry the session token.
TEST(SecretsEndToEnd, AVemoExeNodeAndItsClonesKeepEverySecretOutOfFilesAndCommandLines) {
  Banco banco = Banco::Criar();
  ASSERT_TRUE(banco.db);
  banco.db->CarregarDemo();
  const Segredos segredos(banco.senha);
  platform::os::testing::FakeClock relogio;
  worker::testing::FakeBroker broker(relogio);
  const Cifras cifras;
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  int faixa = 0;
  do {
    faixa = platform::os::testing::FreeLoopbackPort();
  } while (faixa >= 65535 || faixa + 1 == porta || platform::os::PortInUse(faixa + 1, "127.0.0.1"));
  AmostraDeLinhas amostra;
  ProgramUnderTest no(VEMOEXE_PATH, "VemoExe",
                      {"/porta:" + std::to_string(porta), "/servidorhttp:\"" + UrlsDoBroker(broker) + "\"",
                       "/ReservaPortaIni:" + std::to_string(faixa), "/ReservaPortaFim:" + std::to_string(faixa + 1),
                       "/con:teste", "/log"},
                      [&](const fs::path& pasta) {
                        EscreverSegredoInstalacao(pasta);
                        EscreverConexao(banco, pasta);
                        LigarTrace(pasta);
                      });
  amostra.Raiz(no.Pid());
  ASSERT_TRUE(no.WaitReady(porta)) << no.Output();
  EXPECT_TRUE(broker.WaitForCalls("RegistrarServidor", 1)) << no.Output();

  std::vector<std::string> respostas;
  auto chamar = [&](uint16_t p, std::string_view metodo, const std::string& alvo, std::string_view corpo = {}) {
    const std::string r = Tentar(p, metodo, alvo, corpo);
    respostas.push_back(r);
    return r;
  };
  chamar(porta, "GET", "/root/Carregar?_ANomeClient=Cliente&_AIdProgresso=1&" + Sessao());
  // (Interface calls would wait for the main thread, which keeps retrying the
  // broker it cannot reach.)
  // The echo answers the caller its own query: only its log lines count.
  Tentar(porta, "GET", "/root/VemoDmDadosGeraisEcho?eco&" + Sessao());
  chamar(porta, "GET",
         "/root/VemoDMConsultaPegar?_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10&" +
             Sessao());
  chamar(porta, "GET", "/root/VemoDMConsultaPegar?_AActionName=x&" + Sessao());  // 400
  chamar(porta, "GET", "/root/NaoExiste?" + Sessao());                          // unknown route
  chamar(porta, "POST", "/root/VemoDMCadastrosInserir?" + Sessao(), "{}");       // 500
  std::thread lenta([&] { Tentar(porta, "GET", "/root/VemoDmDadosGeraisSleep?1500&" + Sessao()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  chamar(porta, "POST", "/root/nCloneControl.GetInfo?" + Sessao(), "[]");
  lenta.join();

  // A clone: the broker's session carries the password enciphered.
  const json::Object sessao{{"Conexao", "teste"}, {"Usuario", banco.usuario}, {"Senha", cifras.Cifrar(banco.senha)}};
  const json::Array args{json::Value("cliente_segredo"),
                         json::Value(platform::cipher::Base64Encode(json::Serialize(sessao))), json::Value(nullptr)};
  RawAnswer iniciado = Chamar(porta, "POST", "/root/nCloneControl.CloneStart", json::Serialize(args));
  ASSERT_EQ(iniciado.status, 200) << iniciado.body;
  const json::Value clone = json::Get(json::Parse(iniciado.body), "result").as_array().at(0);
  const auto pid_clone = static_cast<pid_t>(json::GetInt(clone, "PID"));
  const auto porta_clone = static_cast<uint16_t>(json::GetInt(clone, "Porta"));
  ASSERT_GT(pid_clone, 0) << iniciado.body;
  amostra.Raiz(pid_clone);  // its own children, should it lose its node
  EXPECT_TRUE(WaitForCondition([&] { return chamar(porta_clone, "GET", "/root/timestamp").starts_with("200"); },
                               400, std::chrono::milliseconds(50)));
  chamar(porta_clone, "GET", "/root/ServicoModulo.Echo?_AString=eco&" + Sessao());
  chamar(porta_clone, "GET", "/root/NaoExiste?" + Sessao());
  chamar(porta, "POST", "/root/nCloneControl.GetInfo?" + Sessao(), "[]");
  chamar(porta, "POST", "/root/nCloneControl.CloneFinalize?" + Sessao(), R"(["cliente_segredo"])");
  platform::os::KillProcess(pid_clone);
  EXPECT_TRUE(WaitForCondition([&] { return !platform::os::ProcessAlive(pid_clone); }));

  EXPECT_TRUE(no.Terminate()->Success()) << no.Output();
  Varredura v = Varrer(segredos, no.Folder(), amostra, respostas);
  for (const BrokerCall& c : broker.Calls()) {
    segredos.Verificar("chamada ao broker " + c.route, c.query + " " + c.body, v.vazamentos);
  }
  EXPECT_TRUE(v.vazamentos.empty()) << Listar(v.vazamentos);
  EXPECT_TRUE(Algum(v.arquivos, "temp/VemoExe.log") && Algum(v.arquivos, "temp/clone-")) << Listar(v.arquivos);
  // The clone was seen, with its brokers enciphered.
  EXPECT_TRUE(Algum(v.linhas, "/ServidorHttpC:")) << Listar(v.linhas);
}

// The ZoltExe controller registered with a broker whose URL has a password,
// running the job server of a database whose password Zolt.ini holds
// enciphered; that job server starts an executor for a call with the tokens.
TEST(SecretsEndToEnd, TheZoltExeControllerAndItsJobServersKeepEverySecretOutOfFilesAndCommandLines) {
  Banco banco = Banco::Criar();
  ASSERT_TRUE(banco.db);
  banco.db->CarregarArquivoSql("data/schema.sql");
  banco.db->Conectar()->ExecuteDirect("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA, TOKENAPIVEMO) VALUES (1, :t)",
                                      {{"t", std::string(kTokenApi)}});
  const Segredos segredos(banco.senha);
  platform::os::testing::FakeClock relogio;
  worker::testing::FakeBroker broker(relogio);
  const Cifras cifras;
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  int faixa = platform::os::testing::FreeLoopbackPort();
  if (faixa > 65535 - 100) faixa -= 100;
  AmostraDeLinhas amostra;
  ProgramUnderTest controlador(
      ZOLTEXE_PATH, "ZoltExe",
      {"/porta:" + std::to_string(porta), "/servidorhttp:\"" + UrlsDoBroker(broker) + "\"",
       "/ReservaPortaIni:" + std::to_string(faixa), "/ReservaPortaFim:" + std::to_string(faixa + 99)},
      [&](const fs::path& pasta) {
        fs::copy_file(ZOLT_PATH, pasta / "Zolt");
        EscreverSegredoInstalacao(pasta);
        EscreverConexao(banco, pasta);
        LigarTrace(pasta);
        std::ofstream(pasta / "ZoltExe.ini") << "[supervisao]\nciclotestesegundos=1\n";
        std::ofstream(pasta / "Zolt.ini") << "[global]\nsleep_start_secs=1\n[teste]\nusuario=" << banco.usuario
                                          << "\nsenha=" << cifras.Cifrar(banco.senha) << "\n";
      });
  amostra.Raiz(controlador.Pid());
  ASSERT_TRUE(controlador.WaitReady(porta)) << controlador.Output();

  std::vector<std::string> respostas;
  auto chamar = [&](uint16_t p, std::string_view metodo, const std::string& alvo, std::string_view corpo = {}) {
    const std::string r = Tentar(p, metodo, alvo, corpo);
    respostas.push_back(r);
    return r;
  };
  const std::string sessao = platform::cipher::Base64Encode(R"({"Conexao":"teste"})");
  int porta_zolt = 0;
  ASSERT_TRUE(WaitForCondition(
      [&] {
        const std::string r =
            chamar(porta, "POST", "/root/nCloneControl.CloneStart?" + Sessao(), R"(["x",")" + sessao + R"(",null])");
        if (!r.starts_with("200 ")) return false;
        const json::Value d = json::Get(json::Parse(r.substr(4)), "result").as_array().at(0);
        if (json::GetBool(d, "Erro")) return false;
        porta_zolt = static_cast<int>(json::GetInt(d, "Porta"));
        return chamar(static_cast<uint16_t>(porta_zolt), "GET", "/root/timestamp").starts_with("200");
      },
      600, std::chrono::milliseconds(100)))
      << controlador.Output();
  const auto zolt = static_cast<uint16_t>(porta_zolt);
  EXPECT_TRUE(chamar(zolt, "POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=DemoEco&" + Api() + "&" + Sessao(),
                     "{}")
                  .starts_with("200"));
  chamar(zolt, "POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=DemoErro&" + Api() + "&" + Sessao(), "{}");
  chamar(porta, "POST", "/root/nCloneControl.GetInfo?" + Sessao(), "[]");
  chamar(porta, "GET", "/root/NaoExiste?" + Sessao());

  EXPECT_TRUE(controlador.Terminate()->Success()) << controlador.Output();
  Varredura v = Varrer(segredos, controlador.Folder(), amostra, respostas);
  EXPECT_TRUE(v.vazamentos.empty()) << Listar(v.vazamentos);
  EXPECT_TRUE(Algum(v.arquivos, "temp/Zolt.log") && Algum(v.arquivos, "temp/ZoltExe.log")) << Listar(v.arquivos);
  // The job server (its brokers enciphered) and its executor were seen.
  EXPECT_TRUE(Algum(v.linhas, "/notifyserverC:") && Rodou(v.linhas, "ZoltExe")) << Listar(v.linhas);
}

}  // namespace
}  // namespace jobs::executor
