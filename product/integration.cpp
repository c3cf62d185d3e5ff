/*
 * Imports records from text or JSON files in a temporary folder and exports a module's records to
 * a text file there. An import reads everything into numbered records first, noting the faulty
 * ones, and then saves the good ones one by one, so its answer can report errors by line. An
 * export resolves its fields and filter before it creates the file, then writes page after page.
 * JSON layouts serve both directions: they name the object, its fields in order and the separator.
 * Request errors throw; errors of single import records are collected.
 */
#include "product/integration.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "platform/os/ascii.h"
#include "product/data_module.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/field_values.h"
#include "product/object_registry.h"
#include "product/record_save.h"
#include "product/sql_filter.h"

namespace product {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

constexpr int kPagina = 500;

// Ends the whole request, unlike Registro::erro, which rejects one record. Being noreturn, it lets
// callers use the checked value straight after the test.
[[noreturn]] void Recusar(const std::string& texto) { throw EnErroPacote("EIntegracao", texto); }

std::string LerArquivo(std::string_view pasta, std::string_view caminho) {
  // The resolved path is the one opened, so the file read is the one that passed the folder check.
  const std::string dentro = CaminhoDentroDe(pasta, caminho);
  if (dentro.empty()) Recusar("Arquivo fora da pasta temporária: " + std::string(caminho));
  std::ifstream f(dentro, std::ios::binary);
  if (!f) Recusar("Arquivo não encontrado: " + std::string(caminho));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Keeps empty items: "a;;b" gives "a", "" and "b", and an empty text gives one empty item, so the
// result always has a first element. `sep` must not be empty, as the loop would then find it at
// the same place forever.
std::vector<std::string> Dividir(std::string_view texto, std::string_view sep) {
  std::vector<std::string> partes;
  size_t i = 0;
  for (size_t f; (f = texto.find(sep, i)) != std::string_view::npos; i = f + sep.size()) {
    partes.emplace_back(texto.substr(i, f - i));
  }
  partes.emplace_back(texto.substr(i));
  return partes;
}

struct Leiaute {
  std::string object;
  std::vector<std::string> campos;
  std::string separador = ";";
  // Without a value the layout accepts any line; with one it reads the lines whose first item
  // equals it.
  std::optional<std::string> registro;
};

Leiaute LerLeiaute(std::string_view pasta, std::string_view caminho) {
  std::string texto = LerArquivo(pasta, caminho);
  const json::Value doc = json::ParseOrNull(texto);
  Leiaute l;
  l.object = json::GetString(doc, "object");
  const json::Value& campos = json::Get(doc, "campos");
  // A layout that gets past this check names an object and at least one field.
  if (!doc.is_object() || l.object.empty() || !campos.is_array() || campos.as_array().empty()) {
    Recusar("Leiaute inválido: " + std::string(caminho));
  }
  for (const json::Value& c : campos.as_array()) l.campos.push_back(json::AsString(c));
  // An empty separator keeps the default ";", since Dividir cannot work with one.
  if (const json::Value* s = json::Find(doc, "separador"); s && !json::AsString(*s).empty()) {
    l.separador = json::AsString(*s);
  }
  if (const json::Value* r = json::Find(doc, "registro"); r && !r->is_null()) l.registro = json::AsString(*r);
  return l;
}

std::vector<Leiaute> LerLeiautes(std::string_view pasta, std::string_view leiautes) {
  std::vector<Leiaute> r;
  // Dividing an empty list would give one empty path, which would then be refused as a file.
  if (leiautes.empty()) return r;
  for (const std::string& caminho : Dividir(leiautes, "\r\n")) r.push_back(LerLeiaute(pasta, caminho));
  return r;
}

// One record to save, or why its line cannot give one.
struct Registro {
  int linha = 0;
  json::Value valor;
  std::string erro;
};

// A layout whose `registro` matches the first item wins over one without, whatever their order;
// among equals the first wins. With `registro` "C" and two fields, "C;7;Ana" gives the values 7
// and Ana.
Registro DaLinha(int numero, std::string_view linha, const std::vector<Leiaute>& leiautes) {
  Registro r{numero, {}, {}};
  const Leiaute* escolhido = nullptr;
  const Leiaute* padrao = nullptr;
  std::vector<std::string> valores;
  for (const Leiaute& l : leiautes) {
    std::vector<std::string> v = Dividir(linha, l.separador);
    if (!l.registro) {
      if (!padrao) padrao = &l;
    } else if (v.front() == *l.registro) {
      escolhido = &l;
      // The marker is dropped, so it does not count against the number of fields.
      valores.assign(v.begin() + 1, v.end());
      break;
    }
  }
  if (!escolhido && padrao) {
    escolhido = padrao;
    valores = Dividir(linha, padrao->separador);
  }
  if (!escolhido) {
    r.erro = "Nenhum leiaute lê esta linha";
  } else if (valores.size() != escolhido->campos.size()) {
    r.erro = "A linha tem " + std::to_string(valores.size()) + " valores; o leiaute " + escolhido->object + " espera " +
             std::to_string(escolhido->campos.size());
  } else {
    json::Object o;
    o["Cadastro"] = escolhido->object;
    for (size_t i = 0; i < valores.size(); ++i) o[escolhido->campos[i]] = valores[i];
    r.valor = std::move(o);
  }
  return r;
}

// Layouts take precedence over the data module. With them the data is separated text; without them
// it is JSON, and `linha` is then the record's position in the array, from 1.
std::vector<Registro> Registros(const PedidoImportacao& p) {
  const std::string dados = LerArquivo(p.pasta_temp, p.caminho_dados);
  std::vector<Registro> registros;
  if (p.leiautes.empty()) {
    if (p.data_module.empty()) Recusar("Nenhum leiaute nem datamodule informado");
    json::Value doc = json::ParseOrNull(dados);
    // A single object is treated as a list of one.
    if (doc.is_object()) doc = json::Array{doc};
    if (!doc.is_array()) Recusar("Os dados do datamodule " + p.data_module + " não são JSON");
    int n = 0;
    for (json::Value& v : doc.as_array()) {
      Registro r{++n, {}, {}};
      if (!v.is_object()) {
        r.erro = "O registro não é um objeto JSON";
      } else {
        // Replaces any value the record brought, so the data module named in the request decides
        // where it goes.
        v.as_object()["Cadastro"] = p.data_module;
        r.valor = std::move(v);
      }
      registros.push_back(std::move(r));
    }
    return registros;
  }
  const std::vector<Leiaute> leiautes = LerLeiautes(p.pasta_temp, p.leiautes);
  int n = 0;
  for (std::string& linha : Dividir(dados, "\n")) {
    // Counted before blank lines are skipped, so reported numbers match the file. The empty piece
    // after a final line break is skipped in the same way.
    ++n;
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    if (linha.empty()) continue;
    registros.push_back(DaLinha(n, linha, leiautes));
  }
  return registros;
}

// `dm` receives the ownership and must outlive the returned reference. An unknown name, an object
// without a module factory and a module of another class are all refused alike.
TnDMClientDataSet& Cadastro(DataModulePtr& dm, std::string_view nome) {
  const std::optional<ObjectFactory> fabrica = FabricaObjeto(nome);
  dm = fabrica && fabrica->dm ? fabrica->dm() : nullptr;
  auto* cds = dynamic_cast<TnDMClientDataSet*>(dm.get());
  if (!cds) Recusar("Cadastro desconhecido: " + std::string(nome));
  cds->PrepararDataSet();
  return *cds;
}

// An export file name no other export of this process or another one shares.
std::string NovoArquivoExportacao(std::string_view pasta) {
  static std::atomic<uint64_t> sequencia{0};
  std::string p(pasta);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + "exportacao_" + std::to_string(::getpid()) + "_" + std::to_string(++sequencia) + ".txt";
}

}  // namespace

// Both paths are resolved before they are compared, so ".." and existing links are followed first:
// with the folder /d/temp, "../x" becomes /d/x and gives an empty result. An absolute `caminho`
// replaces the folder in the join and must still land inside it.
std::string CaminhoDentroDe(std::string_view pasta, std::string_view caminho) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(pasta), ec);
  if (ec || base.empty()) return {};
  const fs::path alvo = fs::weakly_canonical(base / fs::path(caminho), ec);
  if (ec) return {};
  auto b = base.begin();
  auto a = alvo.begin();
  // Compared element by element because a text prefix would let /d/temp2 pass for /d/temp.
  for (; b != base.end(); ++b, ++a) {
    // A trailing '/' of the folder reads as an empty last element.
    if (b->empty()) break;
    if (a == alvo.end() || *a != *b) return {};
  }
  // The folder itself is refused: the target must have an element beyond it.
  if (a == alvo.end() || a->empty()) return {};
  return alvo.string();
}

json::Value ImportarArquivos(const PedidoImportacao& p, platform::db::TnDMConexao& conexao) {
  std::vector<Registro> registros = Registros(p);
  json::Array erros;
  auto erro = [&](const Registro& r, std::string_view texto) {
    erros.emplace_back(json::Object{{"Linha", r.linha}, {"Erro", texto}});
  };
  for (const Registro& r : registros) {
    if (!r.erro.empty()) erro(r, r.erro);
  }
  int64_t gravados = 0;
  // At this point `erros` holds only reading errors. With validacao_final one of them stops every
  // save; otherwise the good records go ahead. Without pode_alterar_dados nothing is saved and the
  // answer still lists the reading errors.
  if (p.pode_alterar_dados && !(p.validacao_final && !erros.empty())) {
    for (Registro& r : registros) {
      if (!r.erro.empty()) continue;
      try {
        CadastroSalvar(r.valor, conexao);
        ++gravados;
      } catch (const std::exception& e) {
        // A failed save is reported and the loop goes on, so these errors follow the reading
        // errors rather than line order.
        erro(r, e.what());
      }
    }
  }
  json::Object resposta;
  // Counts the faulty records too: five records with one unreadable and one refused on saving give
  // Registros 5, Gravados 3 and two errors.
  resposta["Registros"] = static_cast<int64_t>(registros.size());
  resposta["Gravados"] = gravados;
  resposta["Erros"] = std::move(erros);
  return resposta;
}

std::string ExportarArquivo(std::string_view leiautes, std::string_view data_module, std::string_view filtro,
                            std::string_view pasta_temp, platform::db::TnDMConexao&) {
  std::optional<Leiaute> leiaute;
  // An export uses the first layout of the list and ignores the rest.
  if (!leiautes.empty()) leiaute = LerLeiaute(pasta_temp, Dividir(leiautes, "\r\n").front());
  if (!leiaute && data_module.empty()) Recusar("Nenhum leiaute nem datamodule informado");
  DataModulePtr dm;
  TnDMClientDataSet& cds = Cadastro(dm, leiaute ? std::string_view(leiaute->object) : data_module);
  ClientDataSet& ds = cds.DataSet();

  std::vector<const Field*> campos;
  if (leiaute) {
    for (const std::string& nome : leiaute->campos) {
      const Field* f = ds.FindField(nome);
      // A field the layout names must have a column behind it, whereas without a layout the fields
      // lacking one are left out.
      if (!f || f->Origem.empty()) Recusar("Campo desconhecido no leiaute: " + nome);
      campos.push_back(f);
    }
  } else {
    for (int i = 0; i < ds.FieldCount(); ++i) {
      if (!ds.Fields(i).Origem.empty()) campos.push_back(&ds.Fields(i));
    }
  }
  if (campos.empty()) Recusar("Nenhum campo a exportar");

  SqlCondition condicao;
  // A blank filter exports all records. Otherwise each pair of the object becomes an equality on
  // the field's column, joined with "and", its value converted by the field's type.
  if (!platform::ascii::Trim(filtro).empty()) {
    const json::Value doc = json::ParseOrNull(filtro);
    if (!doc.is_object()) Recusar("Filtro inválido: um objeto JSON de campos e valores");
    for (const auto& [nome, valor] : doc.as_object()) {
      const Field* f = ds.FindField(nome);
      if (!f || f->Origem.empty()) Recusar("Campo desconhecido no filtro: " + std::string(nome));
      if (!condicao.Vazia()) condicao.Acrescentar(" and ");
      condicao.Acrescentar(f->Origem + " = " + ValorParaSQL(condicao, json::AsString(valor), f->DataType));
    }
  }

  const std::string separador = leiaute ? leiaute->separador : ";";
  // Created after all the checks above, so a refused request leaves no file behind.
  const std::string caminho = NovoArquivoExportacao(pasta_temp);
  std::ofstream arquivo(caminho, std::ios::binary | std::ios::trunc);
  // Stable pages: ordered by the primary key (or the first exported field).
  std::string ordem;
  for (const std::string& chave : ItensLista(cds.ChavePrimaria)) {
    const Field* f = ds.FindField(chave);
    if (!f || f->Origem.empty()) continue;
    ordem += (ordem.empty() ? "" : ", ") + f->Origem;
  }
  if (ordem.empty()) ordem = campos.front()->Origem;
  // With 1200 records the pages hold 500, 500 and 200, and the short one ends the loop. With
  // exactly 1000 a third, empty page ends it.
  for (int inicio = 0;; inicio += kPagina) {
    cds.AbrirPaginado(condicao, ordem, {}, {}, {}, {}, {}, kPagina, inicio);
    int lidos = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      ++lidos;
      std::string linha;
      for (size_t i = 0; i < campos.size(); ++i) {
        if (i) linha += separador;
        linha += ds.FieldByName(campos[i]->FieldName).AsString();
      }
      linha += "\r\n";
      arquivo.write(linha.data(), static_cast<std::streamsize>(linha.size()));
    }
    if (lidos < kPagina) break;
  }
  arquivo.close();
  // Failures to open, write or flush all remain in the stream's state, so this one test after
  // close() covers them.
  if (!arquivo) Recusar("Não foi possível gravar a exportação em " + caminho);
  return caminho;
}

}  // namespace product
