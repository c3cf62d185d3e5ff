/*
 * Drives the object data service end to end and checks the JSON it answers, the messages and log
 * lines it produces and the state it leaves behind. Small registry and process modules are
 * registered as factories, each test action points at one of those classes, and a request that
 * names the action opens its form or its module alone. Requests enter as the URL method handled in
 * process, as the interface form's body run directly, or as an interface call through a real
 * server and client. The fixture sets process-wide state (connection, action list, program folder)
 * that has to be put back after each test. Backslashes planted in captions, labels, values and
 * version show where the service doubles them.
 */
#include "worker/object_data_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/cipher/cipher.h"
#include "platform/db/connection.h"
#include "product/data_module.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/forms.h"
#include "product/object_registry.h"
#include "product/param_bag.h"
#include "product/message_form.h"
#include "product/nconfig.h"
#include "product/product_actions.h"
#include "product/product_demo.h"
#include "product/product_model.h"
#include "product/testing/named_class.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/method_request.h"
#include "worker/testing/fake_service_host.h"
#include "worker/testing/service_server.h"

namespace worker {
namespace {

namespace cipher = platform::cipher;
namespace db = platform::db;
namespace json = platform::json;
namespace log = platform::log;
namespace rest = platform::rest;
using db::testing::DatabasesTest;
using testing::FakeServiceHost;

// ---- Objects of the tests ---------------------------------------------------------

// The record-load calls of the test modules, so that a test sees whether the
// service asked at all.
int g_cargas = 0;

// A registry module over PESSOA whose field names differ from the columns:
// NOME, CODIGO and NOMEX tell a whole-name match from a partial one.
class DMTestePessoa : public product::TnDMClientDataSet {
 public:
  // The `T_T` after the table is the alias that the `Origem` of each field below starts with. The
  // key and the selection list use field names (CODIGO, NOME), not the columns CODIGOPESSOA and
  // NOMEPESSOA, so a mix-up between the two would show in the answer.
  DMTestePessoa() : TnDMClientDataSet("TnDMTestePessoa", "PESSOA T_T") {
    ChavePrimaria = "CODIGO";
    VerificaSelecao = "CODIGO;NOME";
    TipoObjeto = product::TnTipoObjeto::ntoCadastro;
  }
  // Counts before it delegates, so that a load which finds nothing still counts: key 999 gives one
  // call and no record, an empty key gives no call at all.
  bool CarregarRegistro(std::string_view chave, int modo) override {
    ++g_cargas;
    return TnDMClientDataSet::CarregarRegistro(chave, modo);
  }

 protected:
  // The order of the fields matters: a field without a group takes the separator of the one before
  // it. CODIGO opens "Identificação" and NOME inherits it, NOMEX opens "Contato" and FOTO inherits
  // that. "Codigo" and "DataCadastro" are declared in mixed case, while the answer names them in
  // capitals.
  void DeclararCampos(product::ClientDataSet& ds) override {
    ds.Title = "Pessoas do teste";
    product::Field codigo;
    codigo.FieldName = "Codigo";
    codigo.DisplayLabel = "Código";
    codigo.DataType = product::FieldType::ftInteger;
    codigo.Origem = "T_T.CODIGOPESSOA";
    codigo.Required = true;
    codigo.Definicao.dicionario = "CODIGOPESSOA";
    codigo.Definicao.tipo_controle = product::TnTipoControle::ntcInteiro;
    // The blanks around the text are deliberate: the separator is expected to arrive trimmed, as
    // "Identificação".
    codigo.Definicao.grupo = "  Identificação ";
    ds.AdicionarCampo(std::move(codigo));

    // Every member of a field entry is set on this one.
    product::Field nome;
    nome.FieldName = "NOME";
    // One backslash in the label itself; the answer is expected to carry two.
    nome.DisplayLabel = "Nome C:\\x";
    nome.DataType = product::FieldType::ftString;
    nome.DisplayWidth = 40;
    nome.Origem = "T_T.NOMEPESSOA";
    nome.Required = true;
    nome.Definicao.dicionario = "NOMEPESSOA";
    nome.Definicao.max_length = 100;
    // The link-edit control is what makes the form answer a DescricaoCarregada for this field; the
    // fields without it get none.
    nome.Definicao.tipo_controle = product::TnTipoControle::ntcLinkEdit;
    nome.Definicao.nomes_valores = {{"a\\b", "v\\1"}, {"c", "2"}};
    // Resolved to the factory registered as "TTesteLookupPessoa", with a leading T. The lookup
    // pairs this record's Codigo with the same table's Codigo and returns NOME, so the description
    // of a loaded person is that person's own name.
    nome.Definicao.link_lookup_dataset_nome = "TesteLookupPessoa";
    nome.Definicao.link_lookup_key_fields = "Codigo";
    nome.Definicao.link_key_fields = "Codigo";
    nome.Definicao.link_lookup_result_field = "NOME";
    nome.Definicao.link_lookup_multi_selecao = true;
    nome.Definicao.auto_incrementar = true;
    nome.Definicao.hint = "Dica C:\\pasta";
    nome.Definicao.tipo_data = product::TnTipoData::ntdData;
    ds.AdicionarCampo(std::move(nome));

    product::Field nomex;
    // Contains the whole of NOME, so ignoring "nome" must leave this value in place; a substring
    // match would drop it.
    nomex.FieldName = "NOMEX";
    nomex.DisplayLabel = "Correio";
    nomex.Origem = "T_T.EMAIL";
    nomex.Definicao.grupo = "Contato";
    ds.AdicionarCampo(std::move(nomex));

    product::Field foto;
    foto.FieldName = "FOTO";
    foto.DisplayLabel = "Foto";
    foto.DataType = product::FieldType::ftGraphic;
    foto.Origem = "T_T.FOTO";
    foto.Definicao.tipo_controle = product::TnTipoControle::ntcImagem;
    ds.AdicionarCampo(std::move(foto));

    product::Field cadastro;
    cadastro.FieldName = "DataCadastro";
    cadastro.DisplayLabel = "Cadastro";
    cadastro.DataType = product::FieldType::ftDateTime;
    cadastro.Origem = "T_T.DATACADASTRO";
    // Hidden, and with no hint, length, options or link, so that its entry shows which members are
    // left out. The field itself is still listed, with its stored value.
    cadastro.Visible = false;
    ds.AdicionarCampo(std::move(cadastro));
  }
};

// Shows a message while it prepares and, when asked, fails on loading after
// showing another.
class DMTesteMensagens : public DMTestePessoa {
 public:
  // The message comes out while the object is being prepared, so it is collected even when the
  // request names no record.
  void PrepararDataSet() override {
    product::MostrarMensagem("Aviso C:\\x");
    DMTestePessoa::PrepararDataSet();
  }
  // Does not touch g_cargas and never returns: it shows a second message and throws, so that the
  // failure text has to carry both the message from preparing and this one, in that order.
  bool CarregarRegistro(std::string_view chave, int) override {
    product::MostrarMensagem("antes da falha");
    throw product::EnErroPacote("EDatabaseError", "registro " + std::string(chave) + " travado");
  }
};

// The name doubles as the label. An empty `separador` opens no section of its own.
product::TnpqParamItem Parametro(std::string nome, std::string separador) {
  product::TnpqParamItem p;
  p.Name = std::move(nome);
  p.DisplayLabel = p.Name;
  p.Separador = std::move(separador);
  return p;
}

// A process with separators, an option list with "Personalizar", a debt key
// and an invisible parameter.
class DMTesteProcesso : public product::TnDMPowerParam {
 public:
  // The order of the parameters decides the sections. On the parameter form "Empresa" runs on over
  // pOpcao and "Débito" over pData, while the hidden pOculto between them is left out of the list
  // without breaking the run.
  DMTesteProcesso() : TnDMPowerParam("TnDMTesteProcesso") {
    TipoObjeto = product::TnTipoObjeto::ntoProcesso;
    parametros_.Adicionar(Parametro("pCodigoEmpresa", "Empresa"));
    product::TnpqParamItem opcoes = Parametro("pOpcao", "");
    opcoes.Kind = 2;
    opcoes.Opcoes = "Todos\nPersonalizar\n";
    opcoes.Definicao.tipo_controle = product::TnTipoControle::ntcComboBox;
    parametros_.Adicionar(std::move(opcoes));
    product::TnpqParamItem chave = Parametro("pChaveDebitoFed", "Débito");
    chave.Definicao.link_lookup_dataset_nome = "TesteLookupPessoa";
    chave.Definicao.link_lookup_key_fields = "Codigo";
    // Matched by position with link_lookup_key_fields above. For the federal debt action both
    // lists get CODIGOEMPRESA;CODIGOESTAB; in front, so they stay the same length.
    chave.Definicao.link_key_fields = "pChaveDebitoFed";
    chave.Definicao.link_lookup_result_field = "NOME";
    parametros_.Adicionar(std::move(chave));
    product::TnpqParamItem oculto = Parametro("pOculto", "");
    oculto.Visible = false;
    parametros_.Adicionar(std::move(oculto));
    parametros_.Adicionar(Parametro("pData", ""));
  }
};

// A process whose period sits in an accordion group (two required dates in
// the columns of one line), between two parameters of no group.
class DMTesteProcessoAgrupado : public product::TnDMPowerParam {
 public:
  // The ungrouped parameters before and after the period let a test see that grouped ones are
  // listed at their place, not collected at the end.
  DMTesteProcessoAgrupado() : TnDMPowerParam("TnDMTesteProcessoAgrupado") {
    TipoObjeto = product::TnTipoObjeto::ntoProcesso;
    parametros_.Adicionar(Parametro("pCodigoEmpresa", ""));
    // Gives pDataDe and pDataAte, which share group and line and differ in column. Each has its
    // own label, "Data De" and "Data Ate", apart from the separator "Período" they have in common.
    for (const char* coluna : {"De", "Ate"}) {
      product::TnpqParamItem data = Parametro(std::string("pData") + coluna, "Período");
      data.DisplayLabel = std::string("Data ") + coluna;
      data.DataType = product::FieldType::ftDate;
      data.Required = true;
      data.Accordion = {.grupo = "Período", .coluna = coluna, .linha = "", .largura = 6, .obrigatorio = true};
      parametros_.Adicionar(std::move(data));
    }
    parametros_.Adicionar(Parametro("pObservacao", ""));
  }
};

// A registered class of the tests (the action's class names its factory).
using ClasseTeste = product::testing::NamedClass;

// Pairs the two ways to open an object: the first function makes a form that owns its module, the
// second the module alone. The interface form takes the second when UtilizarShowForm is off.
template <typename Form, typename DM>
product::ObjectFactory FabricaComForm(std::string caption) {
  // The caption is captured by value because the function is kept in the registry and runs long
  // after `caption` has gone out of scope.
  return {[caption] {
            auto form = std::make_unique<Form>("TnFrmTeste");
            form->Caption = caption;
            // The form takes ownership of its module here, before it is handed on under the
            // general form pointer type.
            form->SetDMProprio(std::make_unique<DM>());
            return product::ProductFormPtr(std::move(form));
          },
          [] { return product::DataModulePtr(std::make_unique<DM>()); }};
}

// The names registered here must equal the class names the fixture gives its actions, since an
// action finds its factory through its class.
void RegistrarObjetosTeste() {
  product::RegistrarFabrica("TnTestePessoa",
                        FabricaComForm<product::TnFrmVisDataSet, DMTestePessoa>("Pessoas C:\\teste"));
  // No form function: this module is only there to be looked up, so nothing opens it through an
  // action.
  product::RegistrarFabrica("TTesteLookupPessoa",
                        {nullptr, [] { return product::DataModulePtr(std::make_unique<DMTestePessoa>()); }});
  product::RegistrarFabrica("TnTesteMensagens", FabricaComForm<product::TnFrmVisDataSet, DMTesteMensagens>("Mensagens"));
  product::RegistrarFabrica("TnTesteProcesso", FabricaComForm<product::TnFrmVisPower, DMTesteProcesso>("Processo"));
  product::RegistrarFabrica("TnTesteAgrupado",
                        FabricaComForm<product::TnFrmVisPower, DMTesteProcessoAgrupado>("Agrupado"));
  // The debt processes, over the test process.
  product::RegistrarFabrica("TnCtrRRDebitoFederal", FabricaComForm<product::TnFrmVisPower, DMTesteProcesso>("Federal"));
  // Reuses the process whose parameter is pChaveDebitoFed. That name is not the GPS action's own
  // debt key, so its lookup must stay without the company and establishment prefix.
  product::RegistrarFabrica("TnCtrRRDebitoGPS", FabricaComForm<product::TnFrmVisPower, DMTesteProcesso>("GPS"));
}

// The members of a field entry in the client's order.
const std::vector<std::string> kOrdemCampo = {
    "Dicionario",          "Name",         "DisplayLabel",  "DataType",   "MaxLength",
    "DisplayWidth",        "TipoControle", "NomesValores",  "LinkLookupDataSetNome",
    "LinkLookupKeyFields", "LinkKeyFields", "LinkLookupResultField", "LinkLookupMultiSelecao",
    "Required",            "Visible",      "AutoIncrementar", "Hint",       "TipoData",
    "Separador",           "ValorRegistroOrvane", "DescricaoCarregada"};

// Lists the keys in the order in which the parsed object yields them, which is what the order
// checks compare.
std::vector<std::string> Membros(const json::Value& v) {
  std::vector<std::string> nomes;
  for (const auto& m : v.as_object()) nomes.emplace_back(m.key());
  return nomes;
}

// Whether `membros` keep the order of `ordem` (each at most once, none else).
bool NaOrdem(const std::vector<std::string>& membros, const std::vector<std::string>& ordem) {
  // Each search starts just after the previous hit, so a repeated, unknown or misplaced member is
  // not found and the result is false. With kOrdemCampo, Name is found at index 1 and Hint then at
  // 16, which passes; after Hint the search starts at 17 and Name is missed. An empty list passes.
  size_t pos = 0;
  for (const std::string& m : membros) {
    auto it = std::find(ordem.begin() + static_cast<std::ptrdiff_t>(pos), ordem.end(), m);
    if (it == ordem.end()) return false;
    pos = static_cast<size_t>(it - ordem.begin()) + 1;
  }
  return true;
}

// The field entry named `nome`; fails the test when there is none.
const json::Value& Campo(const json::Value& doc, std::string_view nome) {
  // Static, so that a reference can still be returned after a miss; ADD_FAILURE marks the test as
  // failed but lets it run on. A hit refers into `doc`, so the caller must keep the document alive
  // in a variable and not pass a temporary.
  static const json::Value kNulo;
  for (const json::Value& c : json::Get(doc, "Fields").as_array())
    if (json::GetString(c, "Name") == nome) return c;
  ADD_FAILURE() << "no field " << nome;
  return kNulo;
}

std::vector<std::string> NomesDosCampos(const json::Value& doc) {
  std::vector<std::string> nomes;
  for (const json::Value& c : json::Get(doc, "Fields").as_array()) nomes.push_back(json::GetString(c, "Name"));
  return nomes;
}

// ---- Fixture ------------------------------------------------------------------------

// The demo database with two people changed: one with a backslash in the name
// and a picture, one without picture.
class DadosObjetoTest : public DatabasesTest {
 protected:
  // Bytes that a text path would spoil: NUL, high bytes, a backslash, CR LF.
  const std::string foto_ = std::string("BM\0\xff\x80\\\r\n\"fim", 12);

  // The order counts: the demo data must exist before the connection and the update, the
  // connection before the host takes it, and the factories and actions before a request is made.
  void SetUp() override {
    DatabasesTest::SetUp();
    // A skip in the base class returns only from the base's SetUp, so this check is what stops the
    // rest from running without a database.
    if (IsSkipped()) return;
    db().CarregarDemo();
    db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db().Parametros()));
    // Bound parameters carry the backslash and the raw picture bytes to the columns without any
    // quoting in the statement text. The picture's value is built for the driver in use.
    db::nDMConexao()->ExecutarSQLDireto(
        "UPDATE PESSOA SET NOMEPESSOA = :Nome, EMAIL = :Email, FOTO = :Foto WHERE CODIGOPESSOA = 3",
        {{"Nome", "Otavio C:\\pasta"},
         {"Email", "otavio@example.com"},
         {"Foto", product::ValorBinario(foto_, db().Parametros().driver)}});
    host_.conexao = db::nDMConexao();
    // A backslash in the version text shows that OrvaneVersao is doubled like the other texts.
    host_.versao = "9.8\\7";

    product::RegistrarObjetosDemo();
    RegistrarObjetosTeste();
    for (const char* classe : {"TnTestePessoa", "TnTesteMensagens", "TnTesteProcesso", "TnTesteAgrupado", "TnCadPessoa",
                               "TnCadEstab", "TnDPExemplo"}) {
      // Held through pointers because each action keeps the address of its class; a plain vector
      // of objects would move them as it grows. The first entry, TnTestePessoa, is used again
      // below for the "actT" action.
      classes_.push_back(std::make_unique<ClasseTeste>(classe));
      AdicionarAction(std::string("act") + classe, *classes_.back());
    }
    for (const char* classe : {"TnCtrRRDebitoFederal", "TnCtrRRDebitoGPS"}) {
      classes_.push_back(std::make_unique<ClasseTeste>(classe));
      // Skipping the first character turns TnCtrRRDebitoFederal into actnCtrRRDebitoFederal, so
      // the tests ask for nCtrRRDebitoFederal. The class keeps its full name, which its factory is
      // registered under.
      AdicionarAction(std::string("act") + (classe + 1), *classes_.back());
    }
    // Found by the "actT" form of its name.
    AdicionarAction("actTTestePessoaT", *classes_[0]);
    // Only the address is handed over, so it must be withdrawn in TearDown before the fixture's
    // list is destroyed.
    product::SetFnActionListDireitos(&actions_);

    rest_ = std::make_unique<rest::RestServer>("root", host_.clock());
    AdicionarServicoDadosObjeto(*rest_, host_);
    // Cleared here and again in TearDown, so that values left by one test do not reach another.
    Valores().Limpar();
    g_cargas = 0;
  }

  // GoogleTest also runs this after a skipped SetUp, so each step has to cope with state that was
  // never set.
  void TearDown() override {
    product::SetFnActionListDireitos(nullptr);
    db::DefinirDMConexao(nullptr);
    Valores().Limpar();
    // Filled only by tests that called UtilizarShowForm. The folder is reset first and the
    // settings reloaded after it; the other way round, the reload would read the temporary
    // folder's file once more.
    if (pasta_programa_) {
      platform::os::SetProgramFolderForTest({});
      product::nConfig().Recarregar();
    }
  }

  // The caption differs from those of the forms and from the module's title, so a test can tell
  // which source the answer's Caption came from.
  void AdicionarAction(std::string nome, const ClasseTeste& classe) {
    product::Action& a = actions_.Criar(std::move(nome));
    a.caption = "Caption da action";
    a.classe = &classe;
  }

  // The interface form reads UtilizarShowForm from the settings of the
  // program folder.
  void UtilizarShowForm(bool ligado) {
    // The folder is created on the first call only; later calls in the same test rewrite the file
    // in it, which lets a test switch the setting from case to case.
    if (!pasta_programa_) {
      pasta_programa_.emplace();
      platform::os::SetProgramFolderForTest(pasta_programa_->path().string() + "/");
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Recarregar reads it.
    std::ofstream(pasta_programa_->path() / "Orvane.ini")
        << "[Orvane]\nUtilizarShowForm=" << (ligado ? "1" : "0") << "\n";
    product::nConfig().Recarregar();
  }

  // The method form in process: status and body.
  rest::Response Metodo(const std::string& query) {
    return rest::testing::HandleMethod(*rest_, "GET", "/root/VemoDMDadosObjetosPegar", query);
  }
  json::Value MetodoOk(const std::string& query) {
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. On another status
    // the body is printed and parsing goes on.
    rest::Response r = Metodo(query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::Parse(r.body);
  }

  // The interface form's body, in process (inside the frame, as the main
  // thread would run it).
  json::Value Interface(std::string action, std::string chave = {}, std::string ignorar = {},
                        std::string empresa = {}) {
    // The request is built inside the callback, as the service would read it, so a failure there
    // would count as the call's. An empty `empresa` becomes "no list" in PedidoDaInterface.
    const std::string texto = ExecutarPegarDadosObjeto(host_, FormaServico::kInterface, [&] {
      return PedidoDaInterface(action, chave, ignorar, empresa);
    });
    return json::Parse(texto);
  }

  // Members are destroyed in reverse order, so the host declared first outlives `rest_`, which
  // AdicionarServicoDadosObjeto requires.
  FakeServiceHost host_;
  product::TnActionList actions_;
  std::vector<std::unique_ptr<ClasseTeste>> classes_;
  std::unique_ptr<rest::RestServer> rest_;
  std::optional<platform::os::testing::TempDir> pasta_programa_;
};

// ---- Answer document ----------------------------------------------------------------

TEST_P(DadosObjetoTest, MembersOfTheAnswerAndOfAFieldEntryKeepTheirOrder) {
  const json::Value doc =
      MetodoOk("_AActionName=TnTestePessoa&_AChavePrimariaRegistroCarregar=3&_ACodigoEmpresaForEstabList=1");
  // Compared as a whole list, so an extra member fails as well. There is no Message, because this
  // module shows none.
  EXPECT_EQ(Membros(doc),
            (std::vector<std::string>{"Name", "Caption", "TipoObjeto", "Fields", "SupportsUpdateMode",
                                      "RegistroCarregado", "ChavePrimaria", "VerificaSelecao", "EstabList",
                                      "OrvaneVersao"}));
  // The request left out the "act" prefix; the answer gives the action's full name.
  EXPECT_EQ(json::GetString(doc, "Name"), "actTnTestePessoa");
  EXPECT_EQ(json::GetString(doc, "TipoObjeto"), "ntoCadastro");
  EXPECT_TRUE(json::GetBool(doc, "SupportsUpdateMode"));
  EXPECT_TRUE(json::GetBool(doc, "RegistroCarregado"));
  EXPECT_EQ(json::Serialize(json::Get(doc, "ChavePrimaria")), R"(["CODIGO"])");
  // The module holds this as the single text "CODIGO;NOME"; the answer splits it at the semicolon.
  EXPECT_EQ(json::Serialize(json::Get(doc, "VerificaSelecao")), R"(["CODIGO","NOME"])");

  // The field that has everything: every member, in order.
  const json::Value& nome = Campo(doc, "NOME");
  // NOME sets everything, so it must show all 21 members. The other entries are only checked as
  // ordered subsets below.
  EXPECT_EQ(Membros(nome), kOrdemCampo);
  EXPECT_EQ(json::GetString(nome, "Dicionario"), "NOMEPESSOA");
  EXPECT_EQ(json::GetString(nome, "DataType"), "ftString");
  EXPECT_EQ(json::GetInt(nome, "MaxLength"), 100);
  EXPECT_EQ(json::GetInt(nome, "DisplayWidth"), 40);
  EXPECT_EQ(json::GetString(nome, "TipoControle"), "ntcLinkEdit");
  EXPECT_EQ(json::GetString(nome, "LinkLookupKeyFields"), "Codigo");  // no debt-key prefix here
  EXPECT_EQ(json::GetString(nome, "TipoData"), "ntdData");
  // The description of the link-edit control: the looked-up person's name.
  EXPECT_EQ(json::GetString(nome, "DescricaoCarregada"), "Otavio C:\\\\pasta");

  // The others: a subset, in the same order; members under a condition left
  // out when it does not hold.
  for (const json::Value& c : json::Get(doc, "Fields").as_array()) {
    EXPECT_TRUE(NaOrdem(Membros(c), kOrdemCampo)) << json::Serialize(c);
  }
  const json::Value& oculto = Campo(doc, "DATACADASTRO");
  // A hidden field leaves Visible out instead of sending false, so the check is for absence.
  EXPECT_EQ(json::Find(oculto, "Visible"), nullptr);
  EXPECT_EQ(json::Find(oculto, "MaxLength"), nullptr);
  EXPECT_EQ(json::Find(oculto, "Hint"), nullptr);
  EXPECT_EQ(json::Find(oculto, "NomesValores"), nullptr);
  EXPECT_EQ(json::Find(oculto, "DescricaoCarregada"), nullptr);  // not a link-edit control
  EXPECT_EQ(json::GetString(oculto, "TipoData"), "ntdNenhum");
  // Being hidden does not hold the value back.
  EXPECT_FALSE(json::GetString(oculto, "ValorRegistroOrvane").empty());
}

TEST_P(DadosObjetoTest, RecordKeysThatLoadNothing) {
  struct Caso {
    std::string chave;
    int cargas;  // calls of the record-update interface
  };
  // A key not of the key field's type, or with more values than the key has
  // fields, names no record either.
  for (const Caso& caso : {Caso{"999", 1}, Caso{"", 0}, Caso{"x", 1}, Caso{"3;1", 1}}) {
    // 999 is well formed but matches nobody, "x" is no integer and "3;1" has two values for a
    // one-field key. These reach the module once each and end as "not loaded" without a failure,
    // whereas the empty key never reaches it.
    SCOPED_TRACE(caso.chave);
    g_cargas = 0;
    const json::Value doc = MetodoOk("_AActionName=TnTestePessoa&_AChavePrimariaRegistroCarregar=" + caso.chave);
    EXPECT_EQ(g_cargas, caso.cargas);
    // Unlike Visible, this member is sent when false, so its presence is checked before its value.
    ASSERT_NE(json::Find(doc, "RegistroCarregado"), nullptr);
    EXPECT_FALSE(json::GetBool(doc, "RegistroCarregado"));
    // Without this check an empty list would let the loop below pass with nothing examined.
    ASSERT_FALSE(json::Get(doc, "Fields").as_array().empty());
    for (const json::Value& c : json::Get(doc, "Fields").as_array()) {
      EXPECT_EQ(json::Find(c, "ValorRegistroOrvane"), nullptr) << json::Serialize(c);
      EXPECT_EQ(json::Find(c, "DescricaoCarregada"), nullptr) << json::Serialize(c);
    }
  }
}

TEST_P(DadosObjetoTest, IgnoredFieldsMatchWholeNamesWithoutRegardToCase) {
  struct Caso {
    std::string ignorar;
    std::vector<std::string> sem_valor;
  };
  // Case and outer blanks do not count, as in " Nome|CODIGO ". The entry "NOM|ODIGO|X" is made of
  // pieces only (the start of NOME, the ends of CODIGO and NOMEX) and must hold nothing back.
  const std::vector<Caso> casos = {
      {"nome|codigo", {"NOME", "CODIGO"}},
      {" Nome|CODIGO ", {"NOME", "CODIGO"}},
      {"nomex", {"NOMEX"}},
      {"NOM|ODIGO|X", {}},
      {"", {}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.ignorar);
    const json::Value doc = Interface("TnTestePessoa", "3", caso.ignorar);
    // FOTO is never ignored, so its value has to be there in each case; that shows the other
    // absences come from the list and not from a record that failed to load.
    for (std::string nome : {"CODIGO", "NOME", "NOMEX", "FOTO"}) {
      const bool ignorado = std::count(caso.sem_valor.begin(), caso.sem_valor.end(), nome) > 0;
      // Compares absence with expectation, so a value wrongly sent and a value wrongly held back
      // both fail.
      EXPECT_EQ(json::Find(Campo(doc, nome), "ValorRegistroOrvane") == nullptr, ignorado) << nome;
    }
  }
}

TEST_P(DadosObjetoTest, PictureTravelsAsBase64OfItsBytes) {
  for (bool interface : {false, true}) {
    SCOPED_TRACE(interface);
    const json::Value doc = interface ? Interface("TnTestePessoa", "3")
                                      : MetodoOk("_AActionName=TnTestePessoa&_AChavePrimariaRegistroCarregar=3");
    const json::Value& foto = Campo(doc, "FOTO");
    const std::string valor = json::GetString(foto, "ValorRegistroOrvane");
    // Searching backwards from position 0 tests the prefix only. It is an ASSERT because the next
    // line cuts off those 11 characters, and substr throws on a shorter text.
    ASSERT_EQ(valor.rfind("imagem.bmp|", 0), 0u) << valor;
    // Compares all 12 bytes, including the NUL, which is why foto_ is built with an explicit
    // length; a cut at the NUL would leave just "BM".
    EXPECT_EQ(cipher::Base64Decode(valor.substr(11)), foto_);
    EXPECT_EQ(json::Find(foto, "DescricaoCarregada"), nullptr);
  }
  // A person without a picture sends no value for it.
  const json::Value doc = MetodoOk("_AActionName=TnTestePessoa&_AChavePrimariaRegistroCarregar=1");
  EXPECT_EQ(json::Find(Campo(doc, "FOTO"), "ValorRegistroOrvane"), nullptr);
}

TEST_P(DadosObjetoTest, BackslashesOfTextsAreDoubledButNotOfNames) {
  const json::Value doc = MetodoOk("_AActionName=TnTestePessoa&_AChavePrimariaRegistroCarregar=3");
  // Four backslashes in the literal are two in the parsed value, where the form's caption has one.
  EXPECT_EQ(json::GetString(doc, "Caption"), "Pessoas C:\\\\teste");
  EXPECT_EQ(json::GetString(doc, "OrvaneVersao"), "9.8\\\\7");
  const json::Value& nome = Campo(doc, "NOME");
  EXPECT_EQ(json::GetString(nome, "DisplayLabel"), "Nome C:\\\\x");
  EXPECT_EQ(json::GetString(nome, "Hint"), "Dica C:\\\\pasta");
  EXPECT_EQ(json::GetString(nome, "ValorRegistroOrvane"), "Otavio C:\\\\pasta");
  // Names-values: the entry's name as it stands, its value doubled.
  EXPECT_EQ(json::Serialize(json::Get(nome, "NomesValores")), R"([{"a\\b":"v\\\\1"},{"c":"2"}])");
}

TEST_P(DadosObjetoTest, TheActionIsFoundByItsTFormToo) {
  // No action is called actTestePessoaT, so the match can only come from putting "actT" before the
  // requested name.
  const json::Value doc = MetodoOk("_AActionName=TestePessoaT");
  EXPECT_EQ(json::GetString(doc, "Name"), "actTTestePessoaT");
}

// ---- Establishments ------------------------------------------------------------------

TEST_P(DadosObjetoTest, EstablishmentListByForm) {
  const std::string matriz =
      R"({"Codigo":"1","Nome":"Ferragens Vale Alto Ltda - Matriz","InscricaoFederal":"52601815000120"})";
  const std::string filial =
      R"({"Codigo":"2","Nome":"Ferragens Vale Alto Ltda - Filial Centro","InscricaoFederal":"52601815000200"})";
  struct Caso {
    bool interface;
    std::optional<std::string> codigo;  // nullopt: the URL does not carry it
    std::optional<std::string> lista;   // nullopt: no EstabList
  };
  // The two forms part ways on an empty code: in the URL it still asks for a list and gets an
  // empty one, in the interface form it means no list. Codes that match no company, numeric or
  // not, give an empty list and no failure.
  const std::vector<Caso> casos = {
      {false, std::nullopt, std::nullopt},
      {false, "", "[]"},
      {false, "77", "[]"},
      {false, "abc", "[]"},
      {false, "1", "[" + matriz + "," + filial + "]"},
      {true, "", std::nullopt},
      {true, "1", "[" + matriz + "," + filial + "]"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(std::string(caso.interface ? "interface " : "method ") + caso.codigo.value_or("<none>"));
    json::Value doc;
    if (caso.interface) {
      // Read without a check, so an interface case must always carry a code; nullopt is only
      // meaningful for the URL.
      doc = Interface("TnTestePessoa", "", "", *caso.codigo);
    } else {
      std::string query = "_AActionName=TnTestePessoa";
      if (caso.codigo) query += "&_ACodigoEmpresaForEstabList=" + *caso.codigo;
      doc = MetodoOk(query);
    }
    const json::Value* lista = json::Find(doc, "EstabList");
    if (!caso.lista) {
      EXPECT_EQ(lista, nullptr);
    } else {
      ASSERT_NE(lista, nullptr);
      EXPECT_EQ(json::Serialize(*lista), *caso.lista);
      // The list goes in before the version, which stays the last member.
      EXPECT_EQ(Membros(doc).back(), "OrvaneVersao");
    }
  }
}

TEST_P(DadosObjetoTest, EstablishmentListKeepsTheQuoteOfACodeOutOfTheStatement) {
  db::TnDMConexao& con = *db::nDMConexao();
  // Pasted into the statement, this code would make the condition true for each row. Bound as a
  // parameter it is just a value that is not a whole number and matches no company.
  EXPECT_TRUE(GetEstabListByEmpresa(con, "1' OR '1'='1").empty());
  // Blanks around a code are accepted: " 3 " finds the two establishments of company 3.
  EXPECT_EQ(GetEstabListByEmpresa(con, " 3 ").size(), 2u);
}

TEST(DadosObjetoHelpersTest, EscapedStringAndFederalRegistration) {
  // A single backslash becomes two in the value and four once serialised, a pair becomes four and
  // then eight. The quotes are escaped by the serialiser alone, so they get one backslash each.
  EXPECT_EQ(json::Serialize(CriarJSONStringEscapada("a\\b\\\\c \"d\"")), R"("a\\\\b\\\\\\\\c \"d\"")");
  EXPECT_EQ(json::Serialize(CriarJSONStringEscapada("")), R"("")");
  EXPECT_EQ(LimparStrToInscricaoFederal("52.601.815/0001-20"), "52601815000120");
  EXPECT_EQ(LimparStrToInscricaoFederal(" 948.219.935-97 "), "94821993597");
  // Only the punctuation goes; letters are part of the registration and stay at their place.
  EXPECT_EQ(LimparStrToInscricaoFederal("12.ABC.345/01DE-35"), "12ABC34501DE35");
}

// ---- Parameter forms and process modules ---------------------------------------------

TEST_P(DadosObjetoTest, ParameterFormCarriesSeparatorsUntilTheNextAndDropsPersonalizar) {
  const json::Value doc = MetodoOk("_AActionName=TnTesteProcesso");
  std::vector<std::pair<std::string, std::string>> separadores;
  for (const json::Value& c : json::Get(doc, "Fields").as_array())
    separadores.emplace_back(json::GetString(c, "Name"), json::GetString(c, "Separador"));
  // POPCAO and PDATA have no separator of their own and show the last one opened before them. The
  // hidden POCULTO is missing from the list, which is compared whole.
  EXPECT_EQ(separadores, (std::vector<std::pair<std::string, std::string>>{{"PCODIGOEMPRESA", "Empresa"},
                                                                          {"POPCAO", "Empresa"},
                                                                          {"PCHAVEDEBITOFED", "Débito"},
                                                                          {"PDATA", "Débito"}}));
  EXPECT_EQ(json::Serialize(json::Get(Campo(doc, "POPCAO"), "NomesValores")), R"([{"Todos":"Todos"}])");
  // A parameter form is no dataset form: no key lists.
  EXPECT_EQ(json::Find(doc, "ChavePrimaria"), nullptr);
  EXPECT_EQ(json::GetString(doc, "TipoObjeto"), "ntoProcesso");
}

TEST_P(DadosObjetoTest, DebtKeyFieldsAskForCompanyAndEstablishmentFirst) {
  struct Caso {
    std::string action;
    bool show_form;
    std::string esperado;
  };
  // Each action runs with its form and with its module alone, as the prefix must not depend on how
  // the object was opened. TnTesteProcesso has the same parameter but is no debt action, so its
  // keys stay plain.
  const std::vector<Caso> casos = {
      {"nCtrRRDebitoFederal", true, "CODIGOEMPRESA;CODIGOESTAB;Codigo"},
      {"nCtrRRDebitoFederal", false, "CODIGOEMPRESA;CODIGOESTAB;Codigo"},
      {"nCtrRRDebitoGPS", true, "Codigo"},  // its own field is pChaveDebitoGPS
      {"nCtrRRDebitoGPS", false, "Codigo"},
      {"TnTesteProcesso", true, "Codigo"},
      {"TnTesteProcesso", false, "Codigo"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.action + (caso.show_form ? " form" : " module"));
    UtilizarShowForm(caso.show_form);
    const json::Value doc = Interface(caso.action);
    const json::Value& chave = Campo(doc, "PCHAVEDEBITOFED");
    EXPECT_EQ(json::GetString(chave, "LinkLookupKeyFields"), caso.esperado);
    // Cuts the six letters of "Codigo" off the expected list and keeps the prefix: the 26
    // characters "CODIGOEMPRESA;CODIGOESTAB;" for the federal action, nothing for the others. The
    // field's own list must carry the same prefix.
    const std::string proprio = caso.esperado.substr(0, caso.esperado.size() - 6) + "pChaveDebitoFed";
    EXPECT_EQ(json::GetString(chave, "LinkKeyFields"), proprio);
  }
}

TEST_P(DadosObjetoTest, ProcessModuleWithoutAFormGoesThroughTheDefinitionDocument) {
  UtilizarShowForm(false);
  const json::Value doc = Interface("TnTesteProcesso");
  // With no form opened, the caption is the action's own and not "Processo", which the form
  // factory would have set.
  EXPECT_EQ(json::GetString(doc, "Caption"), "Caption da action");
  EXPECT_EQ(json::GetString(doc, "TipoObjeto"), "ntoProcesso");
  // The definition's own members stay in its copy.
  for (std::string_view membro : {"ProcessoPadrao", "IDRequest", "Detalhes", "ntfCadScrollBox", "ConfigUsuario"})
    EXPECT_EQ(json::Find(doc, membro), nullptr) << membro;
  std::vector<std::string> nomes;
  for (const json::Value& c : json::Get(doc, "Fields").as_array()) {
    nomes.push_back(json::GetString(c, "Name"));
    EXPECT_TRUE(NaOrdem(Membros(c), kOrdemCampo)) << json::Serialize(c);
    EXPECT_TRUE(json::GetBool(c, "Visible"));
    EXPECT_EQ(json::Find(c, "ValorRegistroOrvane"), nullptr);
  }
  // The invisible parameter is left out.
  EXPECT_EQ(nomes, (std::vector<std::string>{"PCODIGOEMPRESA", "POPCAO", "PCHAVEDEBITOFED", "PDATA"}));
  EXPECT_EQ(json::GetString(Campo(doc, "PCODIGOEMPRESA"), "Separador"), "Empresa");
  // Here a separator stays with the parameter that declares it; on the parameter form the same
  // PDATA shows "Débito", carried on from the debt key.
  EXPECT_EQ(json::GetString(Campo(doc, "PDATA"), "Separador"), "");
  EXPECT_EQ(json::GetString(Campo(doc, "PDATA"), "TipoData"), "ntdNenhum");
  EXPECT_EQ(json::Serialize(json::Get(Campo(doc, "POPCAO"), "NomesValores")), R"([{"Todos":"Todos"}])");
}

TEST_P(DadosObjetoTest, GroupedParametersOfTheDefinitionAreListedFromTheirCells) {
  UtilizarShowForm(false);
  const json::Value doc = Interface("TnTesteAgrupado");
  // The two dates come out at the group's place, De before Ate, and not after the ungrouped
  // parameters.
  EXPECT_EQ(NomesDosCampos(doc),
            (std::vector<std::string>{"PCODIGOEMPRESA", "PDATADE", "PDATAATE", "POBSERVACAO"}));
  for (const char* nome : {"PDATADE", "PDATAATE"}) {
    SCOPED_TRACE(nome);
    const json::Value& data = Campo(doc, nome);
    EXPECT_TRUE(NaOrdem(Membros(data), kOrdemCampo)) << json::Serialize(data);
    EXPECT_TRUE(json::GetBool(data, "Required"));
    EXPECT_TRUE(json::GetBool(data, "Visible"));
    EXPECT_EQ(json::GetString(data, "DataType"), "ftDate");
    // Both cells name the group's separator themselves, so neither depends on carrying it over
    // from the other.
    EXPECT_EQ(json::GetString(data, "Separador"), "Período");
  }
  // The label the layout moved aside for the cell is the entry's label.
  EXPECT_EQ(json::GetString(Campo(doc, "PDATADE"), "DisplayLabel"), "Data De");
  EXPECT_EQ(json::GetString(Campo(doc, "PDATAATE"), "DisplayLabel"), "Data Ate");
}

TEST_P(DadosObjetoTest, InterfaceFormWithoutShowFormReadsTheModulesOwnDataSet) {
  UtilizarShowForm(false);
  g_cargas = 0;
  const json::Value doc = Interface("TnTestePessoa", "3");
  // Exactly one load: the module's data set must not be read a second time to fill the entries.
  EXPECT_EQ(g_cargas, 1);
  // The title the module gives its data set, not the form's "Pessoas C:\teste" nor the action's
  // caption.
  EXPECT_EQ(json::GetString(doc, "Caption"), "Pessoas do teste");
  EXPECT_TRUE(json::GetBool(doc, "RegistroCarregado"));
  EXPECT_EQ(json::GetString(Campo(doc, "NOME"), "ValorRegistroOrvane"), "Otavio C:\\\\pasta");
  // No form: no link-edit control to describe the value.
  EXPECT_EQ(json::Find(Campo(doc, "NOME"), "DescricaoCarregada"), nullptr);
  // The declared group has blanks around it and arrives trimmed. Unlike the definition document,
  // this path carries a group on: NOME shows CODIGO's, FOTO shows NOMEX's.
  EXPECT_EQ(json::GetString(Campo(doc, "CODIGO"), "Separador"), "Identificação");
  EXPECT_EQ(json::GetString(Campo(doc, "NOME"), "Separador"), "Identificação");
  EXPECT_EQ(json::GetString(Campo(doc, "NOMEX"), "Separador"), "Contato");
  EXPECT_EQ(json::GetString(Campo(doc, "FOTO"), "Separador"), "Contato");
}

// ---- The demo product's objects ------------------------------------------------------

TEST_P(DadosObjetoTest, DemoRegistryFormsByForm) {
  const std::vector<std::string> campos_pessoa = {"CODIGOPESSOA",    "NOMEPESSOA", "TIPOPESSOA",   "INSCRFEDERAL",
                                                  "CODIGOGRUPESSOA", "FOTO",       "DATACADASTRO", "DATAINATIVACAO",
                                                  "EMAIL",           "TELEFONE"};
  // A dataset form: its fields in both forms, the group's description from
  // the form's link-edit control.
  for (bool interface : {false, true}) {
    SCOPED_TRACE(interface);
    const json::Value doc = interface ? Interface("TnCadPessoa", "4")
                                      : MetodoOk("_AActionName=TnCadPessoa&_AChavePrimariaRegistroCarregar=4");
    EXPECT_EQ(json::GetString(doc, "Caption"), "Pessoas");
    EXPECT_TRUE(json::GetBool(doc, "RegistroCarregado"));
    EXPECT_EQ(json::Serialize(json::Get(doc, "ChavePrimaria")), R"(["CODIGOPESSOA"])");
    EXPECT_EQ(NomesDosCampos(doc), campos_pessoa);
    EXPECT_EQ(json::GetString(Campo(doc, "NOMEPESSOA"), "ValorRegistroOrvane"), "Moinho Tres Pontes S.A.");
    // The record stores only the group's code; this text is looked up by the form's link-edit
    // control.
    EXPECT_EQ(json::GetString(Campo(doc, "CODIGOGRUPESSOA"), "DescricaoCarregada"), "Cadastro compartilhado");
    EXPECT_EQ(json::Serialize(json::Get(Campo(doc, "TIPOPESSOA"), "NomesValores")),
              R"([{"Física":"0"},{"Jurídica":"1"},{"Estrangeira":"2"}])");
    EXPECT_EQ(json::GetString(Campo(doc, "DATAINATIVACAO"), "Separador"), "");
    EXPECT_EQ(json::GetString(Campo(doc, "TELEFONE"), "Separador"), "Contato");
    EXPECT_EQ(json::Find(Campo(doc, "FOTO"), "ValorRegistroOrvane"), nullptr);  // no picture stored
  }

  // A grid form is no dataset form: the method form lists no fields, the
  // interface form lists its module's.
  const json::Value metodo = MetodoOk("_AActionName=TnCadEstab&_AChavePrimariaRegistroCarregar=1;2");
  EXPECT_EQ(json::GetString(metodo, "Caption"), "Estabelecimentos");
  EXPECT_TRUE(json::GetBool(metodo, "SupportsUpdateMode"));
  EXPECT_TRUE(json::GetBool(metodo, "RegistroCarregado"));
  EXPECT_TRUE(json::Get(metodo, "Fields").as_array().empty());
  EXPECT_EQ(json::Find(metodo, "ChavePrimaria"), nullptr);
  const json::Value interface = Interface("TnCadEstab", "1;2");
  EXPECT_FALSE(json::Get(interface, "Fields").as_array().empty());
  EXPECT_NE(json::Find(interface, "ChavePrimaria"), nullptr);
}

TEST_P(DadosObjetoTest, DemoProcessByParameterFormAndByDefinition) {
  // The parameter form: its controls, separators carried on.
  const json::Value form = MetodoOk("_AActionName=TnDPExemplo");
  EXPECT_EQ(json::GetString(form, "Caption"), "Processo de exemplo");
  EXPECT_EQ(NomesDosCampos(form), (std::vector<std::string>{"PCODIGOEMPRESA", "PDATAINICIAL", "PDATAFINAL", "PTIPO",
                                                            "PCODIGOPESSOA", "POBSERVACAO"}));
  EXPECT_EQ(json::GetString(Campo(form, "PDATAFINAL"), "Separador"), "");
  EXPECT_EQ(json::GetString(Campo(form, "PCODIGOPESSOA"), "Separador"), "Filtros");
  EXPECT_EQ(json::GetString(Campo(form, "POBSERVACAO"), "Separador"), "Outros");
  EXPECT_EQ(json::Serialize(json::Get(Campo(form, "PTIPO"), "NomesValores")),
            R"([{"Todas":"0"},{"Ativas":"1"},{"Inativas":"2"}])");

  // Opened without a form, the module's own parameter form (created, not
  // shown) gives the same entries; only a module without one goes through the
  // definition document (ProcessModuleWithoutAFormGoesThroughTheDefinitionDocument).
  UtilizarShowForm(false);
  const json::Value proprio = Interface("TnDPExemplo");
  EXPECT_EQ(json::GetString(proprio, "Caption"), "Processo de exemplo");
  // Compares the whole arrays, so order, labels, options and separators must agree with those of
  // the opened form.
  EXPECT_EQ(json::Get(proprio, "Fields"), json::Get(form, "Fields"));
}

// ---- Messages and failures --------------------------------------------------------------

TEST_P(DadosObjetoTest, MessagesOfThePackagesReachTheAnswerAndTheFailure) {
  const json::Value doc = MetodoOk("_AActionName=TnTesteMensagens");
  // The collector puts an empty line before each message, the first included, hence the leading
  // line breaks. In the document the backslash is doubled.
  EXPECT_EQ(json::GetString(doc, "Message"), "\r\n\r\nAviso C:\\\\x");
  EXPECT_EQ(Membros(doc).back(), "OrvaneVersao");

  log::CaptureForTest captura(log::kError);
  const rest::Response r = Metodo("_AActionName=TnTesteMensagens&_AChavePrimariaRegistroCarregar=5");
  EXPECT_EQ(r.status, 500);
  // The parts in order: the exception's text, the "\r\n\r\n" that joins it to the messages, then
  // the two messages, each with its own leading "\r\n\r\n". That makes four line breaks after
  // "travado". The backslash stays single, as a failure text is not doubled.
  const std::string esperado = "registro 5 travado\r\n\r\n\r\n\r\nAviso C:\\x\r\n\r\nantes da falha";
  EXPECT_EQ(json::GetString(json::Parse(r.body), "errorText"), esperado);
  EXPECT_TRUE(captura.Contains(log::kError, "VemoDMDadosObjetosPegar Erro: " + esperado + "\r\n"));
  // After a failure the frame must be left and the message hook removed, or the next call would
  // start nested or with a stale collector.
  EXPECT_EQ(host_.Profundidade(), 0);
  EXPECT_FALSE(product::TemOnAntesMostrarMessage());
}

TEST_P(DadosObjetoTest, FailuresAreLoggedRaisedAndLeaveTheFrame) {
  struct Caso {
    std::string query;
    int status;
    std::string trecho;
  };
  // The statuses differ by cause: an object that cannot be opened answers 500, a missing required
  // parameter 400. Both must pass through the same log line and the same way out.
  const std::vector<Caso> casos = {
      // A missing action: the object cannot be opened.
      {"_AActionName=NaoExiste", 500, "NaoExiste"},
      // The required input is missing: read inside the call, logged as its failure.
      {"_AChavePrimariaRegistroCarregar=1", 400, "_AActionName"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.query);
    log::CaptureForTest captura(log::kError);
    // Taken before the call so that the check below shows exactly one entry, also for the missing
    // parameter: the input is read inside the frame, not before it.
    const int entradas = host_.TentativasEntrar();
    const rest::Response r = Metodo(caso.query);
    EXPECT_EQ(r.status, caso.status);
    const std::string texto = json::GetString(json::Parse(r.body), "errorText");
    EXPECT_NE(texto.find(caso.trecho), std::string::npos) << texto;
    // Uses the text from the response body, so the log line and the answer are held to the same
    // message.
    EXPECT_TRUE(captura.Contains(log::kError, "VemoDMDadosObjetosPegar Erro: " + texto + "\r\n"));
    EXPECT_EQ(host_.TentativasEntrar(), entradas + 1);
    EXPECT_EQ(host_.Profundidade(), 0);
    EXPECT_FALSE(product::TemOnAntesMostrarMessage());
  }
}

// A host whose frame cannot be entered: the connection control's setting fails.
class HostWithoutControl : public FakeServiceHost {
 public:
  bool IgnorarControleConexao() override { throw std::runtime_error("configuração ilegível"); }
};

TEST_P(DadosObjetoTest, AFrameThatCannotBeEnteredIsLoggedAsTheServicesFailure) {
  // A host of its own, with no connection or version set: entering fails before either would be
  // needed. The logged line ends right after the message, since no object was being opened and no
  // collected text is added.
  HostWithoutControl host;
  log::CaptureForTest captura(log::kError);
  EXPECT_THROW(ExecutarPegarDadosObjeto(host, FormaServico::kInterface,
                                        [] { return PedidoDaInterface("TnTestePessoa", "", "", ""); }),
               std::runtime_error);
  EXPECT_TRUE(captura.Contains(log::kError, "VemoDMDadosObjetosPegar Erro: configuração ilegível\r\n"));
  EXPECT_EQ(host.Profundidade(), 0);
}

// ---- Through the REST server ---------------------------------------------------------

TEST_P(DadosObjetoTest, InterfaceFormThroughTheServer) {
  testing::ServiceServer server(host_);
  auto cliente = server.Client();
  // The arguments go by position: action, record key, ignored fields, company code. The empty last
  // one asks for no EstabList.
  const json::Array resultado = cliente->CallInterface(
      "ServicoModulo", "PegarDadosObjeto",
      json::Array{json::Value("TnTestePessoa"), json::Value("3"), json::Value("nome"), json::Value("")});
  ASSERT_EQ(resultado.size(), 1u);
  // The call returns one result, a string that holds the document, so it has to be parsed a second
  // time.
  const json::Value doc = json::Parse(json::AsString(resultado[0]));
  EXPECT_EQ(json::GetString(doc, "Name"), "actTnTestePessoa");
  EXPECT_TRUE(json::GetBool(doc, "RegistroCarregado"));
  EXPECT_EQ(json::Find(doc, "EstabList"), nullptr);
  EXPECT_EQ(json::Find(Campo(doc, "NOME"), "ValorRegistroOrvane"), nullptr);
  EXPECT_EQ(json::GetString(Campo(doc, "CODIGO"), "ValorRegistroOrvane"), "3");

  // A failure reaches the caller and leaves the frame.
  log::CaptureForTest captura(log::kError);
  // Entering and failing on the server's side must look the same as in process: the client gets a
  // remote error, the host logs the line, and its frame is back at depth zero.
  EXPECT_THROW(cliente->CallInterface("ServicoModulo", "PegarDadosObjeto",
                                      json::Array{json::Value("NaoExiste"), json::Value(""), json::Value(""),
                                                  json::Value("")}),
               rest::RemoteError);
  EXPECT_TRUE(captura.Contains(log::kError, "VemoDMDadosObjetosPegar Erro: "));
  EXPECT_EQ(host_.Profundidade(), 0);
}

// TEST_P bodies run only for the parameters of an instantiation, so without this line the database
// cases would not run. DadosObjetoHelpersTest is a plain TEST and does not depend on it.
VEMO_NOS_DOIS_BANCOS(DadosObjetoTest);

}  // namespace
}  // namespace worker
