/*
 * Pins the clock, text, URL and folder helpers, mostly through tables whose rows are checked with
 * EXPECT, so one failing row does not hide the next. Time comes from a fixed local instant or a
 * fake clock moved by hand; only the file-age test uses the real clock, with a day's margin on
 * both sides of its cutoff. The format settings and the program folder are process-wide, so the
 * tests that change them undo that at their end.
 */
#include "product/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/db/testing/local_time.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"

namespace product {

namespace os = platform::os;

namespace {

using namespace std::chrono_literals;

// 2024-03-05 07:08:09.045 local time.
DateTime SampleTime() { return platform::db::testing::LocalTime(2024, 3, 5, 7, 8, 9, 45); }

TEST(FormatDateTime, PatternsOfTheCallers) {
  // Passed explicitly so that the rows do not depend on the process-wide settings, which another
  // test or the start-up code may have changed.
  TnFormatSettings neutral;
  // The last row needs its quotes: bare, the 'd' of "dia" would be read as the day and the "h" as
  // the hour.
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 07:08:09.045"},
      {"hhmmsszzz", "070809045"},  // mm right after hh is minutes
      {"hhnnsszzz0", "0708090450"},
      {"DDMMYYYYhhnnsszzz", "05032024070809045"},
      {"dd/mm/yyyy hh:mm", "05/03/2024 07:08"},
      {"DD/MM/YYYY hh:nn:ss:zzz", "05/03/2024 07:08:09:045"},
      {"d/m/yy h:n:s", "5/3/24 7:8:9"},
      {"ddmmyyyyhhnnsss", "050320240708099"},  // a third 's' is the seconds again, unpadded
      {"'dia' dd \"h\"hh", "dia 05 h07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.pattern, SampleTime(), neutral), c.expected) << c.pattern;
  }
}

TEST(FormatDateTime, SeparatorsFollowTheSettings) {
  TnFormatSettings settings;
  settings.date_separator = '-';
  settings.time_separator = '.';
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", SampleTime(), settings), "05-03-2024 07.08");

  // The overload without settings reads the process-wide ones, so they are saved here and put back
  // below. Keep the checks in between as EXPECT: a failing ASSERT would return early and leave '-'
  // as the date separator for later tests.
  const TnFormatSettings saved = FormatSettings();
  SetFormatSettings(settings);
  EXPECT_EQ(FormatDateTime("dd/mm", SampleTime()), "05-03");
  SetFormatSettings(saved);
}

class InjectedClockTest : public ::testing::Test {
 protected:
  os::testing::FakeClock clock_;
};

TEST_F(InjectedClockTest, NowAndDateComeFromTheInjectedClock) {
  clock_.SetSystemNow(SampleTime());
  EXPECT_EQ(Now(clock_), SampleTime());
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Date(clock_), {}), "2024-03-05 00:00:00.000");
  // 07:08:09.045 plus 17 hours is 00:08:09.045 on 6 March, so Date must move on a day and still
  // drop the eight minutes.
  clock_.Advance(17h);  // past midnight
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Date(clock_), {}), "2024-03-06 00:00:00.000");
}

TEST_F(InjectedClockTest, StopwatchMeasuresOnTheClock) {
  TnTempo mark = TempoInicio(clock_);
  EXPECT_EQ(TempoFinal(mark), "00:00:00.000");
  clock_.Advance(1500ms);
  EXPECT_EQ(TempoFinal(mark), "00:00:01.500");
  EXPECT_EQ(mark.DecorridoMs(), 1500);

  // The copy keeps the first start, so restarting `mark` leaves it at 1500 + 250 = 1750 ms while
  // `mark` counts only the last 250 ms.
  TnTempo copy = mark;
  mark.TempoInicio();
  clock_.Advance(250ms);
  EXPECT_EQ(mark.TempoFinal(), "00:00:00.250");
  EXPECT_EQ(copy.TempoFinal(), "00:00:01.750");  // copies are independent marks
}

TEST(TempoFinalFormat, ElapsedText) {
  // 999us shows that parts of a millisecond are cut, not rounded up; 26h + 3min shows that hours
  // do not roll over into days.
  struct Case {
    os::Clock::Duration d;
    const char* expected;
  } cases[] = {
      {0ms, "00:00:00.000"},
      {999us, "00:00:00.000"},
      {1250ms, "00:00:01.250"},
      {59999ms, "00:00:59.999"},
      {61s, "00:01:01.000"},
      {26h + 3min, "26:03:00.000"},
      {120h, "120:00:00.000"},
      {-5s, "00:00:00.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(TempoFinalFormat(c.d), c.expected);
}

TEST(PegarEntre, TextBetweenMarkers) {
  // An empty result has several causes: no start marker, an empty marker, or an end right behind
  // the start ("Senha,"). An empty end marker differs from an absent one: "abc" from "a" to ""
  // gives "", not "bc".
  struct Case {
    const char* text;
    const char* start;
    const char* end;
    const char* expected;
  } cases[] = {
      {"{\"Senha:\"abc\",\"x\":1}", "Senha:\"", "\"", "abc"},
      {"a=1, Senha=xyz, b=2", "Senha", ",", "=xyz"},
      {"\"x\" Senha:\"b\" \"c\"", "Senha:\"", "\"", "b"},  // the end is looked for after the start
      {"Password=secret", "Password=", "\r", "secret"},   // no end: the rest of the text
      {"nothing here", "Senha", ",", ""},
      {"Senha,", "Senha", ",", ""},
      {"abc", "", "c", ""},
      {"abc", "a", "", ""},
      {"senha=1,", "Senha", ",", ""},  // case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PegarEntre(c.text, c.start, c.end), c.expected) << c.text;
  }
}

TEST(StrToStrArray, KeepsEmptyItems) {
  using V = std::vector<std::string>;
  // A non-empty separator found n times gives n + 1 items: four '!' in the first row make five,
  // the last one empty. "*@*" is matched as a whole, not character by character.
  struct Case {
    const char* text;
    const char* sep;
    V expected;
  } cases[] = {
      {"base!user!senha!12!", "!", V{"base", "user", "senha", "12", ""}},
      {"a!!b!", "!", V{"a", "", "b", ""}},
      {"", "!", V{""}},
      {"!", "!", V{"", ""}},
      {"abc", "!", V{"abc"}},
      {"a*@*b*@*", "*@*", V{"a", "b", ""}},
      {"a!b", "", V{"a!b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToStrArray(c.text, c.sep), c.expected) << c.text;
}

TEST(TnUrlDecoder, SplitsSchemeHostPortPathAndQuery) {
  // The scheme is lower-cased but the host keeps its case. User and password are dropped, an
  // authority without a path leaves the path empty, and only the first '?' starts the query. The
  // port "abc" is no number and ftp has no default, so it reads 0.
  struct Case {
    const char* url;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
    const char* query;
  } cases[] = {
      {"https://Grino.Example.com:8443/a/b?x=1&y=2#frag", "https", "Grino.Example.com", 8443, "/a/b", "x=1&y=2"},
      {"http://10.0.0.1/x", "http", "10.0.0.1", 80, "/x", ""},
      {"WSS://[::1]:9000/", "wss", "::1", 9000, "/", ""},
      {"https://user:pw@host", "https", "host", 443, "", ""},
      {"ftp://host:abc/p", "ftp", "host", 0, "/p", ""},
      {"/root/Info?_tokenapi=t", "", "", 0, "/root/Info", "_tokenapi=t"},
      {"root/Info", "", "", 0, "root/Info", ""},
      {"/p?a=1?b", "", "", 0, "/p", "a=1?b"},
  };
  for (const Case& c : cases) {
    TnUrlDecoder d(c.url);
    EXPECT_EQ(d.Protocolo(), c.protocol) << c.url;
    EXPECT_EQ(d.Host(), c.host) << c.url;
    EXPECT_EQ(d.Porta(), c.port) << c.url;
    EXPECT_EQ(d.Caminho(), c.path) << c.url;
    EXPECT_EQ(d.Query(), c.query) << c.url;
  }
}

TEST(TnUrlDecoder, QueryItemsAreDecodedAndFoundWithoutCase) {
  TnUrlDecoder d("/TZoltDMJobs/Executar?a=1&TokenApi=ab%2Bc%20d&tokenapi=second&e=x+y");
  // Both spellings of the token name stay in the list; only the lookup picks one.
  ASSERT_EQ(d.Parametros().size(), 4u);
  // '+' must become a blank before the percent codes are decoded: in the other order "ab%2Bc%20d"
  // would end as "ab c d".
  EXPECT_EQ(d.Parametro("tokenapi"), "ab+c d");  // the first match wins
  EXPECT_EQ(d.Parametro("E"), "x y");
  // Names are compared whole, so the leading underscore is enough to miss.
  EXPECT_EQ(d.Parametro("_tokenapi"), std::nullopt);
}

TEST(Folders, FollowTheProgramFolder) {
  os::testing::TempDir dir("folders");
  os::SetProgramFolderForTest(dir.path().string());
  EXPECT_EQ(PegarDirInis(), dir.path().string() + "/");
  // This call creates the folder that the next line checks, so the order matters.
  EXPECT_EQ(PegarDirTemp(), dir.path().string() + "/temp/");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "temp"));
  os::SetProgramFolderForTest({});
}

TEST(LimparTemp, DeletesOldLooseFilesOnly) {
  namespace fs = std::filesystem;
  os::testing::TempDir dir("limpartemp");
  const fs::path& p = dir.path();
  auto arquivo = [&](const std::string& nome, bool velho) {
    // The unnamed stream closes at the end of this statement, before the time is set back; a write
    // flushed later would make the file look new again.
    std::ofstream(p / nome) << "x";
    if (velho) fs::last_write_time(p / nome, fs::file_time_type::clock::now() - std::chrono::hours(24 * 11));
  };
  arquivo("relatorio.pdf", true);
  arquivo("novo.pdf", false);
  // Both logs are old enough to go, so only their names can save them.
  arquivo("Zolt.log", true);
  arquivo("Zolt.log.1", true);
  fs::create_directory(p / "cache");
  arquivo("cache/_a.cache", true);
  // The link points at an old regular file, so a purge that followed links could take it for one
  // and count two deletions.
  fs::create_symlink(p / "relatorio.pdf", p / "link.pdf");

  // Old files are 11 days back and the cutoff is 10.
  const DateTime antes = std::chrono::system_clock::now() - std::chrono::hours(24 * 10);
  EXPECT_EQ(LimparTemp(p.string(), antes), 1u);
  EXPECT_FALSE(fs::exists(p / "relatorio.pdf"));
  for (const char* fica : {"novo.pdf", "Zolt.log", "Zolt.log.1", "cache/_a.cache"}) {
    EXPECT_TRUE(fs::exists(p / fica)) << fica;
  }
  // The link's target is gone by now and fs::exists would follow it and answer false, so the link
  // itself is tested.
  EXPECT_TRUE(fs::is_symlink(p / "link.pdf"));
  // A missing folder is an error, not a purge of zero files.
  EXPECT_THROW(LimparTemp((p / "nenhuma").string(), antes), std::system_error);
}

}  // namespace
}  // namespace product
