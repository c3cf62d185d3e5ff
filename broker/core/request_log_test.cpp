#include "broker/core/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/logging.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;
using platform::os::testing::FakeClock;
using platform::os::testing::TempDir;
using platform::os::testing::WaitForCondition;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string Ler(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t Modo(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// `n` lines "<prefix>0".."<prefix>n-1", as the file holds them.
std::string Linhas(const std::string& prefixo, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefixo + std::to_string(i) + "\r\n";
  return out;
}

class RequestLogWriterTest : public ::testing::Test {
 protected:
  std::string Caminho() const { return (dir_.path() / "temp" / std::string(RequestLogWriter::kFileName)).string(); }
  std::string Geracao(int n) const { return RequestLogWriter::GenerationPath(Caminho(), n); }

  void Enfileirar(RequestLogWriter& log, const std::string& prefixo, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(log.Append(prefixo + std::to_string(i)));
  }
  // One period of the writer: it is waiting, the second passes, it takes the lines.
  void UmSegundo(RequestLogWriter& log) {
    clock_.WaitForWaiters(1);
    clock_.Advance(RequestLogWriter::kFlushPeriod);
    ASSERT_TRUE(WaitForCondition([&] { return log.Pending() == 0; }));
  }

  TempDir dir_{"reqlog"};
  FakeClock clock_;
};

TEST_F(RequestLogWriterTest, GenerationNamesKeepTheExtensionLast) {
  EXPECT_EQ(RequestLogWriter::GenerationPath("/a/PirelExeRequests.log", 0), "/a/PirelExeRequests.log");
  EXPECT_EQ(RequestLogWriter::GenerationPath("/a/PirelExeRequests.log", 1), "/a/PirelExeRequests.1.log");
  EXPECT_EQ(RequestLogWriter::GenerationPath("/a/PirelExeRequests.log", 4), "/a/PirelExeRequests.4.log");
}

TEST_F(RequestLogWriterTest, NothingQueuedCreatesNoFile) {
  RequestLogWriter log({.path = Caminho()}, clock_);
  clock_.WaitForWaiters(1);
  clock_.Advance(std::chrono::seconds(5));
  clock_.WaitForWaiters(1);
  log.Stop();
  EXPECT_FALSE(fs::exists(Caminho()));
}

TEST_F(RequestLogWriterTest, LinesQueuedBeforeStopAreWrittenInOrder) {
  RequestLogWriter log({.path = Caminho()}, clock_);
  Enfileirar(log, "antes ", 3);
  UmSegundo(log);
  Enfileirar(log, "parada ", 250);
  log.Stop();  // the clock never reached the next period
  EXPECT_FALSE(log.Active());
  EXPECT_FALSE(log.Append("depois"));
  EXPECT_EQ(Ler(Caminho()), std::string(kBom) + Linhas("antes ", 3) + Linhas("parada ", 250));
  EXPECT_EQ(Modo(Caminho()), 0600u);
}

TEST_F(RequestLogWriterTest, PasswordsAndTokensNeverReachTheFile) {
  RequestLogWriter log({.path = Caminho()}, clock_);
  log.Append("GET /root/VemoDMConsultaPegar?token=tk-planted-1&p=1");
  log.Append("POST /root/Login {\"Usuario\":\"ana\",\"Senha\":\"pw-planted-2\"}");
  log.Append("Server=db;Password=pw-planted-3;Database=x\r\n{\"password\": \"pw-planted-4\"}");
  log.Append("https://ana:pw-planted-5@broker.local/home");
  log.Stop();
  const std::string texto = Ler(Caminho());
  for (const char* segredo : {"tk-planted-1", "pw-planted-2", "pw-planted-3", "pw-planted-4", "pw-planted-5"}) {
    EXPECT_EQ(texto.find(segredo), std::string::npos) << segredo;
  }
  EXPECT_NE(texto.find("token=hiddentoken"), std::string::npos) << texto;
  // A line break inside a text does not start a line of its own.
  EXPECT_NE(texto.find("\\r\\n{\"password\""), std::string::npos) << texto;
  size_t linhas = 0;
  for (size_t p = texto.find("\r\n"); p != std::string::npos; p = texto.find("\r\n", p + 2)) ++linhas;
  EXPECT_EQ(linhas, 4u);
}

// The size decides only once the file has 100 lines, and from the limit itself.
TEST_F(RequestLogWriterTest, RotatesFromTheLimitAfterHundredLines) {
  struct Caso {
    int linhas;
    std::string prefixo;
    uint64_t limite;
    bool roda;
  };
  // "x<i>" with i < 10 and CR LF: 4 bytes; then 5 bytes. 100 lines: 3 + 40 + 450.
  const Caso casos[] = {
      {100, "x", 493, true},
      {100, "x", 494, false},
      {99, "xxxxxxxx", 100, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.linhas);
    TempDir dir("reqlog");
    const std::string caminho = (dir.path() / "r.log").string();
    {
      RequestLogWriter log({.path = caminho, .rotate_bytes = c.limite}, clock_);
      Enfileirar(log, c.prefixo, c.linhas);
      UmSegundo(log);
    }  // the writer ends after the batch it took
    const std::string lote = std::string(kBom) + Linhas(c.prefixo, c.linhas);
    if (c.roda) {
      EXPECT_EQ(Ler(RequestLogWriter::GenerationPath(caminho, 1)), lote);
      EXPECT_EQ(Ler(caminho), kBom);  // the fresh file
    } else {
      EXPECT_EQ(Ler(caminho), lote);
      EXPECT_FALSE(fs::exists(RequestLogWriter::GenerationPath(caminho, 1)));
    }
  }
}

TEST_F(RequestLogWriterTest, KeepsFourGenerationsEachWithItsOwnMark) {
  RequestLogWriter log({.path = Caminho(), .rotate_bytes = 300}, clock_);
  for (int rodada = 1; rodada <= 6; ++rodada) {
    const std::string prefixo = "r" + std::to_string(rodada) + "-";
    Enfileirar(log, prefixo, 100);
    UmSegundo(log);
    ASSERT_TRUE(WaitForCondition([&] { return Ler(Geracao(1)) == std::string(kBom) + Linhas(prefixo, 100); }))
        << "round " << rodada;
  }
  // One more batch, under the limit: it goes to the fresh file.
  Enfileirar(log, "fim-", 2);
  log.Stop();

  EXPECT_EQ(Ler(Caminho()), std::string(kBom) + Linhas("fim-", 2));
  for (int n = 1; n <= RequestLogWriter::kGenerations; ++n) {
    SCOPED_TRACE(n);
    const std::string prefixo = "r" + std::to_string(7 - n) + "-";
    EXPECT_EQ(Ler(Geracao(n)), std::string(kBom) + Linhas(prefixo, 100));
    EXPECT_EQ(Modo(Geracao(n)), 0600u);
  }
  EXPECT_FALSE(fs::exists(Geracao(5)));
  EXPECT_EQ(Modo(Caminho()), 0600u);
}

TEST_F(RequestLogWriterTest, AppendsToAnExistingFileAndNarrowsItsMode) {
  fs::create_directories(fs::path(Caminho()).parent_path());
  {
    std::ofstream(Caminho(), std::ios::binary) << kBom << "velha\r\n";
  }
  ASSERT_EQ(::chmod(Caminho().c_str(), 0644), 0);
  RequestLogWriter log({.path = Caminho()}, clock_);
  log.Append("nova");
  log.Stop();
  EXPECT_EQ(Ler(Caminho()), std::string(kBom) + "velha\r\nnova\r\n");
  EXPECT_EQ(Modo(Caminho()), 0600u);
}

// The folder's place is taken by a file: every batch fails, is logged and lost,
// and the writer takes the next batch once the folder can be made.
TEST_F(RequestLogWriterTest, UnwritableFolderIsLoggedAndTheWriterGoesOn) {
  platform::log::CaptureForTest captura;
  const fs::path pasta = fs::path(Caminho()).parent_path();
  { std::ofstream(pasta.string()) << "not a folder"; }
  RequestLogWriter log({.path = Caminho()}, clock_);

  Enfileirar(log, "perdida ", 3);
  UmSegundo(log);
  ASSERT_TRUE(WaitForCondition([&] { return captura.Contains(platform::log::kError, "nThreadFileLog Worker erro: "); }));
  EXPECT_TRUE(captura.Contains(platform::log::kError, pasta.string()));
  EXPECT_TRUE(log.Active());

  fs::remove(pasta);
  Enfileirar(log, "salva ", 2);
  UmSegundo(log);
  ASSERT_TRUE(WaitForCondition([&] { return Ler(Caminho()) == std::string(kBom) + Linhas("salva ", 2); }));

  log.Stop();

  // The last flush at stop reports its own failure.
  fs::remove_all(pasta);
  { std::ofstream(pasta.string()) << "not a folder"; }
  RequestLogWriter outro({.path = Caminho()}, clock_);
  outro.Append("final");
  outro.Stop();
  EXPECT_TRUE(captura.Contains(platform::log::kError, "nThreadFileLog Worker flush final erro: "));
}

// A writer stuck on the file (a pipe nobody reads) holds no producer up.
TEST_F(RequestLogWriterTest, ProducersNeverWaitForTheFile) {
  fs::create_directories(fs::path(Caminho()).parent_path());
  ASSERT_EQ(::mkfifo(Caminho().c_str(), 0600), 0);
  RequestLogWriter log({.path = Caminho()}, clock_);
  log.Append("primeira");
  UmSegundo(log);  // the writer took it and now blocks opening the pipe

  auto produtor = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) log.Append("outra");
    return log.Pending();
  });
  const bool livre = produtor.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

  // Release the writer: read the pipe until the writer closes it at stop.
  const int leitor = ::open(Caminho().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leitor, 0);
  auto leitura = std::async(std::launch::async, [leitor] {
    std::string dados;
    char buf[4096];
    for (ssize_t n; (n = ::read(leitor, buf, sizeof buf)) > 0;) dados.append(buf, static_cast<size_t>(n));
    ::close(leitor);
    return dados;
  });
  ASSERT_TRUE(livre);
  EXPECT_EQ(produtor.get(), 1000u);
  log.Stop();
  const std::string dados = leitura.get();
  EXPECT_EQ(dados.rfind(std::string(kBom) + "primeira\r\noutra\r\n", 0), 0u);
  EXPECT_EQ(dados.size(), kBom.size() + 10 + 1000 * 7);
}

}  // namespace
}  // namespace broker::core
