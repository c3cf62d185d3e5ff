/*
 * Runs the report service end to end against real databases, through the REST server and through
 * the interface form, and compares whole answers. The fixture loads one company with three
 * branches and released periods, puts a connection, a date format and an action catalogue into
 * process-wide settings, and takes them out again afterwards. Helpers build the request, parse the
 * answer and save binary exports so that command-line tools can read them back. The date parser is
 * tested separately, without a database.
 */
#include "worker/report_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cipher/cipher.h"
#include "platform/db/connection.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/clock.h"
#include "platform/os/process.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "product/date_time.h"
#include "product/field_types.h"
#include "product/product_actions.h"
#include "worker/servico_modulo.h"
#include "worker/testing/fake_service_host.h"

namespace worker {
namespace {

namespace db = platform::db;
namespace fs = std::filesystem;
namespace json = platform::json;
namespace rest = platform::rest;
using worker::testing::FakeServiceHost;

// The output of a tool of the machine run on `args`; nullopt when the tool is
// not installed (the test then skips, saying so).
std::optional<std::string> Ferramenta(const std::string& programa, std::vector<std::string> args) {
  auto spawner = platform::os::NewProcessSpawner(platform::os::Clock::Real());
  platform::os::SpawnOptions o;
  o.program = programa;
  o.args = std::move(args);
  o.stdout_target = platform::os::OutputTarget::Pipe();
  o.stderr_target = platform::os::OutputTarget::Null();
  // A tool that hangs past the limits below is killed when `p` goes, instead of outliving the
  // test.
  o.kill_on_destroy = true;
  try {
    platform::os::ProcessPtr p = spawner->Spawn(o);
    // The output is read before waiting for the exit: a child that fills the pipe would block and
    // never end if nobody read it.
    std::string saida = p->ReadOutput(std::chrono::seconds(30)).out;
    const auto status = p->Wait(std::chrono::seconds(30));
    // A tool that starts but fails marks the test as failed; only a tool that cannot be started
    // leads to nullopt and a skip.
    EXPECT_TRUE(status && status->Success()) << programa;
    return saida;
  } catch (const platform::os::SpawnError&) {
    return std::nullopt;
  }
}

// The member names of an answer, in order.
std::vector<std::string> Membros(const json::Value& v) {
  std::vector<std::string> nomes;
  for (const auto& m : v.as_object()) nomes.emplace_back(m.key());
  return nomes;
}

// The members depend on their order of declaration: `servidor_` takes the clock of `host_` when it
// is built and keeps a pointer to the host, so `host_` has to be declared first and destroyed
// last.
class RelatorioTest : public db::testing::DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    // The base class may skip the test when its database is not available; nothing below may run
    // then, and TearDown makes the same test.
    if (IsSkipped()) return;
    db().CarregarDemo();
    auto con = db().Conectar();
    con->StartTransaction(1);
    con->ExecuteDirect("INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (700, 'Relatorios Ltda')");
    // The names carry the characters that the formats must escape: quotes and a semicolon for CSV,
    // angle brackets and an ampersand for HTML, braces for RTF. Branch 3 has a NULL registration,
    // which must come out as an empty field.
    con->ExecuteDirect(
        "INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB, APELIDOESTAB, INSCRFEDERAL) VALUES "
        "(700, 1, 'Matriz São Paulo', 'MSP', '11222333000181'), "
        "(700, 2, 'Filial \"Centro\"; Loja', 'FC', '11222333000262'), "
        "(700, 3, 'Depósito <Sul> & {Norte}', 'DEP', NULL)");
    // Released periods of category 5: branch 1 in the first quarter, branch 2
    // from February to June; category 9 of branch 1 only in 2020.
    con->ExecuteDirect(
        "INSERT INTO LIBERACAORELATORIOHOLVI (CODIGOLIBERACAO, CATEGORIA, CODIGOEMPRESA, CODIGOESTAB, DATAINICIAL, "
        "DATAFINAL) VALUES "
        "(701, 5, 700, 1, '2026-01-01 00:00:00', '2026-03-31 00:00:00'), "
        "(702, 5, 700, 2, '2026-02-01 00:00:00', '2026-06-30 00:00:00'), "
        "(703, 9, 700, 1, '2020-01-01 00:00:00', '2020-12-31 00:00:00')");
    con->Commit(1);

    // Saved before the change because the format is process-wide; TearDown puts it back. The
    // expected dates in the period messages depend on the format set here.
    formato_anterior_ = product::FormatSettings();
    product::LocaleFormat f = formato_anterior_;
    f.short_date_format = "dd/mm/yyyy";
    f.date_separator = '/';
    product::SetFormatSettings(f);

    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    // The host only borrows the connection just installed; TearDown releases it.
    host_.conexao = db::nDMConexao();
    Acao("actTnCtbRelEstab", "TnCtbRelEstab", 0);
    Acao("actTnRelEstabFR", "TnRelEstabFR", 4);
    // The action exists but names a report that has no definition, which gives the run that ends
    // without a form and without an exception.
    Acao("actTnRelSemDefinicao", "TnRelInexistente", 0);
    // The process now points at a member of this fixture, so TearDown has to clear the pointer
    // before the fixture is destroyed.
    product::SetFnActionListDireitos(&catalogo_);
    AdicionarServicoRelatorio(servidor_, host_);
  }

  void TearDown() override {
    // After a skipped SetUp the old format was never saved, and restoring it would install an
    // empty one for the tests that follow.
    if (IsSkipped()) return;
    product::SetFnActionListDireitos(nullptr);
    db::DefinirDMConexao(nullptr);
    product::SetFormatSettings(formato_anterior_);
  }

  void Acao(const std::string& nome, const std::string& relatorio, uint8_t tipo) {
    // `parametro` is the report's name and `tipo_arquivo` selects the engine: 4 goes to
    // FastReport, 0 to the product's own.
    auto& a = catalogo_.Criar<product::TnActionPower>(nome);
    a.parametro = relatorio;
    a.tipo_arquivo = tipo;
  }

  // The method form's answer text.
  std::string Metodo(const std::string& query, const std::string& corpo) {
    rest::Request r;
    r.method = "POST";
    r.path = "/root/VemoDMRelatorioExecutar";
    r.query = query;
    r.url = r.path + "?" + query;
    // The request goes straight to Handle without passing through a socket, so the query is parsed
    // here.
    r.params = rest::ParseQuery(query);
    r.body = corpo;
    rest::Response resposta = servidor_.Handle(r);
    // Holds for every call, the failing runs too, since they are answered with status 200.
    EXPECT_EQ(resposta.status, 200) << resposta.body;
    EXPECT_EQ(resposta.content_type, std::string(rest::kContentTypeJson));
    return resposta.body;
  }

  json::Value Executar(const std::string& acao, const std::string& tipo, const std::string& base64,
                       const std::string& corpo, const std::string& randomico = {}) {
    std::string query = "_AActionName=" + acao + "&_ATipoRetorno=" + tipo + "&_ABase64=" + base64;
    // Left out of the query when empty, which also exercises the service's reading of it as an
    // optional parameter.
    if (!randomico.empty()) query += "&_AValorRondomicoParaRequerido=" + randomico;
    const std::string texto = Metodo(query, corpo);
    json::Value v = json::ParseOrNull(texto);
    EXPECT_TRUE(v.is_object()) << texto;
    // An answer that is no object has already failed the check above; the empty object lets the
    // caller's checks go on instead of throwing.
    return v.is_object() ? v : json::Value(json::Object{});
  }

  // The bytes of a binary export of company 700, written to a file.
  fs::path Binario(const std::string& tipo, const std::string& extensao) {
    // The company is sent as a number here and as text in other tests; the report accepts both.
    const json::Value v = Executar("TnCtbRelEstab", tipo, "True", R"({"CODIGOEMPRESA":700})");
    EXPECT_EQ(Membros(v), (std::vector<std::string>{"PageCount", "Size", "Data", "Message", "ErrosRelatorio"}))
        << json::Serialize(v);
    const std::string bytes = platform::cipher::Base64Decode(json::GetString(v, "Data"));
    // "Size" counts the bytes of the file, so it is compared with the decoded length and not with
    // the length of the Base64 text.
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), json::GetInt(v, "Size"));
    // One name per test and database: the test programs run side by side.
    std::string nome = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Names of parameterized tests contain a slash, which would be read as a folder in the path.
    std::replace(nome.begin(), nome.end(), '/', '_');
    const fs::path arquivo = fs::temp_directory_path() / ("relatorio_" + nome + "." + extensao);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before a tool opens it.
    std::ofstream(arquivo, std::ios::binary) << bytes;
    arquivos_.push_back(arquivo);
    return arquivo;
  }

  // Removes the saved files when the test failed or was skipped half way as well.
  ~RelatorioTest() override {
    for (const fs::path& a : arquivos_) fs::remove(a);
  }

  FakeServiceHost host_;
  product::TnActionList catalogo_;
  rest::RestServer servidor_{"root", host_.clock()};
  product::LocaleFormat formato_anterior_;
  std::vector<fs::path> arquivos_;
};

// The exact bytes of the export for company 700. The name of branch 2 is quoted, with its inner
// quotes doubled, because it holds quotes and the separator; the NULL of branch 3 leaves the last
// field empty.
constexpr std::string_view kCsv700 =
    "Código;Nome;Apelido;Inscrição federal\r\n"
    "1;Matriz São Paulo;MSP;11222333000181\r\n"
    "2;\"Filial \"\"Centro\"\"; Loja\";FC;11222333000262\r\n"
    "3;Depósito <Sul> & {Norte};DEP;\r\n";

TEST_P(RelatorioTest, CsvAnswerHasThePartsMembersInOrderAndTheRowsAsText) {
  // The raw text is kept because the later calls must give the same answer character by character.
  const std::string metodo = Metodo("_AActionName=TnCtbRelEstab&_ATipoRetorno=nrwexCsv&_ABase64=false",
                                    R"({"reportParameters":{"CODIGOEMPRESA":"700"}})");
  const json::Value v = json::Parse(metodo);
  EXPECT_EQ(Membros(v), (std::vector<std::string>{"PageCount", "Size", "Data", "Message", "ErrosRelatorio"}));
  EXPECT_EQ(json::GetInt(v, "PageCount"), 1);
  EXPECT_EQ(json::GetString(v, "Data"), kCsv700);
  EXPECT_EQ(json::GetInt(v, "Size"), static_cast<int64_t>(kCsv700.size()));
  EXPECT_EQ(json::GetString(v, "Message"), "");
  EXPECT_TRUE(json::Get(v, "ErrosRelatorio").as_array().empty());

  // The body as the parameters object itself, the interface form and Base64
  // give the same run.
  EXPECT_EQ(Metodo("_AActionName=TnCtbRelEstab&_ATipoRetorno=NRWEXCSV&_ABase64=no", R"({"CODIGOEMPRESA":"700"})"),
            metodo);
  TVemoServicoModulo modulo(host_);
  EXPECT_EQ(modulo.RelatorioExecutar("TnCtbRelEstab", "nrwexCsv", "false", "", R"({"CODIGOEMPRESA":700})"),
            json::Value(metodo));
  const json::Value b64 = Executar("TnCtbRelEstab", "nrwexCsv", "TRUE", R"({"CODIGOEMPRESA":700})");
  EXPECT_EQ(platform::cipher::Base64Decode(json::GetString(b64, "Data")), kCsv700);
  // Each run must have left the frame; a depth other than zero would mean a guard that was not
  // released.
  EXPECT_EQ(host_.Profundidade(), 0);

  // IgnorarCabecalho leaves the headings out and stays a parameter of the report.
  const json::Value sem = Executar("TnCtbRelEstab", "nrwexCsv", "false", R"({"CODIGOEMPRESA":700,"IgnorarCabecalho":2})");
  // The expected text starts after the first line break. A count of 2 takes away the single
  // heading line and no data row.
  EXPECT_EQ(json::GetString(sem, "Data"), kCsv700.substr(kCsv700.find("\r\n") + 2));
}

TEST_P(RelatorioTest, TextExportsEscapeTheirOwnMarkupAndStayJsonStrings) {
  struct Caso {
    const char* tipo;
    std::vector<std::string> trechos;
  } casos[] = {
      {"nrwexHtml",
       {"<th>Inscrição federal</th>", "<td>Filial &quot;Centro&quot;; Loja</td>",
        "<td>Depósito &lt;Sul&gt; &amp; {Norte}</td>", "<p>Total de registros: 3</p>"}},
      {"nrwexRtf", {"{\\rtf1", "Dep\\u243?sito <Sul> & \\{Norte\\}", "Filial \"Centro\"; Loja\\tab FC", "Total de registros: 3\\par"}},
      {"nrwexDoc", {"{\\rtf1"}},
      {"nrwexTxt",
       {"Relação de estabelecimentos\r\n", "1        Matriz São Paulo               MSP          11222333000181\r\n",
        "Total de registros: 3\r\n"}},
  };
  for (const Caso& c : casos) {
    const json::Value v = Executar("TnCtbRelEstab", c.tipo, "false", R"({"CODIGOEMPRESA":700})");
    const std::string data = json::GetString(v, "Data");
    // The length in bytes after JSON unescaping must equal the file's size, which shows that
    // accented characters survived the copy.
    EXPECT_EQ(json::GetInt(v, "Size"), static_cast<int64_t>(data.size())) << c.tipo;
    for (const std::string& t : c.trechos) EXPECT_NE(data.find(t), std::string::npos) << c.tipo << ": " << t << "\n" << data;
  }
  // The footer band left out.
  const json::Value v = Executar("TnCtbRelEstab", "nrwexTxt", "false", R"({"CODIGOEMPRESA":700,"ignorarrodape":"1"})");
  EXPECT_EQ(json::GetString(v, "Data").find("Total de registros"), std::string::npos);
}

TEST_P(RelatorioTest, PdfReadsBackWithPdftotext) {
  // Binario has already checked the members and the size, so those checks count even where the
  // tool is absent and the rest is skipped.
  const fs::path pdf = Binario("nrwexPdf", "pdf");
  // The final "-" makes pdftotext write to its standard output, which is what Ferramenta reads.
  const std::optional<std::string> texto = Ferramenta("pdftotext", {"-layout", pdf.string(), "-"});
  if (!texto) GTEST_SKIP() << "pdftotext is not installed (poppler-utils): the PDF is not read back";
  for (const char* t : {"Relação de estabelecimentos", "Inscrição federal", "Matriz São Paulo",
                        "Filial \"Centro\"; Loja", "Depósito <Sul> & {Norte}", "Total de registros: 3"}) {
    EXPECT_NE(texto->find(t), std::string::npos) << t << "\n" << *texto;
  }
}

TEST_P(RelatorioTest, XlsxSheetHoldsTheCells) {
  const fs::path xlsx = Binario("nrwexXlsx", "xlsx");
  // With -p unzip prints the one entry to standard output and extracts nothing to disk.
  const std::optional<std::string> folha = Ferramenta("unzip", {"-p", xlsx.string(), "xl/worksheets/sheet1.xml"});
  if (!folha) GTEST_SKIP() << "unzip is not installed: the XLSX is not opened";
  // Texts inline (the constant-memory mode), codes as numbers.
  for (const char* t : {"<t>Inscrição federal</t>", "<t>Matriz São Paulo</t>", "<t>Filial \"Centro\"; Loja</t>",
                        "<t>11222333000262</t>", "<c r=\"A3\"><v>1</v></c>", "<t>Total de registros: 3</t>"}) {
    EXPECT_NE(folha->find(t), std::string::npos) << t << "\n" << *folha;
  }
}

TEST_P(RelatorioTest, BinaryTypesWithoutBase64AndTypesNoEngineWritesAnswerErro) {
  const std::string sufixo =
      " obrigatoriamente necessita de um retorno do tipo Base64 pois contêm dados binários. Favor utilizar _ABase64=True";
  for (const char* tipo : {"nrwexPdf", "nrwexXls", "nrwexJpeg"}) {
    // "sim" is not "True", so the request is refused before the body is read and "Erro" is the
    // only member. The two spaces after "Exception:" in the expected text are intended: the
    // service's message begins with one.
    const json::Value v = Executar("TnCtbRelEstab", tipo, "sim", R"({"CODIGOEMPRESA":700})");
    EXPECT_EQ(json::Serialize(v), json::Serialize(json::Value{
                                      {"Erro", "Exception:  Parâmetros inválidos. O formato " + std::string(tipo) + sufixo}}));
  }
  // The product engine has no exporter for these: the error follows the
  // members written before it, never an empty file.
  struct Caso {
    const char* tipo;
    const char* base64;
  } casos[] = {{"nrwexBogus", "false"}, {"nrwexXls", "True"}, {"nrwexJpeg", "True"}, {"", "false"}};
  // "nrwexBogus" and the empty type pass the binary check even without Base64, so they reach the
  // engine; the other two need "True" to get that far. "PageCount" in the answer proves that the
  // report itself ran.
  for (const Caso& c : casos) {
    const json::Value v = Executar("TnCtbRelEstab", c.tipo, c.base64, R"({"CODIGOEMPRESA":700})");
    EXPECT_EQ(Membros(v), (std::vector<std::string>{"PageCount", "Erro"})) << c.tipo;
    EXPECT_EQ(json::GetString(v, "Erro"), "EnTipoExportacao: Tipo de exportação não suportado: " + std::string(c.tipo));
  }
  // FastReport has a filter for every type: what it lacks is a PDF.
  const json::Value fr = Executar("TnRelEstabFR", "nrwexXls", "True", R"({"CODIGOEMPRESA":700})");
  // The request asks for XLS, but the bytes are those of a PDF, recognised by its signature.
  EXPECT_EQ(platform::cipher::Base64Decode(json::GetString(fr, "Data")).substr(0, 5), "%PDF-");
}

TEST_P(RelatorioTest, ReleasedPeriodCheckBindsItsValues) {
  const std::string fora_2 =
      "Exception: A data informada no parâmetro \"Data inicial\" está fora do período liberado pelo escritório para a "
      "filial 2 (01/02/2026 a 30/06/2026)";
  // Branch 1 is released from 01/01 to 31/03 and branch 2 from 01/02 to 30/06. With both branches,
  // 15/01/2026 fits the first period but not the second, so the message names branch 2; with
  // branch 1 alone it passes. 01/04/2026 and 01/07/2026 are each one day past an end.
  struct Caso {
    const char* empresa;
    const char* estabs;
    const char* categoria;
    const char* data;
    std::string erro;  // empty: the report runs
  } casos[] = {
      {"700", "1;2", "5", "15/02/2026", ""},
      {"700", "1;2", "5", "15/01/2026", fora_2},
      {"700", "1", "5", "15/01/2026", ""},
      {"700", "2", "5", "01/07/2026", fora_2},
      {"700", "1", "5", "01/04/2026",
       "Exception: A data informada no parâmetro \"Data inicial\" está fora do período liberado pelo escritório "
       "para a filial 1 (01/01/2026 a 31/03/2026)"},
      {"", "1;2", "5", "01/01/2020", ""},     // no company: no check
      {"700", "", "5", "01/01/2020", ""},     // no branches: no check
      {"700", "1;2", "7", "01/01/2020", ""},  // nothing released in that category: every date passes
      {"700", "1;2", "5", "31/02/2026", "EConvertError: '31/02/2026' is not a valid date"},
      // A crafted value is no code and selects nothing; written into the
      // statement it would select every period of the company.
      {"700", "2) OR (1=1", "5", "15/01/2026", ""},
      {"700' OR '1'='1", "1;2", "5", "15/01/2026", ""},
      {"700", "x;;2", "5", "15/01/2026", fora_2},  // the codes that are codes still count
  };
  for (const Caso& c : casos) {
    // The report's own company stays 700 in every case; only the values of the check vary, so each
    // accepted case must give the same CSV. "datainicial" in "Fields" against "DATAINICIAL" in the
    // parameters checks that names match in any case.
    json::Object corpo{
        {"reportParameters", json::Object{{"CODIGOEMPRESA", "700"}, {"DATAINICIAL", c.data}}},
        {"ValidationVemo", json::Object{{"CodigoEmpresa", c.empresa},
                                        {"CodigoEstab", c.estabs},
                                        {"IdCategory", c.categoria},
                                        {"Fields", json::Object{{"datainicial", "Data inicial"}}}}},
    };
    const json::Value v = Executar("TnCtbRelEstab", "nrwexCsv", "false", json::Serialize(corpo));
    if (c.erro.empty()) {
      EXPECT_EQ(json::GetString(v, "Data"), kCsv700) << c.estabs << " " << c.data << json::Serialize(v);
    } else {
      // The report is not run.
      EXPECT_EQ(json::Serialize(v), json::Serialize(json::Value{{"Erro", c.erro}})) << c.estabs << " " << c.data;
    }
  }
}

TEST_P(RelatorioTest, RequestFailuresAnswerErroWithStatus200) {
  // In order: a missing URL parameter, a body that is not an object, an unknown action, a blank
  // body, and a report without a definition. The blank body is accepted as one without parameters
  // and fails only when the report asks for its required one.
  struct Caso {
    std::string query;
    std::string corpo;
    std::string resposta;
  } casos[] = {
      {"_AActionName=TnCtbRelEstab&_ATipoRetorno=nrwexCsv", "{}", ""},
      {"_AActionName=TnCtbRelEstab&_ATipoRetorno=nrwexCsv&_ABase64=false", "[1]",
       R"({"Erro":"Exception: Body da requisição inválida.\r\nTipo de body inválido."})"},
      {"_AActionName=TnNada&_ATipoRetorno=nrwexCsv&_ABase64=false", "{}",
       R"({"Erro":"Exception: Ação \"actTnNada\" não encontrada"})"},
      {"_AActionName=TnCtbRelEstab&_ATipoRetorno=nrwexCsv&_ABase64=false", " ",
       R"({"Erro":"EDatabaseError: Parâmetro obrigatório não informado: CODIGOEMPRESA"})"},
      // A report that cannot run: no engine members; the packages' message.
      {"_AActionName=TnRelSemDefinicao&_ATipoRetorno=nrwexCsv&_ABase64=false", "{}",
       R"({"Message":"Relatório TnRelInexistente não encontrado.","ErrosRelatorio":[]})"},
  };
  for (const Caso& c : casos) {
    const std::string texto = Metodo(c.query, c.corpo);
    // Compared as documents: the message of the REST layer's missing-parameter error is its own.
    if (c.query.find("_ABase64") == std::string::npos) {
      // rfind with position 0 tests only the start of the text: "Erro" must be the first member.
      EXPECT_EQ(texto.rfind(R"({"Erro":")", 0), 0u) << texto;
      EXPECT_NE(texto.find("_ABase64"), std::string::npos) << texto;
      continue;
    }
    EXPECT_EQ(json::Parse(texto), json::Parse(c.resposta)) << c.query;
  }
  // The frame must be left after failed runs too.
  EXPECT_EQ(host_.Profundidade(), 0);
}

TEST_P(RelatorioTest, RandomValuesFillRequiredParametersAndAreAnsweredFirst) {
  // The body has no parameters, so CODIGOEMPRESA, which is required, can only come from the random
  // values; without "sim" the same request would end in "Erro".
  const json::Value v = Executar("TnCtbRelEstab", "nrwexCsv", "false", "{}", "sim");
  EXPECT_EQ(Membros(v), (std::vector<std::string>{"ValoresParamsExecutado", "PageCount", "Size", "Data", "Message",
                                                  "ErrosRelatorio"}));
  // Only the value chosen for the run is answered, as text. The values are written before the page
  // count, hence their place at the front.
  EXPECT_EQ(json::Get(v, "ValoresParamsExecutado"), (json::Value{{"CODIGOEMPRESA", "1"}}));
  EXPECT_NE(json::GetString(v, "Data").find("Matriz"), std::string::npos);
}

// More rows than one read of the cursor: every row once, in order, and the
// page count of the whole.
TEST_P(RelatorioTest, RowsStreamInReadsOfTheCursorWithoutLoss) {
  {
    auto con = db().Conectar();
    con->StartTransaction(1);
    con->ExecuteDirect("INSERT INTO EMPRESA (CODIGOEMPRESA, NOMEEMPRESA) VALUES (800, 'Muitas')");
    // Inserted from the highest code down, so rows that come out in ascending order were sorted by
    // the report and did not just keep the order of insertion.
    for (int i = 2500; i >= 1; --i) {
      con->ExecuteDirect("INSERT INTO ESTAB (CODIGOEMPRESA, CODIGOESTAB, NOMEESTAB) VALUES (800, :e, :n)",
                         {{"e", i}, {"n", "F" + std::to_string(i)}});
    }
    con->Commit(1);
  }
  // Leaving the heading out makes line n of the data the row of branch n, which the loop below
  // relies on.
  const json::Value v = Executar("TnCtbRelEstab", "nrwexCsv", "false", R"({"CODIGOEMPRESA":800,"IgnorarCabecalho":1})");
  EXPECT_EQ(json::GetInt(v, "PageCount"), 50);
  const std::string data = json::GetString(v, "Data");
  size_t linha = 0, inicio = 0;
  // Only lines ended by a line break are counted, so a last row without one would show up in the
  // total below.
  for (size_t fim; (fim = data.find("\r\n", inicio)) != std::string::npos; inicio = fim + 2) {
    ++linha;
    // The row of branch 1 is "1;F1;;": nickname and registration were not inserted and stay empty.
    // ASSERT stops at the first wrong row, so one lost row does not produce thousands of messages.
    ASSERT_EQ(data.substr(inicio, fim - inicio), std::to_string(linha) + ";F" + std::to_string(linha) + ";;");
  }
  EXPECT_EQ(linha, 2500u);
}

VEMO_NOS_DOIS_BANCOS(RelatorioTest);

TEST(LerDataCurtaTest, FollowsTheShortDateFormat) {
  // The format belongs to the whole process and is put back at the end. The date separator is not
  // set here, so the test expects the current settings to use a slash.
  const product::LocaleFormat antes = product::FormatSettings();
  product::LocaleFormat f = antes;
  f.short_date_format = "dd/mm/yyyy";
  product::SetFormatSettings(f);
  EXPECT_EQ(LerDataCurta("05/02/2026"), db::MontarDataHora(2026, 2, 5));
  // Surrounding blanks, single digits and a two-digit year are accepted; 26 becomes 2026.
  EXPECT_EQ(LerDataCurta(" 5/2/26 "), db::MontarDataHora(2026, 2, 5));
  // In order: 2026 is no leap year, the separator is wrong, the year is missing, a time follows
  // the date, the text is empty, the parts are not numbers, and the middle part is empty.
  for (const char* errada : {"29/02/2026", "2026-02-05", "05/02", "05/02/2026 10:00", "", "a/b/c", "05//2026"}) {
    EXPECT_THROW(LerDataCurta(errada), product::EnErroPacote) << errada;
  }
  f.short_date_format = "mm/dd/yyyy";
  product::SetFormatSettings(f);
  // With month first, the digits swap their roles and give the same day as above.
  EXPECT_EQ(LerDataCurta("02/05/2026"), db::MontarDataHora(2026, 2, 5));
  product::SetFormatSettings(antes);
}

}  // namespace
}  // namespace worker
