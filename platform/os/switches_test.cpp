/*
 * Checks how command-line switches are parsed and read, by running literal argument lists through
 * the Switches readers. One table covers lookup, comparing Find, Has and Value on the same input
 * so that the three cannot drift apart. The numeric tests then separate three policies for bad
 * text: Int falls back to the default, Port also refuses numbers out of range, and StrictPort
 * refuses unreadable text as well. The last test covers the ways to build a Switches from the
 * process arguments.
 */
#include "platform/os/switches.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::os {
namespace {

struct SwitchCase {
  std::vector<std::string> args;
  std::string name;
  std::optional<std::string> value;  // nullopt: the switch is missing
};

TEST(Switches, FindTable) {
  const std::vector<SwitchCase> cases = {
      {{"/porta:8080"}, "porta", "8080"},
      {{"-porta:8080"}, "porta", "8080"},
      {{"\\porta:8080"}, "porta", "8080"},
      {{"/PORTA:8080"}, "Porta", "8080"},         // name without regard to case
      {{"-LOG"}, "log", ""},                       // no ":": present, empty
      {{"/websocket:"}, "websocket", ""},          // ":" and nothing after it
      {{"/nome:\"a b\""}, "nome", "a b"},          // quotes stripped
      {{"\\nome:\"\""}, "nome", ""},
      {{"/nome:\"x"}, "nome", "\"x"},              // a lone quote is part of the value
      {{"/servidorhttp:http://h:1;http://g:2"}, "servidorhttp", "http://h:1;http://g:2"},  // first ":" splits
      {{"/nome:a", "/nome:b"}, "nome", "a"},       // first wins
      {{"/nomes:a", "/nome:b"}, "nome", "b"},      // whole names only
      {{"porta:8080"}, "porta", std::nullopt},     // no switch character
      {{"/", "-", "\\"}, "porta", std::nullopt},
      {{}, "porta", std::nullopt},
      {{"/Porta:1"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    Switches s(c.args);
    // Names the row in a failure message; the row without arguments has no args[0] to read.
    SCOPED_TRACE(c.name + " in " + (c.args.empty() ? "" : c.args[0]));
    EXPECT_EQ(s.Find(c.name), c.value);
    EXPECT_EQ(s.Has(c.name), c.value.has_value());
    // A switch that is present but empty yields "" and not "def": the "-LOG" row expects "", while
    // the "porta:8080" row expects "def".
    EXPECT_EQ(s.Value(c.name, "def"), c.value.value_or("def"));
  }
}

TEST(Switches, IntegerReadsDefaultUnlessDecimal) {
  // Blanks around the number and a leading plus are accepted, but trailing letters ("12x") or a
  // value too large for the integer (twenty nines) give the default.
  Switches s({"/a:42", "/b:-7", "/c:abc", "/d", "/e: 12 ", "/f:12x", "/g:99999999999999999999", "/h:+5"});
  EXPECT_EQ(s.Int("a", 0), 42);
  EXPECT_EQ(s.Int("b", 0), -7);
  EXPECT_EQ(s.Int("c", 12010), 12010);
  EXPECT_EQ(s.Int("d", 3), 3);
  EXPECT_EQ(s.Int("e", 0), 12);
  EXPECT_EQ(s.Int("f", 1), 1);
  EXPECT_EQ(s.Int("g", 1), 1);
  EXPECT_EQ(s.Int("h", 0), 5);
  EXPECT_EQ(s.Int("missing", 13009), 13009);
}

TEST(Switches, PortRefusesWhatNoListenerCanBind) {
  // 65536 is one above the largest 16-bit port, so r and t sit just outside the two ends of the
  // range, while 0 is still accepted.
  Switches s({"/p:9443", "/q:abc", "/r:65536", "/t:-1", "/u:0"});
  EXPECT_EQ(s.Port("p", 8080), 9443);
  EXPECT_EQ(s.Port("q", 8080), 8080);  // not a number: the default
  EXPECT_EQ(s.Port("u", 8080), 0);
  EXPECT_EQ(s.Port("missing", 8080), 8080);
  EXPECT_THROW(s.Port("r", 0), std::invalid_argument);
  EXPECT_THROW(s.Port("t", 0), std::invalid_argument);
}

TEST(Switches, StrictPortRefusesATextThatIsNoNumberToo) {
  Switches s({"/p:9443", "/q:abc", "/r:65536", "/v:80x", "/w:99999999999999999999", "/b:", "/c: "});
  EXPECT_EQ(s.StrictPort("p", 8080), 9443);
  EXPECT_EQ(s.StrictPort("missing", 8080), 8080);
  EXPECT_EQ(s.StrictPort("b", 8080), 8080);  // no value: missing
  EXPECT_EQ(s.StrictPort("c", 8080), 8080);
  // All four must throw here, although Port answers the default for a text such as "abc".
  for (const char* nome : {"q", "r", "v", "w"}) {
    try {
      s.StrictPort(nome, 8080);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure without throwing, so
      // the loop goes on to the remaining names.
      ADD_FAILURE() << nome << " was read";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with(std::string(nome) + " inválida: ")) << e.what();
    }
  }
}

TEST(Switches, RawArgumentsKeptAndCurrentProcessSkipsProgram) {
  // The pointer array dies with this statement, so the checks below also need Switches to work
  // without it afterwards.
  Switches s = Switches::FromArgv(3, std::vector<const char*>{"prog", "/nome:\"x\"", "-log"}.data());
  EXPECT_EQ(s.Args(), (std::vector<std::string>{"/nome:\"x\"", "-log"}));
  EXPECT_EQ(s.Value("nome"), "x");

  // The same arguments main received, without the program itself.
  std::vector<std::string> argv = ::testing::internal::GetArgvs();
  // Erasing the first element of an empty vector is undefined, so the test stops here in that
  // case.
  ASSERT_FALSE(argv.empty());
  argv.erase(argv.begin());
  EXPECT_EQ(Switches::FromCurrentProcess().Args(), argv);
}

}  // namespace
}  // namespace platform::os
