// The demo product's forms and data modules over the tables of data/schema.sql
// (the classes product_demo.cpp lists in the catalogue).
#include <memory>
#include <string>

#include "product/data_module.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/forms.h"
#include "product/object_registry.h"
#include "product/param_bag.h"
#include "product/product_demo.h"

namespace product {

namespace {

// Builds a field with the defaults that follow from its type; callers then adjust what differs.
// Campo("NOMEESTAB", "Nome", ftString, 100) gives the source T_T.NOMEESTAB, a display width of 100
// and a maximum length of 100.
TnField Campo(std::string nome, std::string rotulo, TFieldType tipo, int largura = 0, std::string origem = {}) {
  TnField f;
  f.FieldName = nome;
  f.DisplayLabel = std::move(rotulo);
  f.DataType = tipo;
  f.DisplayWidth = largura;
  // T_T is the alias that the data modules below give their main table, so the default source
  // suits columns of that table. A field from elsewhere needs its own origem, and a computed one
  // must have the source cleared.
  f.Origem = origem.empty() ? "T_T." + nome : std::move(origem);
  f.Definicao.dicionario = nome;
  // The width doubles as a length limit for strings only; a date of width 10 keeps a limit of 0.
  f.Definicao.max_length = tipo == TFieldType::ftString ? largura : 0;
  switch (tipo) {
    case TFieldType::ftDate:
      f.Definicao.tipo_controle = TnTipoControle::ntcData;
      f.Definicao.tipo_data = TnTipoData::ntdData;
      break;
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp:
      f.Definicao.tipo_controle = TnTipoControle::ntcDataHora;
      f.Definicao.tipo_data = TnTipoData::ntdDataHora;
      break;
    case TFieldType::ftInteger:
    case TFieldType::ftSmallint:
    case TFieldType::ftLargeint:
      f.Definicao.tipo_controle = TnTipoControle::ntcInteiro;
      break;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      f.Definicao.tipo_controle = TnTipoControle::ntcMoeda;
      break;
    // Strings and pictures keep the control that a new definition starts with, unless the caller
    // sets another.
    default:
      break;
  }
  return f;
}

// Turns a company code into a look-up that shows the company name. The data set name is the
// registered name TnCadEmpresa without its leading T, and the two columns must be among those that
// TnDMCadEmpresa declares.
void LookupEmpresa(TnField& f) {
  f.Definicao.tipo_controle = TnTipoControle::ntcLinkEdit;
  f.Definicao.link_lookup_dataset_nome = "nCadEmpresa";
  f.Definicao.link_lookup_key_fields = "CODIGOEMPRESA";
  f.Definicao.link_key_fields = "CODIGOEMPRESA";
  f.Definicao.link_lookup_result_field = "NOMEEMPRESA";
}

// ---- Branches -----------------------------------------------------------------

// The company is joined through a derived table that carries only its key and
// name, so the branch's own DATAINATIVACAO and the shared CODIGOEMPRESA (USING)
// stay unambiguous in the conditions the services write without an alias.
class TnDMCadEstab : public TnDMClientDataSetBasePesqBrisel {
 public:
  // The key has two parts because a branch is identified by its company together with its own
  // code. The join text and the field list depend on each other through the T_T alias.
  TnDMCadEstab()
      : TnDMClientDataSetBasePesqBrisel(
            "TnDMCadEstab", "ESTAB T_T",
            "INNER JOIN (SELECT CODIGOEMPRESA, NOMEEMPRESA FROM EMPRESA) TZ USING (CODIGOEMPRESA)") {
    FetchMode = 2;
    ChavePrimaria = "CODIGOEMPRESA;CODIGOESTAB";
    VerificaSelecao = "CODIGOEMPRESA";
    TipoObjeto = TnTipoObjeto::ntoCadastro;
  }

 protected:
  // Each field is moved into the data set, so its properties must be set before AdicionarCampo;
  // the local variable is not to be used afterwards.
  void DeclararCampos(TnClientDataSet& ds) override {
    ds.Title = "Estabelecimentos";
    TnField empresa = Campo("CODIGOEMPRESA", "Empresa", TFieldType::ftInteger, 6);
    LookupEmpresa(empresa);
    empresa.Required = true;
    ds.AdicionarCampo(std::move(empresa));
    TnField estab = Campo("CODIGOESTAB", "Estabelecimento", TFieldType::ftInteger, 6);
    estab.Required = true;
    ds.AdicionarCampo(std::move(estab));
    TnField nome = Campo("NOMEESTAB", "Nome", TFieldType::ftString, 100);
    nome.Required = true;
    ds.AdicionarCampo(std::move(nome));
    ds.AdicionarCampo(Campo("APELIDOESTAB", "Apelido", TFieldType::ftString, 60));
    ds.AdicionarCampo(Campo("INSCRFEDERAL", "Inscrição federal", TFieldType::ftString, 20));
    // The SITUACAO text below and the form's CampoDataInativacao both refer to this field by name,
    // so renaming it means changing all three.
    ds.AdicionarCampo(Campo("DATAINATIVACAO", "Data de inativação", TFieldType::ftDate, 10));
    // Display only: computed from the inactivation date, never read nor ordered by.
    TnField situacao = Campo("SITUACAO", "Situação", TFieldType::ftString, 8);
    // Campo has just filled in T_T.SITUACAO; clearing it leaves the field with no source column.
    situacao.Origem.clear();
    situacao.FieldKind = TFieldKind::fkInternalCalc;
    // The callback keeps the address of the data set, so it may run only while that data set is
    // alive and has not moved.
    TnClientDataSet* dados = &ds;
    situacao.OnGetText = [dados](const TnField&) {
      // Only the presence of a date counts, not which day it holds: null gives "Ativo", and
      // 05/03/2024 gives "Inativo".
      return dados->FieldByName("DATAINATIVACAO").IsNull() ? std::string("Ativo") : std::string("Inativo");
    };
    ds.AdicionarCampo(std::move(situacao));
  }
};

// Builds the branch form and hands it a module of its own. Ownership passes twice: the module goes
// to the form, and the form to the caller.
TnFormPtr CriarCadEstab() {
  auto form = std::make_unique<TnFrmConGridInativo>("TnCadEstab");
  form->Caption = "Estabelecimentos";
  form->ChkInativos.Name = "chkOcultarInativos";
  form->ChkInativos.Caption = "Ocultar inativos";
  // This must be the name of a field that TnDMCadEstab declares.
  form->CampoDataInativacao = "DATAINATIVACAO";
  form->SetDMProprio(std::make_unique<TnDMCadEstab>());
  return form;
}

// ---- Companies and person groups (grid forms) ------------------------------------

class TnDMCadEmpresa : public TnDMClientDataSet {
 public:
  // This module serves the company grid and is also the target of the look-ups set by
  // LookupEmpresa.
  TnDMCadEmpresa() : TnDMClientDataSet("TnDMCadEmpresa", "EMPRESA T_T") {
    FetchMode = 2;
    ChavePrimaria = "CODIGOEMPRESA";
  }

 protected:
  void DeclararCampos(TnClientDataSet& ds) override {
    ds.Title = "Empresas";
    // The code is a plain integer field here, without LookupEmpresa, because this table is where
    // the company itself is kept.
    TnField codigo = Campo("CODIGOEMPRESA", "Código", TFieldType::ftInteger, 6);
    codigo.Required = true;
    ds.AdicionarCampo(std::move(codigo));
    TnField nome = Campo("NOMEEMPRESA", "Nome", TFieldType::ftString, 100);
    nome.Required = true;
    ds.AdicionarCampo(std::move(nome));
    ds.AdicionarCampo(Campo("APELIDOEMPRESA", "Apelido", TFieldType::ftString, 60));
    ds.AdicionarCampo(Campo("DATAINATIVACAO", "Data de inativação", TFieldType::ftDate, 10));
  }
};

class TnDMCadGrupoPessoa : public TnDMClientDataSet {
 public:
  TnDMCadGrupoPessoa() : TnDMClientDataSet("TnDMCadGrupoPessoa", "GRUPESSOA T_T") {
    FetchMode = 2;
    ChavePrimaria = "CODIGOGRUPESSOA";
  }

 protected:
  // The person form looks up its group through these two columns, so their names must stay in step
  // with the link fields in TnDMCadPessoa.
  void DeclararCampos(TnClientDataSet& ds) override {
    ds.Title = "Grupos de pessoas";
    TnField codigo = Campo("CODIGOGRUPESSOA", "Código", TFieldType::ftInteger, 6);
    codigo.Required = true;
    ds.AdicionarCampo(std::move(codigo));
    TnField nome = Campo("NOMEGRUPESSOA", "Nome", TFieldType::ftString, 100);
    nome.Required = true;
    ds.AdicionarCampo(std::move(nome));
  }
};

// Makes a plain grid form for a register that needs no further setup. DM must have a constructor
// without arguments, and the form takes ownership of the new module.
template <typename DM>
TnFormPtr CriarGrade(std::string classe, std::string caption) {
  auto form = std::make_unique<TnFrmConGrid>(std::move(classe));
  form->Caption = std::move(caption);
  form->SetDMProprio(std::make_unique<DM>());
  return form;
}

// ---- People ------------------------------------------------------------------------

class TnDMCadPessoa : public TnDMClientDataSet {
 public:
  TnDMCadPessoa() : TnDMClientDataSet("TnDMCadPessoa", "PESSOA T_T") {
    FetchMode = 2;
    ChavePrimaria = "CODIGOPESSOA";
  }

 protected:
  void DeclararCampos(TnClientDataSet& ds) override {
    ds.Title = "Pessoas";
    TnField codigo = Campo("CODIGOPESSOA", "Código", TFieldType::ftInteger, 8);
    // This code is marked for automatic numbering and, unlike the company and group codes, is not
    // marked as required, so a new person can be entered without one.
    codigo.Definicao.auto_incrementar = true;
    ds.AdicionarCampo(std::move(codigo));
    TnField nome = Campo("NOMEPESSOA", "Nome", TFieldType::ftString, 100);
    nome.Required = true;
    ds.AdicionarCampo(std::move(nome));
    TnField tipo = Campo("TIPOPESSOA", "Tipo", TFieldType::ftSmallint, 2);
    // Campo gave this ftSmallint field the integer control; it is replaced because the user picks
    // from a fixed list.
    tipo.Definicao.tipo_controle = TnTipoControle::ntcComboBox;
    // In each pair the label comes first and the stored value second, so choosing "Jurídica"
    // stores 1.
    tipo.Definicao.nomes_valores = {{"Física", "0"}, {"Jurídica", "1"}, {"Estrangeira", "2"}};
    ds.AdicionarCampo(std::move(tipo));
    TnField inscricao = Campo("INSCRFEDERAL", "Inscrição federal", TFieldType::ftString, 20);
    inscricao.Definicao.hint = "CPF ou CNPJ";
    ds.AdicionarCampo(std::move(inscricao));
    TnField grupo = Campo("CODIGOGRUPESSOA", "Grupo", TFieldType::ftInteger, 6);
    // The same kind of look-up as LookupEmpresa sets, but to the person groups: the code is stored
    // and NOMEGRUPESSOA is shown.
    grupo.Definicao.tipo_controle = TnTipoControle::ntcLinkEdit;
    grupo.Definicao.link_lookup_dataset_nome = "nCadGrupoPessoa";
    grupo.Definicao.link_lookup_key_fields = "CODIGOGRUPESSOA";
    grupo.Definicao.link_key_fields = "CODIGOGRUPESSOA";
    grupo.Definicao.link_lookup_result_field = "NOMEGRUPESSOA";
    ds.AdicionarCampo(std::move(grupo));
    // No width is passed, so it stays 0, and Campo has no control for ftGraphic, which is why the
    // picture control is set by hand.
    TnField foto = Campo("FOTO", "Foto", TFieldType::ftGraphic);
    foto.Definicao.tipo_controle = TnTipoControle::ntcImagem;
    ds.AdicionarCampo(std::move(foto));
    ds.AdicionarCampo(Campo("DATACADASTRO", "Data de cadastro", TFieldType::ftDateTime, 19));
    ds.AdicionarCampo(Campo("DATAINATIVACAO", "Data de inativação", TFieldType::ftDate, 10));
    TnField email = Campo("EMAIL", "E-mail", TFieldType::ftString, 100);
    email.Definicao.grupo = "Contato";
    ds.AdicionarCampo(std::move(email));
    ds.AdicionarCampo(Campo("TELEFONE", "Telefone", TFieldType::ftString, 20));
  }
};

TnFormPtr CriarCadPessoa() {
  auto form = std::make_unique<TnFrmVisDataSet>("TnCadPessoa");
  form->Caption = "Pessoas";
  form->SetDMProprio(std::make_unique<TnDMCadPessoa>());
  return form;
}

// A query over the same table as TnDMCadPessoa, with fewer fields and updates turned off. It is
// also the target of the person look-up in the example process, which needs CODIGOPESSOA and
// NOMEPESSOA to stay declared here.
class TnDMConsultaPessoa : public TnDMClientDataSet {
 public:
  TnDMConsultaPessoa() : TnDMClientDataSet("TnDMConsultaPessoa", "PESSOA T_T") {
    FetchMode = 0;
    ChavePrimaria = "CODIGOPESSOA";
    TipoObjeto = TnTipoObjeto::ntoConsulta;
    SuportaAtualizacao = false;
  }

 protected:
  void DeclararCampos(TnClientDataSet& ds) override {
    ds.Title = "Consulta de pessoas";
    ds.AdicionarCampo(Campo("CODIGOPESSOA", "Código", TFieldType::ftInteger, 8));
    ds.AdicionarCampo(Campo("NOMEPESSOA", "Nome", TFieldType::ftString, 100));
    ds.AdicionarCampo(Campo("INSCRFEDERAL", "Inscrição federal", TFieldType::ftString, 20));
    ds.AdicionarCampo(Campo("EMAIL", "E-mail", TFieldType::ftString, 100));
    ds.AdicionarCampo(Campo("DATACADASTRO", "Data de cadastro", TFieldType::ftDateTime, 19));
  }
};

TnFormPtr CriarConsultaPessoa() {
  auto form = std::make_unique<TnFrmConsulta>("TnConsultaPessoa");
  form->Caption = "Consulta de pessoas";
  form->MatchMode1.Name = "chkMatchMode1";
  form->MatchMode2.Name = "chkMatchMode2";
  form->SetDMProprio(std::make_unique<TnDMConsultaPessoa>());
  // The names are separated by semicolons, and both are fields that TnDMConsultaPessoa declares; a
  // field added to the filter has to be declared there too.
  form->DefinirCamposFiltro("NOMEPESSOA;INSCRFEDERAL");
  return form;
}

// ---- Federal debts (a module without a form) ------------------------------------

class TnDMDebitoFederalDARF : public TnDMClientDataSet {
 public:
  // The name given to the base is the one used for registration, not the name of this C++ class,
  // so the two strings have to change together.
  TnDMDebitoFederalDARF() : TnDMClientDataSet("TnCtrDCDebitoFederalDARF", "DEBITOFEDERAL T_T") {
    FetchMode = 2;
    ChavePrimaria = "CODIGOEMPRESA;CODIGODEBITO";
    VerificaSelecao = "CODIGOEMPRESA";
    TipoObjeto = TnTipoObjeto::ntoConsulta;
  }

 protected:
  void DeclararCampos(TnClientDataSet& ds) override {
    ds.Title = "Débitos federais (DARF)";
    TnField empresa = Campo("CODIGOEMPRESA", "Empresa", TFieldType::ftInteger, 6);
    LookupEmpresa(empresa);
    ds.AdicionarCampo(std::move(empresa));
    ds.AdicionarCampo(Campo("CODIGODEBITO", "Débito", TFieldType::ftInteger, 6));
    ds.AdicionarCampo(Campo("DESCRICAO", "Descrição", TFieldType::ftString, 100));
    ds.AdicionarCampo(Campo("DATAVENCIMENTO", "Vencimento", TFieldType::ftDate, 10));
    TnField situacao = Campo("SITUACAODEBITO", "Situação", TFieldType::ftSmallint, 2);
    situacao.Definicao.tipo_controle = TnTipoControle::ntcComboBox;
    // The stored values start at 1 here, while the person types start at 0, so a 0 matches none of
    // these labels.
    situacao.Definicao.nomes_valores = {{"Aberto", "1"}, {"Parcelado", "2"}, {"Quitado", "3"}};
    ds.AdicionarCampo(std::move(situacao));
    ds.AdicionarCampo(Campo("VALOR", "Valor", TFieldType::ftCurrency, 15));
  }
};

// ---- The example process ------------------------------------------------------------

class TnDMDPExemplo : public TnDMPowerParam {
 public:
  // Unlike the table modules, which declare fields when DeclararCampos is called with a data set,
  // this one fills its parameter list in the constructor, so the parameters exist as soon as the
  // object does.
  TnDMDPExemplo() : TnDMPowerParam("TnDPExemplo") {
    TipoObjeto = TnTipoObjeto::ntoProcesso;
    VerificaSelecao = "CODIGOEMPRESA";
    Declarar();
  }

  bool TemFormProprio() const override { return true; }
  // Creates the form on the first call and returns the same one afterwards. The module keeps
  // ownership, so the caller must not delete the pointer or use it after the module is gone.
  TnForm* CriarFormProprio() override {
    if (!form_proprio_) {
      auto form = std::make_unique<TnFrmVisPower>("TnFrmDPExemplo");
      form->Caption = "Processo de exemplo";
      // SetDM receives a plain pointer, whereas SetDMProprio takes over a module: here the module
      // owns the form, and ownership in both directions would be a cycle. The module is set before
      // Preparar so that the form already has it by then.
      form->SetDM(this);
      form->Preparar();
      form_proprio_ = std::move(form);
      // The local pointer is empty after the move, so the address has to come from form_proprio_.
      SetForm(form_proprio_.get());
    }
    return form_proprio_.get();
  }

 private:
  // Builds a parameter that uses one text for both its name and its component name. The first
  // assignment copies nome because the second moves it away. Only dates and integers get a control
  // here; for other types the caller sets one.
  static TnpqParamItem Item(std::string nome, std::string rotulo, TFieldType tipo, std::string dicionario) {
    TnpqParamItem p;
    p.Name = nome;
    p.ComponentName = std::move(nome);
    p.DisplayLabel = std::move(rotulo);
    p.DataType = tipo;
    p.Definicao.dicionario = std::move(dicionario);
    if (tipo == TFieldType::ftDate) {
      p.Definicao.tipo_controle = TnTipoControle::ntcData;
      p.Definicao.tipo_data = TnTipoData::ntdData;
    } else if (tipo == TFieldType::ftInteger) {
      p.Definicao.tipo_controle = TnTipoControle::ntcInteiro;
    }
    return p;
  }

  // Adds the parameters one by one; each item is moved into the list, so it has to be complete
  // before Adicionar.
  void Declarar() {
    TnpqParamItem empresa = Item("pCodigoEmpresa", "Empresa", TFieldType::ftInteger, "CODIGOEMPRESA");
    empresa.Required = true;
    empresa.Selecao = true;
    empresa.DisplayWidth = 6;
    parametros_.Adicionar(std::move(empresa));

    // The period: one accordion group, two columns on one line.
    TnpqParamItem inicial = Item("pDataInicial", "Data inicial", TFieldType::ftDate, "DATAINICIAL");
    inicial.Accordion = {"Período", "Inicial", "Datas", 6, true};
    inicial.Required = true;
    parametros_.Adicionar(std::move(inicial));
    TnpqParamItem final_ = Item("pDataFinal", "Data final", TFieldType::ftDate, "DATAFINAL");
    final_.Accordion = {"Período", "Final", "Datas", 6, true};
    final_.Required = true;
    parametros_.Adicionar(std::move(final_));

    TnpqParamItem tipo = Item("pTipo", "Pessoas", TFieldType::ftSmallint, "TIPOFILTRO");
    tipo.Kind = 2;
    // One option per line, written as label=value. The initial text "0" below therefore stands for
    // "Todas".
    tipo.Opcoes = "Todas=0\nAtivas=1\nInativas=2\nPersonalizar=3";
    tipo.Definicao.tipo_controle = TnTipoControle::ntcComboBox;
    tipo.Separador = "Filtros";
    tipo.Texto = "0";
    parametros_.Adicionar(std::move(tipo));

    TnpqParamItem pessoa = Item("pCodigoPessoa", "Pessoa", TFieldType::ftInteger, "CODIGOPESSOA");
    pessoa.Definicao.tipo_controle = TnTipoControle::ntcLinkEdit;
    pessoa.Definicao.link_lookup_dataset_nome = "nConsultaPessoa";
    pessoa.Definicao.link_lookup_key_fields = "CODIGOPESSOA";
    // The two sides of this link have different names: CODIGOPESSOA is the column in the person
    // query, and pCodigoPessoa is the parameter that receives its value.
    pessoa.Definicao.link_key_fields = "pCodigoPessoa";
    pessoa.Definicao.link_lookup_result_field = "NOMEPESSOA";
    pessoa.Separador = "Filtros";
    parametros_.Adicionar(std::move(pessoa));

    TnpqParamItem obs = Item("pObservacao", "Observação", TFieldType::ftString, "OBSERVACAO");
    // Item sets no length for strings, unlike Campo, so the limit is given here.
    obs.Definicao.max_length = 200;
    obs.Definicao.tipo_controle = TnTipoControle::ntcMemo;
    obs.Separador = "Outros";
    parametros_.Adicionar(std::move(obs));
  }
};

// Here the form owns the module, the reverse of CriarFormProprio, where an existing module owns
// its form.
TnFormPtr CriarDPExemplo() {
  auto form = std::make_unique<TnFrmVisPower>("TnDPExemplo");
  form->Caption = "Processo de exemplo";
  form->SetDMProprio(std::make_unique<TnDMDPExemplo>());
  return form;
}

// Gives each module type a function without arguments that returns the base pointer, which is the
// shape the registration entries need.
template <typename DM>
TnDMPtr Modulo() {
  return std::make_unique<DM>();
}

}  // namespace

// Registers each object under its name with two makers, one for the form and one for the bare
// module. The debts module has no form, so its first entry is null. A new class has to be added
// here to be found by name, and a name used by a look-up must keep matching.
void RegistrarObjetosDemo() {
  RegistrarFabrica("TnCadEstab", {CriarCadEstab, Modulo<TnDMCadEstab>});
  RegistrarFabrica("TnCadPessoa", {CriarCadPessoa, Modulo<TnDMCadPessoa>});
  RegistrarFabrica("TnConsultaPessoa", {CriarConsultaPessoa, Modulo<TnDMConsultaPessoa>});
  RegistrarFabrica("TnCtrDCDebitoFederalDARF", {nullptr, Modulo<TnDMDebitoFederalDARF>});
  RegistrarFabrica("TnDPExemplo", {CriarDPExemplo, Modulo<TnDMDPExemplo>});
  // CriarGrade takes two texts, so a lambda supplies them and leaves a maker without arguments.
  RegistrarFabrica("TnCadEmpresa", {[] { return CriarGrade<TnDMCadEmpresa>("TnCadEmpresa", "Empresas"); },
                                    Modulo<TnDMCadEmpresa>});
  RegistrarFabrica("TnCadGrupoPessoa",
                   {[] { return CriarGrade<TnDMCadGrupoPessoa>("TnCadGrupoPessoa", "Grupos de pessoas"); },
                    Modulo<TnDMCadGrupoPessoa>});
}

}  // namespace product
