#include "broker/core/safe_file_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace broker::core {
namespace {

std::string Nome(std::string_view texto, std::string_view extensao = ".entry") {
  std::string stem;
  AppendFileNamePart(texto, stem);
  return FitFileName(std::move(stem), extensao);
}

// What every name must be, whatever the text: one name inside its folder.
void EsperarNomeSeguro(const std::string& nome) {
  EXPECT_LE(nome.size(), kMaxFileNameBytes);
  EXPECT_EQ(nome.find('/'), std::string::npos);
  EXPECT_EQ(nome.find('\0'), std::string::npos);
  EXPECT_EQ(nome.find(".."), std::string::npos);
  EXPECT_NE(nome, ".");
}

TEST(SafeFileName, TextsKeepTheirNamesExceptWhatCouldLeaveTheFolder) {
  struct Caso {
    std::string texto;
    std::string nome;
  };
  const std::vector<Caso> casos = {
      {"a", "a.entry"},
      {"LKP:9e107d9d372bb6826bd81d3542a419d6", "LKP:9e107d9d372bb6826bd81d3542a419d6.entry"},
      {"LKPGEN:Base 1|Clientes", "LKPGEN:Base 1|Clientes.entry"},
      {"v1.2.3", "v1.2.3.entry"},
      {"ação", "ação.entry"},
      {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.entry"},
      {"..", "%2E%2E.entry"},
      {".", "%2E.entry"},
      {"fim.", "fim%2E.entry"},
      {"a...b", "a%2E%2E%2Eb.entry"},
      {"/abs", "%2Fabs.entry"},
      {"c:\\x", "c:%5Cx.entry"},
      {"100%", "100%25.entry"},
      {"a_b", "a%5Fb.entry"},
      {std::string("a\0b\r\n\x7f", 6), "a%00b%0D%0A%7F.entry"},
      {"", ".entry"},
  };
  std::set<std::string> nomes;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    const std::string nome = Nome(caso.texto);
    EXPECT_EQ(nome, caso.nome);
    EsperarNomeSeguro(nome);
    nomes.insert(nome);
  }
  EXPECT_EQ(nomes.size(), casos.size());  // no two texts share a name
}

TEST(SafeFileName, NamesTooLongForTheFileSystemAreHashedApart) {
  const std::string extensao = ".cache";
  const std::string cabe(kMaxFileNameBytes - extensao.size(), 'k');
  EXPECT_EQ(Nome(cabe, extensao), cabe + extensao);  // the longest plain name stays

  const std::string longo = cabe + "k";
  std::string outro = longo;
  outro.back() = 'j';
  const std::string a = Nome(longo, extensao), b = Nome(outro, extensao);
  for (const std::string& nome : {a, b}) {
    SCOPED_TRACE(nome);
    EsperarNomeSeguro(nome);
    EXPECT_NE(nome.find("%H"), std::string::npos);
    EXPECT_TRUE(nome.ends_with(extensao));
    EXPECT_TRUE(nome.starts_with("kkkk"));  // still readable
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(Nome(longo, extensao), a);  // the same text finds the same file again

  // The cut splits neither an escape nor a character: what stays of the stem
  // is whole units of it. A hashed name holds no ".." even from all dots.
  struct Corte {
    std::string unidade;  // one character of the text
    std::string escrita;  // as it stands in the name
  };
  const std::vector<Corte> cortes = {{"/", "%2F"}, {".", "%2E"}, {"ç", "ç"}, {"ab", "ab"}};
  for (const Corte& corte : cortes) {
    std::string texto;
    while (texto.size() < 400) texto += corte.unidade;
    const std::string nome = Nome(texto, extensao);
    SCOPED_TRACE(nome);
    EsperarNomeSeguro(nome);
    const std::string prefixo = nome.substr(0, nome.find("%H"));
    EXPECT_FALSE(prefixo.empty());
    EXPECT_EQ(prefixo.size() % corte.escrita.size(), 0u);
    for (size_t i = 0; i < prefixo.size(); i += corte.escrita.size()) {
      EXPECT_EQ(prefixo.substr(i, corte.escrita.size()), corte.escrita);
    }
  }
}

}  // namespace
}  // namespace broker::core
