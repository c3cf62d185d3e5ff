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
        // A value holding a separator of another kind of list leaves whole.
        Caso{"password_line_holds_ampersand", "Server=db\r\nPassword=ab&cd\r\nUser=x\r\n",
             "Server=db\r\nPassword=\r\nUser=x\r\n"},
        Caso{"password_line_holds_semicolon", "Server=db\r\nPassword=ab;cd\r\nUser=x\r\n",
             "Server=db\r\nPassword=\r\nUser=x\r\n"},
        Caso{"password_line_holds_quote", "Server=db\r\nPassword=ab\"cd\r\nUser=x\r\n",
             "Server=db\r\nPassword=\r\nUser=x\r\n"},
        Caso{"password_line_holds_tab", "Server=db\r\nPassword=ab\tcd\r\nUser=x\r\n",
             "Server=db\r\nPassword=\r\nUser=x\r\n"},
        Caso{"lower_case_line_holds_ampersand", "server=db\npassword=ab&cd\nuser=x", "server=db\npassword=\nuser=x"},
        Caso{"senha_item_holds_semicolon", "Senha: ab;cd, Usuario: x", "Senha: , Usuario: x"},
        Caso{"senha_item_holds_tab", "Senha: ab\tcd, Usuario: x", "Senha: , Usuario: x"},
        Caso{"senha_item_holds_quote", "Senha: ab\"cd, Usuario: x", "Senha: , Usuario: x"},
        Caso{"lower_case_item_holds_semicolon", "usuario: x, senha: ab;cd", "usuario: x, senha: "},
        Caso{"connection_text_holds_ampersand_and_tab", "user=x;password=a&b\tc;db=y", "user=x;password=;db=y"},
        Caso{"query_value_holds_semicolon", "a=1&senha=ab;cd&b=2", "a=1&senha=&b=2"},
        Caso{"tab_separated_item_holds_ampersand", "a=1\tsenha=ab&cd\tb=2", "a=1\tsenha=\tb=2"},
        Caso{"connection_in_a_json_string_holds_quote", R"({"conexao":"Server=db\r\nPassword=ab\"cd\r\nUser=x"})",
             R"({"conexao":"Server=db\r\nPassword=\r\nUser=x"})"},
        Caso{"connection_in_an_escaped_json_string_holds_ampersand",
             R"({"body":"{\"conexao\":\"Server=db\\r\\nPassword=ab&cd\\r\\nUser=x\"}"})",
             R"({"body":"{\"conexao\":\"Server=db\\r\\nPassword=\"}"})"},
        Caso{"connection_in_an_escaped_json_string_holds_quote",
             R"({"body":"{\"conexao\":\"Server=db\\r\\npassword=ab\\\"cd\\r\\nuser=x\",\"y\":1}"})",
             R"({"body":"{\"conexao\":\"Server=db\\r\\npassword=\",\"y\":1}"})"},
        Caso{"semicolon_list_in_an_escaped_json_string",
             R"({"body":"{\"conexao\":\"user=x;password=ab&cd;db=y\"}"})",
             R"({"body":"{\"conexao\":\"user=x;password=;db=y\"}"})"},
        Caso{"copy_of_the_value_as_a_parameter", "Password=ab&cd\r\nx=1&senha=ab&cd&y=2",
             "Password=\r\nx=1&senha=&y=2"},
        // The first rule that removes a value decides where it ends, also for its copies.
        Caso{"repeated_connection_lines", "Server=a;Password=s3\r\n{\"x\":1}\r\nServer=b;Password=s3\r\n{\"y\":2}",
             "Server=a;Password=\r\n{\"x\":1}\r\nServer=b;Password=\r\n{\"y\":2}"},
        // A URL's password goes; scheme, user, host and the rest stay.
        Caso{"url_user_info", "GET http://vemo:s3cr3t@broker:8080/home/x", "GET http://vemo:@broker:8080/home/x"},
        Caso{"url_percent_encoded_user_info", "http://us%40er:p%40ss%3Aw%2F@h/x?y=1", "http://us%40er:@h/x?y=1"},
        Caso{"url_postgres", "postgres://app:pg%2Bs3@db.local:5432/vemo?sslmode=require",
             "postgres://app:@db.local:5432/vemo?sslmode=require"},
        Caso{"url_http_without_path", "http://u:pw@h", "http://u:@h"},
        Caso{"url_https", "destino https://u:pw@h:443/api.", "destino https://u:@h:443/api."},
        Caso{"url_password_holds_raw_at_colon_and_semicolon", "postgres://u:p@s:s;w@h/db", "postgres://u:@h/db"},
        Caso{"several_urls", "de http://a:p1@h1/x para https://b:p2@h2 e postgres://c:p3@h3",
             "de http://a:@h1/x para https://b:@h2 e postgres://c:@h3"},
        Caso{"broker_list", "/servidorhttp:http://a:p1@h1:8080;https://h2;https://b:p2@h3 /porta:1",
             "/servidorhttp:http://a:@h1:8080;https://h2;https://b:@h3 /porta:1"},
        Caso{"url_in_a_json_string", R"({"dsn":"postgres://u:pw@h/db","contato":"a:b@c"})",
             R"({"dsn":"postgres://u:@h/db","contato":"a:b@c"})"},
        Caso{"url_in_an_escaped_json_string", R"({"body":"{\"url\":\"http://u:pw@h\",\"m\":\"a:b@c\"}"})",
             R"({"body":"{\"url\":\"http://u:@h\",\"m\":\"a:b@c\"}"})"},
        Caso{"url_user_without_password", "http://vemo@broker:8080/x", "http://vemo@broker:8080/x"},
        Caso{"url_at_in_the_path_is_not_user_info", "http://h:8080/u/a:b@c?d=e:f@g#h:i@j",
             "http://h:8080/u/a:b@c?d=e:f@g#h:i@j"},
        Caso{"url_then_text_with_at", "http://h:8080 contato a:b@c", "http://h:8080 contato a:b@c"},
        // Nothing to mask.
        Caso{"no_password", R"({"usuario":"joao","valor":10})", R"({"usuario":"joao","valor":10})"},
        Caso{"word_without_separator", "troque a password amanha", "troque a password amanha"},
        // A marker without its end marker marks nothing: the message stays whole.
        Caso{"senha_without_comma", "Usuario ou Senha invalidos para o usuario joao",
             "Usuario ou Senha invalidos para o usuario joao"},
        Caso{"password_without_comma", "Password expirada para joao", "Password expirada para joao"},
        Caso{"plainpassword_without_comma", "campo plainpassword ausente", "campo plainpassword ausente"},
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
        Caso{"access_token", "/cb?code=1&access_token=abc9 abc9", "/cb?code=1&access_token=hiddentoken hiddentoken"},
        Caso{"access_token_first", "Access_Token=abc9&x=1", "Access_Token=hiddentoken"},
        // An API token's value ends at "&": the items after it stay.
        Caso{"api_token_item", "/TZoltDMJobs/Executar?_tokenapi=k3y&x=1", "/TZoltDMJobs/Executar?_tokenapi=hiddentoken&x=1"},
        Caso{"api_token_without_underscore", "a=1&TokenApi=k3y k3y", "a=1&TokenApi=hiddentoken hiddentoken"},
        Caso{"api_token_inside_a_name", "meu_tokenapi=k3y", "meu_tokenapi=k3y"},
        Caso{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.nome); });

class CoreMaskingUrl : public ::testing::TestWithParam<Caso> {};

TEST_P(CoreMaskingUrl, MasksPasswordsAndTokens) { EXPECT_EQ(LimparUrl(GetParam().entrada), GetParam().esperado); }

INSTANTIATE_TEST_SUITE_P(
    Table, CoreMaskingUrl,
    ::testing::Values(
        Caso{"password_and_token", "/root/timestamp?password=s3cr3t&token=t0k3n",
             "/root/timestamp?password=&token=hiddentoken"},
        Caso{"password_holding_a_semicolon_and_access_token", "/root/x?Senha=a;b&access_token=t0k3n&y=1",
             "/root/x?Senha=&access_token=hiddentoken"},
        Caso{"json_in_the_query", R"(/root/x?dados={"senha":"s3cr3t"}&token=t0k3n)",
             R"(/root/x?dados={"senha":""}&token=hiddentoken)"},
        Caso{"url_in_the_query", "/root/x?dsn=postgres://u:pw@h/db&token=t0k3n",
             "/root/x?dsn=postgres://u:@h/db&token=hiddentoken"},
        Caso{"nothing_to_mask", "/root/nCloneControl.Alive", "/root/nCloneControl.Alive"}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST(CoreMaskingUrlUserInfo, RemovesOnlyTheUrlsPasswords) {
  // The command line of a node: switches and their values stay, the broker
  // passwords go, "password" and "senha" names included.
  EXPECT_EQ(LimparSenhasDeUrl("VemoExe /servidorhttp:http://no:s3@b1;https://no:s4@b2 /senha:x password=y"),
            "VemoExe /servidorhttp:http://no:@b1;https://no:@b2 /senha:x password=y");
  EXPECT_EQ(LimparSenhasDeUrl("file:///tmp/a:b@c ://x:y@z"), "file:///tmp/a:b@c ://x:@z");
  EXPECT_EQ(LimparSenhasDeUrl(""), "");
}

TEST(CoreMaskingUrlLimit, MasksTheWholeTextThenKeepsTheFirst1000Characters) {
  // The password's line ends after the limit: the value is still masked whole.
  const std::string texto = "Password=ab&" + std::string(1200, 'c') + "\r\nUser=x";
  EXPECT_EQ(LimparUrl(texto), "Password=\r\nUser=x");
}

TEST(CoreMaskingUrlLimit, TheWholeFormKeepsEveryCharacter) {
  const std::string texto = std::string(1500, 'x') + "?senha=s3&_tokenapi=k3y&y=1";
  EXPECT_EQ(LimparUrlInteira(texto), std::string(1500, 'x') + "?senha=&_tokenapi=hiddentoken&y=1");
}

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
