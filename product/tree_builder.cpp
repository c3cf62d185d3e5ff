#include "product/tree_builder.h"

#include <stdexcept>
#include <string_view>

namespace product {

namespace json = platform::json;

namespace {

constexpr std::string_view kCaption = "Caption";
constexpr std::string_view kItems = "Items";

// The folder named `caption` in `nivel`, made at its end when missing; its items.
json::Array& Pasta(json::Array& nivel, std::string_view caption) {
  for (json::Value& no : nivel) {
    if (!no.is_object()) continue;
    json::Object& obj = no.as_object();
    json::Value* itens = obj.if_contains(kItems);
    const json::Value* nome = obj.if_contains(kCaption);
    if (itens && itens->is_array() && nome && nome->is_string() && nome->as_string() == caption)
      return itens->as_array();
  }
  json::Object pasta;
  pasta[kCaption] = caption;
  pasta[kItems] = json::Array();
  return nivel.emplace_back(std::move(pasta)).as_object()[kItems].as_array();
}

// The innermost folder of `categoria` under `raiz`, its levels made as needed.
json::Array& PastaDaCategoria(json::Array& raiz, std::string_view categoria) {
  json::Array* nivel = &raiz;
  while (!categoria.empty()) {
    const size_t barra = categoria.find('\\');
    const std::string_view parte = categoria.substr(0, barra);
    if (!parte.empty()) nivel = &Pasta(*nivel, parte);
    categoria = barra == std::string_view::npos ? std::string_view() : categoria.substr(barra + 1);
  }
  return *nivel;
}

// Drops the folders that hold no node, deepest first.
void PodarPastasVazias(json::Array& nivel) {
  for (auto it = nivel.begin(); it != nivel.end();) {
    json::Value* itens = it->is_object() ? it->as_object().if_contains(kItems) : nullptr;
    if (itens && itens->is_array()) {
      PodarPastasVazias(itens->as_array());
      if (itens->as_array().empty()) {
        it = nivel.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace

void TnGerenteArvore::Gerar() {
  if (!lista_ || !arvore_) throw std::logic_error("TnGerenteArvore: lista ou árvore não informada");
  for (int i = 0; i < lista_->Count(); ++i) {
    const Action& action = lista_->Actions(i);
    // The folders are made before the question, so that the hook sees where the
    // node would go; those left empty are dropped at the end.
    json::Array* pai = &PastaDaCategoria(*arvore_, action.category);
    bool pode = true;
    if (antes_criar_) antes_criar_(action, pai, pode);
    if (!pode || !pai) continue;
    json::Object no;
    no[kCaption] = action.caption;
    no["Tag"] = action.tag;
    json::Object& criado = pai->emplace_back(std::move(no)).as_object();
    if (depois_criar_) depois_criar_(action, &criado);
  }
  PodarPastasVazias(*arvore_);
}

}  // namespace product
