/*
 * Tests the session cookie object and the redirect, mostly on plain Request and Response values
 * without a network. Tables of cases compare whole Set-Cookie values and the results of cookie
 * lookup. The last test passes requests directly to a RestServer's Handle, to show that the entry
 * hook and the thrown redirect work together.
 */
#include "platform/rest/mvc_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "platform/rest/rest_server.h"

namespace platform::rest {
namespace {

TEST(MvcSession, KeyIsRandomPerObjectAndCounterNeverRepeats) {
  MvcSession a, b;
  EXPECT_EQ(a.cookie_name(), "OrvaneCloud");
  EXPECT_NE(a.key(), b.key());
  // Two keys could differ while one was still zero-filled, so the draw is checked on its own.
  EXPECT_FALSE(std::all_of(a.key().begin(), a.key().end(), [](uint8_t x) { return x == 0; }));

  constexpr int kThreads = 4, kEach = 1000;
  // One vector per thread, sized before the threads start, so the pushes need no lock.
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(a.NextSessionNumber());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // A set drops duplicates, so a size of 4 * 1000 = 4000 proves that no number was given twice,
  // across threads as well as within one.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0), 0u);
  // With all threads joined, the counter must hold a number that one of them received.
  EXPECT_EQ(all.count(a.SessionCounter()), 1u);
}

TEST(MvcSession, RejectsNamesAndValuesACookieCannotCarry) {
  EXPECT_THROW(MvcSession("bad name"), std::invalid_argument);
  EXPECT_THROW(MvcSession(""), std::invalid_argument);
  MvcSession s;
  Response r;
  EXPECT_THROW(s.SetCookie(r, "a;b"), std::invalid_argument);
  EXPECT_THROW(s.SetCookie(r, "a b"), std::invalid_argument);
  // A line break would end the field and let the rest of the value pass as a header of its own.
  EXPECT_THROW(s.SetCookie(r, "a\r\nX: y"), std::invalid_argument);
  // None of the three rejected values left a field behind.
  EXPECT_TRUE(r.headers.empty());
}

// The expected texts are compared whole, so the order of the attributes is fixed too: Secure comes
// before Max-Age, both when setting and when clearing. The value "abc-_9" includes the two
// punctuation characters of URL-safe Base64.
TEST(MvcSession, SetAndClearCookie) {
  MvcSession s("OrvaneCloud");
  struct Case {
    CookieOptions options;
    std::string expected;
  } cases[] = {
      {{}, "OrvaneCloud=abc-_9; Path=/; HttpOnly; SameSite=Lax"},
      {{.secure = true}, "OrvaneCloud=abc-_9; Path=/; HttpOnly; SameSite=Lax; Secure"},
      {{.max_age_seconds = 28800}, "OrvaneCloud=abc-_9; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800"},
  };
  for (const auto& c : cases) {
    Response r;
    s.SetCookie(r, "abc-_9", c.options);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "Set-Cookie");
    EXPECT_EQ(r.headers[0].value, c.expected);
  }
  Response r;
  s.ClearCookie(r, {.secure = true});
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "OrvaneCloud=; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=0");
}

// The cases cover a lower-case field name, longer cookie names that merely contain the wanted one,
// a match in a second Cookie field, and a quoted value. A cookie with an empty value and an absent
// one both read as "".
TEST(MvcSession, ReadsTheNamedCookieOnly) {
  MvcSession s;
  struct Case {
    HeaderFields headers;
    std::string expected;
  } cases[] = {
      {{{"Cookie", "a=1; OrvaneCloud=tok_en-1; b=2"}}, "tok_en-1"},
      {{{"cookie", "OrvaneCloud=last"}}, "last"},
      {{{"Cookie", "XOrvaneCloud=other; OrvaneCloudX=other"}}, ""},
      {{{"Cookie", "a=1"}, {"Cookie", "OrvaneCloud=second-field"}}, "second-field"},
      {{{"Cookie", "OrvaneCloud=\"quoted\""}}, "quoted"},
      {{{"Cookie", "OrvaneCloud="}}, ""},
      {{{"X-Cookie", "OrvaneCloud=no"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.headers = c.headers;
    EXPECT_EQ(s.CookieValue(req), c.expected) << (c.headers.empty() ? "" : c.headers.back().value);
  }
}

TEST(GotoView, RedirectAnswerKeepsCookieAndEncodesParameters) {
  json::Object scope;
  // The slash, the blanks and above all the ampersand would break the query if they were not
  // encoded.
  scope["Erro"] = "senha/errada & mais";
  GotoViewError e("/home/Inicio", {{"Scope", scope}, {"n", "a b"}}, 307, "senha\\errada");
  EXPECT_EQ(e.status(), 307);
  EXPECT_EQ(e.message(), "senha\\errada");

  Response r;
  // The response starts out used: the cookie must survive, while the old Location and the body
  // must go.
  r.headers.push_back({"Set-Cookie", "OrvaneCloud=x"});
  r.headers.push_back({"Location", "/old"});
  r.body = "stale";
  AnswerGotoView(e, r);
  EXPECT_EQ(r.status, 307);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(FindHeader(r.headers, "Set-Cookie"), "OrvaneCloud=x");
  std::string location(FindHeader(r.headers, "Location"));
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const HeaderField& f) { return f.name == "Location"; }),
            1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(location.rfind("/home/Inicio?", 0), 0u) << location;
  UrlParams params = ParseQuery(location.substr(location.find('?') + 1));
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].first, "Scope");
  // The object travels as JSON text, so it is parsed before comparing; member order and spacing
  // then do not matter. The plain string "a b" below comes back without JSON quotes.
  EXPECT_EQ(json::Parse(params[0].second), json::Value(scope));
  EXPECT_EQ(params[1], (std::pair<std::string, std::string>("n", "a b")));

  // Without parameters no question mark is added.
  EXPECT_EQ(GotoViewError("/home/Info", {}).Location(), "/home/Info");
}

TEST(GotoView, EntryHookTurnsTheExceptionIntoTheRedirect) {
  auto server = std::make_shared<RestServer>("root", os::Clock::Real());
  server->AddMethod("Login", [](Context&) { throw GotoViewError("/vizeRed/default", {{"token", "t1"}}); });
  server->AddMethod("Falha", [](Context&) { throw std::runtime_error("quebrou"); });
  // The function fits the hook's signature directly and wraps the methods added above.
  server->SetEntryHook(DispatchWithGotoView);

  Request login;
  login.method = "GET";
  // The path is the server's root name followed by the method name.
  login.url = login.path = "/root/Login";
  Response r = server->Handle(login);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(FindHeader(r.headers, "Location"), "/vizeRed/default?token=t1");

  // Other failures still reach the REST layer's error answer.
  Request other;
  other.method = "GET";
  other.url = other.path = "/root/Falha";
  Response e = server->Handle(other);
  // A runtime_error is not a GotoViewError, so the hook lets it through and the server answers 500
  // with the exception's text in errorText.
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(json::GetString(json::Parse(e.body), "errorText"), "quebrou");
}

}  // namespace
}  // namespace platform::rest
