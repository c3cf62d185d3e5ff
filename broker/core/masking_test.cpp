#include "broker/core/masking.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace broker::core {
namespace {

struct Caso {
  const char* nome;
  std::string entrada;
  std::string esperado;

  friend void PrintTo(const Caso& caso, std::ostream* os) { *os << caso.nome; }
};

class CoreMaskingSenhas : public ::testing::TestWithParam<Caso> {};

TEST_P(CoreMaskingSenhas, RemovesPasswordValues) {
  EXPECT_EQ(LimparSenhas(GetParam().entrada), GetParam().esperado);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreMaskingSenhas,
    ::testing::Values(
        // The marker rules: each value leaves every place it occurs.
        Caso{"senha_colon_quote", R"(login Senha:"abc123" e de novo abc123)", R"(login Senha:"" e de novo )"},
        Caso{"password_to_cr", "Server=db\r\nPassword=s3cr3t\r\nUser=s3cr3t_u\r\n",
             "Server=db\r\nPassword=\r\nUser=_u\r\n"},
        Caso{"password_to_quote", R"({"conn":"Password=xyz","b":"xyz"})", R"({"conn":"Password=","b":""})"},
        Caso{"senha_to_comma", "Senha 123, depois 123", "Senha, depois"},
        Caso{"plainpassword_to_comma", "plainpassword abc, e abc", "plainpassword, e"},
        Caso{"password_to_comma", "Password abc, e abc", "Password, e"},
        Caso{"plainpassword_colon_empties", "usuario=a plainpassword:x1", ""},
        Caso{"plainpassword_colon_any_case", "x PlainPassWord:y", ""},
        // What the marker rules miss.
        Caso{"last_json_member", R"({"logonname":"a","password":"x1"})", R"({"logonname":"a","password":""})"},
        Caso{"last_member_plainpassword", R"({"logonname":"a","plainpassword":"x1"})",
             R"({"logonname":"a","plainpassword":""})"},
        Caso{"upper_case_member", R"({"SENHA":"abc","x":1})", R"({"SENHA":"","x":1})"},
        Caso{"member_not_cut_at_its_comma", R"({"Password":"a\"b,c"})", R"({"Password":""})"},
        Caso{"senha_member_stays_valid_json", R"({"Senha":"abc","x":1})", R"({"Senha":"","x":1})"},
        Caso{"bare_json_value", R"({"senha":12345})", R"({"senha":""})"},
        Caso{"blanks_around_colon", R"({"password" : "x y"})", R"({"password" : ""})"},
        Caso{"names_holding_the_word", R"({"NovaSenha":"n1","senhaAtual":"n2","user_password":"n3"})",
             R"({"NovaSenha":"","senhaAtual":"","user_password":""})"},
        Caso{"json_inside_a_json_string", R"({"body":"{\"senha\":\"a\\\"b\",\"x\":1}"})",
             R"({"body":"{\"senha\":\"\",\"x\":1}"})"},
        Caso{"query_parameter", "a=1&senha=abc&b=2", "a=1&senha=&b=2"},
        Caso{"connection_text_lower_case", "user=x;password=p@ss;db=y", "user=x;password=;db=y"},
        Caso{"upper_case_line", "PASSWORD=abc\r\nX=1", "PASSWORD=\r\nX=1"},
        Caso{"colon_item_ends_at_comma", "Senha: abc, Usuario: x", "Senha: , Usuario: x"},
        Caso{"unterminated_string", R"({"password":"abc)", R"({"password":"")"},
        Caso{"container_is_not_a_value", R"({"passwords":[{"senha":"a"}]})", R"({"passwords":[{"senha":""}]})"},
        // Nothing to mask.
        Caso{"no_password", R"({"usuario":"joao","valor":10})", R"({"usuario":"joao","valor":10})"},
        Caso{"word_without_separator", "troque a password amanha", "troque a password amanha"},
        Caso{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.nome); });

class CoreMaskingToken : public ::testing::TestWithParam<Caso> {};

TEST_P(CoreMaskingToken, HidesTokenValues) { EXPECT_EQ(LimparToken(GetParam().entrada), GetParam().esperado); }

INSTANTIATE_TEST_SUITE_P(
    Table, CoreMaskingToken,
    ::testing::Values(
        Caso{"ampersand_everywhere", "a=1&token=abc123 b abc123", "a=1&token=hiddentoken b hiddentoken"},
        Caso{"value_runs_to_white_space", "x=1&token=abc&y=2", "x=1&token=hiddentoken"},
        Caso{"value_runs_to_line_end", "&token=abc\nabc", "&token=hiddentoken\nhiddentoken"},
        Caso{"after_question_mark", "/home/Info?token=abc def", "/home/Info?token=hiddentoken def"},
        Caso{"start_of_query", "token=abc&x=1", "token=hiddentoken"},
        Caso{"after_a_blank", "params: token=abc", "params: token=hiddentoken"},
        Caso{"any_case", "x=1&TOKEN=abc ?Token=def", "x=1&TOKEN=hiddentoken ?Token=hiddentoken"},
        Caso{"two_tokens_one_inside_the_other", "?token=ab x&token=abcd ab abcd",
             "?token=hiddentoken x&token=hiddentoken hiddentoken hiddentoken"},
        Caso{"not_a_token_parameter", "meutoken=abc&_token=x", "meutoken=abc&_token=x"},
        Caso{"empty_value", "a&token= b", "a&token= b"},
        Caso{"already_hidden", "&token=hiddentoken", "&token=hiddentoken"},
        Caso{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST(CoreMaskingTokenLimit, KeepsTheFirst1000Characters) {
  const std::string longo(1500, 'x');
  EXPECT_EQ(LimparToken(longo), std::string(1000, 'x'));

  std::string acentos;
  for (int i = 0; i < 1500; ++i) acentos += "é";
  EXPECT_EQ(LimparToken(acentos).size(), 2000u);  // 1000 characters of two bytes

  // A token cut by the limit: what is left of its value is hidden.
  const std::string cortado = std::string(990, '.') + "&token=abcdefgh";
  EXPECT_EQ(LimparToken(cortado), std::string(990, '.') + "&token=hiddentoken");
}

TEST(CoreMaskingCharacters, NeverCutsACharacter) {
  const std::string texto = "aé€😀b";
  EXPECT_EQ(PrimeirosCaracteres(texto, 0), "");
  EXPECT_EQ(PrimeirosCaracteres(texto, 2), "aé");
  EXPECT_EQ(PrimeirosCaracteres(texto, 4), "aé€😀");
  EXPECT_EQ(PrimeirosCaracteres(texto, 5), texto);
  EXPECT_EQ(PrimeirosCaracteres(texto, 50), texto);
  EXPECT_EQ(PrimeirosCaracteres("\xff\xfe", 1), "\xff");  // stray bytes count one each
}

TEST(CoreMaskingLarge, LongSecretsAndRepeatedNamesAreMaskedWhole) {
  // A value as long as the text, repeated: the removal must find both copies.
  const std::string segredo(200000, 'k');
  const std::string texto = "Password=" + segredo + "\r\nOutra=" + segredo + "\r\n";
  EXPECT_EQ(LimparSenhas(texto), "Password=\r\nOutra=\r\n");

  // Many names in a row without separators, then one with a value.
  std::string nomes;
  for (int i = 0; i < 20000; ++i) nomes += "password";
  EXPECT_EQ(LimparSenhas(nomes + "=x"), nomes + "=");
}

}  // namespace
}  // namespace broker::core
