// The real ZoltExe as a controller of two SQLite databases: two real Zolt
// processes on the computed ports, one killed with SIGKILL and started again
// at the next cycle, one ended when its section goes, and the sections it
// cannot run logged while the others keep running. The cycle is shortened to
// a second through the test-only setting of ZoltExe.ini ([supervisao]
// ciclotestesegundos).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "platform/cipher/cipher.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"
#include "worker/testing/fake_broker.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
namespace json = platform::json;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;

constexpr char kSenha[] = "senha-plana-do-operador";

std::string Ler(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A database section of Zolt.ini, its password enciphered with the secret of `pasta`.
std::string Secao(const fs::path& pasta, const std::string& nome) {
  platform::os::SetProgramFolderForTest(pasta.string());
  const std::string senha = platform::cipher::Cripto(kSenha);
  platform::os::SetProgramFolderForTest({});
  return "[" + nome + "]\nusuario=operador\nsenha=" + senha + "\n";
}

class ControllerIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    demo_ = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
    outra_ = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
    demo_->CarregarArquivoSql("data/schema.sql");
    outra_->CarregarArquivoSql("data/schema.sql");
    porta_ = platform::os::testing::FreeLoopbackPort();
    // Listening ports from the range's first 50, executor ranges after them.
    faixa_ = platform::os::testing::FreeLoopbackPort();
    if (faixa_ > 65535 - 200) faixa_ -= 200;

    exe_ = std::make_unique<platform::rest::testing::ProgramUnderTest>(
        ZOLTEXE_PATH, "ZoltExe",
        std::vector<std::string>{"/porta:" + std::to_string(porta_), "/servidorhttp:\"" + broker_.Url() + "\"",
                                 "/ReservaPortaIni:" + std::to_string(faixa_),
                                 "/ReservaPortaFim:" + std::to_string(faixa_ + 199)},
        [&](const fs::path& pasta) {
          fs::copy_file(ZOLT_PATH, pasta / "Zolt");
          {
            std::ofstream(pasta / "Orvane.ini") << "[Cripto]\nSegredoInstalacao=segredo-do-teste-do-controlador\n";
            fs::permissions(pasta / "Orvane.ini", fs::perms::owner_read | fs::perms::owner_write);
          }
          const std::string conexoes = (pasta / "Orvane.conexao.ini").string();
          demo_->EscreverSecaoIni(conexoes, "demo");
          outra_->EscreverSecaoIni(conexoes, "outra");
          // A database whose job server cannot open it.
          std::ofstream(conexoes, std::ios::app) << "\n[quebrada]\nDriver=sqlite\nArquivo=/nao/existe/quebrada.db\n";
          std::ofstream(pasta / "ZoltExe.ini") << "[supervisao]\nciclotestesegundos=1\n";
          zolt_ini_ = pasta / "Zolt.ini";
          std::ofstream(zolt_ini_) << "[global]\nsleep_start_secs=2\n"
                                   << Secao(pasta, "demo") << Secao(pasta, "outra")
                                   << Secao(pasta, "faltando")  // not in the connection INI
                                   << "[ruim]\nusuario=operador\nsenha=nao-cifrada\n" << Secao(pasta, "quebrada");
        });
    ASSERT_TRUE(exe_->WaitReady(porta_)) << exe_->Output();
  }

  void TearDown() override {
    if (!exe_) return;
    const std::vector<pid_t> zolts = Zolts();
    auto status = exe_->Terminate();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << exe_->Output();
    // Its job servers end with it.
    for (pid_t pid : zolts) {
      EXPECT_TRUE(platform::os::testing::WaitForCondition([&] { return !platform::os::ProcessAlive(pid); }))
          << "Zolt " << pid << " outlived its controller";
    }
  }

  RawAnswer Call(const std::string& target, const std::string& body) {
    return RawHttpClient::Tcp(porta_, "127.0.0.1", std::chrono::seconds(60)).Exchange(MakeRequest("POST", target, body));
  }

  // CloneStart's answer for a session of `conexao`.
  json::Value CloneStart(const std::string& conexao) {
    const std::string sessao = platform::cipher::Base64Encode(R"({"Conexao":")" + conexao + R"("})");
    RawAnswer a = Call("/root/nCloneControl.CloneStart", R"(["x",")" + sessao + R"(",null])");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::Parse(a.body).as_object().at("result").as_array().at(0);
  }

  // The port of the running job server of `conexao`, once it runs.
  std::optional<int> Porta(const std::string& conexao) {
    json::Value d = CloneStart(conexao);
    if (json::GetBool(d, "Erro")) return std::nullopt;
    return static_cast<int>(json::GetInt(d, "Porta"));
  }

  // The job servers this controller runs (its children named Zolt).
  std::vector<pid_t> Zolts(const std::string& conexao = {}) {
    std::vector<pid_t> pids;
    for (const auto& p : platform::os::NewProcessTable()->List()) {
      if (p.ppid != exe_->Pid() || p.exe_name != "Zolt" || p.state == 'Z') continue;
      if (conexao.empty() || p.command_line.find("/con:\"" + conexao + "\"") != std::string::npos) {
        pids.push_back(p.pid);
      }
    }
    return pids;
  }

  std::string Log() const {
    std::string texto;
    for (const auto& e : fs::directory_iterator(exe_->Folder() / "temp")) {
      if (e.path().filename().string().rfind("ZoltExe", 0) == 0) texto += Ler(e.path());
    }
    return texto;
  }

  // Whether a job server answers the readiness call on `porta`.
  static bool Responde(int porta) {
    try {
      return RawHttpClient::Tcp(static_cast<uint16_t>(porta)).Exchange(MakeRequest("GET", "/root/timestamp")).status ==
             200;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  }

  bool Espera(const std::function<bool()>& f) { return platform::os::testing::WaitForCondition(f, 600, std::chrono::milliseconds(100)); }

  platform::os::testing::FakeClock clock_;
  worker::testing::FakeBroker broker_{clock_};
  std::unique_ptr<db::testing::TestDatabase> demo_, outra_;
  uint16_t porta_ = 0;
  int faixa_ = 0;
  fs::path zolt_ini_;
  std::unique_ptr<platform::rest::testing::ProgramUnderTest> exe_;
};

TEST_F(ControllerIntegrationTest, KeepsOneJobServerPerDatabaseRunning) {
  std::optional<int> demo, outra;
  ASSERT_TRUE(Espera([&] {
    demo = Porta("DEMO");  // the database's name in another case
    outra = Porta("outra");
    return demo && outra;
  })) << Log();
  EXPECT_GE(*demo, faixa_);
  EXPECT_LT(*demo, faixa_ + 50);
  EXPECT_GE(*outra, faixa_);
  EXPECT_LT(*outra, faixa_ + 50);
  // Each is a real job server on its port, with its database's executor range.
  // (A job server counts as running once its process outlives the start
  // watch; it may still be opening its listener.)
  for (int p : {*demo, *outra}) EXPECT_TRUE(Espera([&] { return Responde(p); })) << p;
  const std::vector<pid_t> demo_pids = Zolts("demo");
  ASSERT_EQ(demo_pids.size(), 1u);
  const std::string linha = platform::os::NewProcessTable()->CommandLine(demo_pids[0]).value_or("");
  EXPECT_NE(linha.find("/ReservaPortaIni:" + std::to_string(faixa_ + 50) + " "), std::string::npos) << linha;
  EXPECT_NE(linha.find("/bind:127.0.0.1"), std::string::npos) << linha;
  EXPECT_EQ(linha.find(kSenha), std::string::npos);
  EXPECT_EQ(Zolts("outra").size(), 1u);

  json::Value nada = CloneStart("nenhuma");
  EXPECT_EQ(json::Serialize(nada), R"({"mensagem":"Falha ao criar, base nenhuma não encontrada.","Erro":true})");

  // The sections it cannot run are logged; the others keep running.
  ASSERT_TRUE(Espera([&] {
    const std::string log = Log();
    return log.find("Conexão \"faltando\" não existe no arquivo \"Orvane.Conexao.ini\"!") != std::string::npos &&
           log.find("Conexão \"ruim\": a senha do Zolt.ini não pôde ser decifrada.") != std::string::npos &&
           log.find("Falha ao inicializar Jobs para a base \"quebrada\", consulte os logs no cloud.") !=
               std::string::npos;
  })) << Log();

  // GetInfo names the running databases and their active requests; a job
  // server that does not answer leaves its part out.
  RawAnswer info = Call("/root/nCloneControl.GetInfo", "[]");
  ASSERT_EQ(info.status, 200) << info.body;
  json::Value dados = json::Parse(info.body).as_object().at("result").as_array().at(0);
  EXPECT_GE(json::Get(dados, "Bases").as_array().size(), 2u) << info.body;
  EXPECT_TRUE(json::Get(dados, "RequestsAtivas").is_array()) << info.body;
  // Processos: the job servers it started, acted on, without their credentials.
  std::set<std::string> bases_listadas;
  for (const json::Value& e : json::Get(json::Get(dados, "Processos"), "Executaveis").as_array()) {
    const std::string pid = json::Get(e, "PID").as_string().c_str();
    if (pid != std::to_string(demo_pids[0]) && pid != std::to_string(Zolts("outra").at(0))) continue;
    bases_listadas.insert(json::Get(e, "Base").as_string().c_str());
    EXPECT_TRUE(json::Get(e, "Acoes").as_bool()) << info.body;
    const std::string nome = json::Get(e, "Nome").as_string().c_str();
    EXPECT_EQ(nome.find("usuc"), std::string::npos) << nome;
    EXPECT_EQ(nome.find("senc"), std::string::npos) << nome;
  }
  EXPECT_EQ(bases_listadas, (std::set<std::string>{"demo", "outra"})) << info.body;

  // kill -9: the next cycle starts it again on the next free port.
  ASSERT_EQ(::kill(demo_pids[0], SIGKILL), 0);
  std::optional<int> nova;
  ASSERT_TRUE(Espera([&] {
    nova = Porta("demo");
    return nova && *nova != *demo && Zolts("demo").size() == 1;
  })) << Log();
  EXPECT_NE(Zolts("demo")[0], demo_pids[0]);
  EXPECT_TRUE(Espera([&] { return Responde(*nova); })) << *nova;

  // The section goes: its job server is ended, the other keeps its port.
  const std::vector<pid_t> outra_pids = Zolts("outra");
  ASSERT_EQ(outra_pids.size(), 1u);
  {
    std::string texto = Ler(zolt_ini_);
    const size_t inicio = texto.find("[outra]");
    const size_t fim = texto.find('[', inicio + 1);
    texto.erase(inicio, fim - inicio);
    std::ofstream(zolt_ini_) << texto;
  }
  ASSERT_TRUE(Espera([&] { return !Porta("outra") && !platform::os::ProcessAlive(outra_pids[0]); })) << Log();
  EXPECT_EQ(Porta("demo"), nova);
  EXPECT_EQ(Log().find(kSenha), std::string::npos);
}

}  // namespace
}  // namespace jobs::executor
