/*
 * Drives a REST server mostly through real HTTP on loopback: the fixture registers plain method
 * services and a Calc contract under the root "root", a test starts the listener, and raw answers
 * are compared down to status, headers and exact body. Handlers and hooks run on threads other
 * than the test's own, so what they share with a test is atomic, guarded by a mutex, or read only
 * after the answer is in. Hooks and the main-thread queue are set before Start(). The packed time
 * stamp, root matching and argument readers are tested directly, without a listener.
 */
#include "platform/rest/rest_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <thread>

#include "platform/os/main_thread.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/testing/loopback.h"

namespace platform::rest {
namespace {

using testing::LoopbackServer;
using testing::RawAnswer;

json::Value BodyJson(const RawAnswer& a) { return json::Parse(a.body); }

// Requires the HTTP status and the errorCode inside the JSON body to agree. With the default empty
// text_part any errorText passes, because finding an empty string succeeds at position 0.
void ExpectErrorBody(const RawAnswer& a, int status, std::string_view text_part = {}) {
  EXPECT_EQ(a.status, status) << a.body;
  json::Value v = json::ParseOrNull(a.body);
  // A failed ASSERT leaves only this helper; the calling test carries on with its next check.
  ASSERT_TRUE(v.is_object()) << a.body;
  EXPECT_EQ(json::GetInt(v, "errorCode"), status);
  EXPECT_NE(json::GetString(v, "errorText").find(text_part), std::string::npos) << a.body;
}

// A contract with a function of two integers, a method with out arguments and
// one with every argument type.
InterfaceService Calculator(std::atomic<int>* invokes) {
  InterfaceService svc;
  svc.contract = "Calc";
  svc.methods.push_back({"Add",
                         {{"a", ParamType::kInt}, {"b", ParamType::kInt}},
                         [invokes](const json::Array& a, Context&) {
                           // Counted inside the handler, so a test can prove that a rejected call
                           // never got this far.
                           ++*invokes;
                           return json::Array{args::Int(a, 0) + args::Int(a, 1)};
                         }});
  // Split(text, sep; out head; out tail): result [head, tail, count]
  svc.methods.push_back({"Split",
                         {{"text", ParamType::kString}, {"sep", ParamType::kString}},
                         [invokes](const json::Array& a, Context&) {
                           ++*invokes;
                           std::string text = args::String(a, 0);
                           size_t at = text.find(args::String(a, 1));
                           // Without a match `at` is npos, so head is the whole text and tail is
                           // empty. The tail starts at `at + 1`, which fits separators of one
                           // character: "key=value" is cut at 3 into "key" and "value".
                           std::string head = text.substr(0, at);
                           std::string tail = at == std::string::npos ? "" : text.substr(at + 1);
                           return json::Array{json::Value(head), json::Value(tail), 2};
                         }});
  svc.methods.push_back({"Types",
                         {{"s", ParamType::kString},
                          {"i", ParamType::kInt},
                          {"b", ParamType::kBool},
                          {"d", ParamType::kDouble},
                          {"v", ParamType::kVariant}},
                         [invokes](const json::Array& a, Context&) {
                           ++*invokes;
                           // Echo each argument with its JSON kind, as the binding sees it.
                           json::Array out;
                           // The kind shows the type after conversion, not the one sent: 7.0 given
                           // for an int arrives here as int64.
                           for (const json::Value& v : a) out.push_back(json::Value(boost::json::to_string(v.kind())));
                           // The last element is the whole argument array serialized into one
                           // string, so a test sees the values as well as their kinds.
                           out.push_back(json::Value(json::Serialize(json::Value(a))));
                           return out;
                         }});
  return svc;
}

class RestServerTest : public ::testing::Test {
 protected:
  RestServerTest() : rest_(std::make_shared<RestServer>("root", clock_)) {
    rest_->AddMethod("Echo", [](Context& ctx) {
      ctx.Returns(ctx.InputUtf8("text") + "|" + ctx.InputUtf8OrVoid("extra") + "|" + ctx.request().method + "|" +
                  ctx.request().body + "|" + ctx.request().remote_address + "|" +
                  std::string(FindHeader(ctx.request().headers, "x-probe")));
    });
    rest_->AddMethod("Number", [](Context& ctx) { ctx.Returns(std::to_string(ctx.InputInt("n") * 2)); });
    rest_->AddMethod("Fail", [](Context& ctx) {
      // The parameter picks the kind of exception, one for each way the server has to turn a throw
      // into an answer.
      std::string kind = ctx.InputOrDefault("kind", "plain");
      if (kind == "plain") throw std::runtime_error("went \"wrong\"\nsecond line");
      if (kind == "http") throw HttpError(404, "no such thing");
      if (kind == "alloc") throw std::bad_alloc();
      // An int is not a std::exception, so only a catch-all handler can stop it.
      throw 42;
    });
    rest_->AddInterface(Calculator(&invokes_));
  }

  // Kept out of the constructor so that a test can first set the clock, the hook or the
  // main-thread queue.
  void Start() { server_.emplace(std::vector<RestServerPtr>{rest_}); }

  // Declaration order matters: the clock exists before the server that is given it, and server_,
  // declared last, is destroyed first, while the counter and services its handlers use are still
  // alive.
  os::testing::FakeClock clock_;
  std::atomic<int> invokes_{0};
  RestServerPtr rest_;
  std::optional<LoopbackServer> server_;
};

TEST_F(RestServerTest, MethodServiceGetsRequestAndParameters) {
  Start();
  auto client = server_->Client();
  // Both %20 and + decode to a blank, giving "a b c", and %C3%A7 decodes to the two UTF-8 bytes C3
  // A7.
  RawAnswer a = client.Exchange(testing::MakeRequest("POST", "/root/Echo?text=a%20b+c&extra=%C3%A7", "the body",
                                                     "X-Probe: here\r\n"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "a b c|\xC3\xA7|POST|the body|127.0.0.1|here");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=UTF-8");
}

TEST_F(RestServerTest, NamesMatchWithoutRegardToCase) {
  Start();
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/ROOT/echo?TEXT=x", "x||GET||127.0.0.1|"},
      {"/Root/ECHO/?Text=x", "x||GET||127.0.0.1|"},
      {"/root/calc.ADD?A=2&b=3", R"({"result":[5]})"},
      {"/rOOt/CALC.add?B=3&a=2", R"({"result":[5]})"},
  };
  // The root, the service or contract, the method and the parameter names each vary in case here,
  // and one target also carries a slash before the query.
  for (const Case& c : cases) {
    RawAnswer a = server_->Call("GET", c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST_F(RestServerTest, InterfaceCallByPositionalArrayAnswersResultArray) {
  Start();
  RawAnswer a = server_->Call("POST", "/root/Calc.Add", "[40, 2]");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"result":[42]})");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");

  // Out arguments come first, in order, then the function result.
  a = server_->Call("POST", "/root/Calc.Split", R"(["key=value", "="])");
  EXPECT_EQ(a.body, R"({"result":["key","value",2]})");
}

// Split is sensitive to argument order, so it shows that names are put back in declared order:
// with sep sent first and passed on as it came, it would look for "k=v" inside "=".
TEST_F(RestServerTest, InterfaceCallByNamedParametersInDeclarationOrder) {
  Start();
  // GET and POST with URL parameters, and a JSON object body; names in any order and case.
  EXPECT_EQ(server_->Call("GET", "/root/Calc.Split?SEP=%3D&text=k%3Dv").body, R"({"result":["k","v",2]})");
  // The body is empty here, so even a POST takes its arguments from the URL.
  EXPECT_EQ(server_->Call("POST", "/root/Calc.Split?sep=-&Text=a-b").body, R"({"result":["a","b",2]})");
  EXPECT_EQ(server_->Call("POST", "/root/Calc.Split", R"({"Sep":"/","TEXT":"x/y"})").body,
            R"({"result":["x","y",2]})");
}

TEST_F(RestServerTest, ArgumentsAreCheckedAndNormalisedToTheDeclaredTypes) {
  Start();
  // Each value needs a conversion or a check: 7.0 has no fraction and becomes the integer 7, 1
  // becomes true, 3 becomes a double printed as 3E0, and the variant keeps its object.
  RawAnswer a = server_->Call("POST", "/root/Calc.Types", R"(["s", 7.0, 1, 3, {"k":[1]}])");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"result":["string","int64","bool","double","object","[\"s\",7,true,3E0,{\"k\":[1]}]"]})");
  // From URL text: numbers, booleans, and a variant that is JSON or else text.
  a = server_->Call("GET", "/root/Calc.Types?s=12&i=-4&b=TRUE&d=2.5&v=%5B1%5D");
  // The declared type decides, not the look of the text: s=12 stays the string "12", while the
  // variant %5B1%5D decodes to [1] and is parsed as an array.
  EXPECT_EQ(a.body, R"({"result":["string","int64","bool","double","array","[\"12\",-4,true,2.5E0,[1]]"]})");
  // An empty s counts as present and gives an empty string, and "plain" is not JSON, so the
  // variant falls back to text.
  a = server_->Call("GET", "/root/Calc.Types?s=&i=0&b=0&d=1&v=plain");
  EXPECT_EQ(a.body, R"({"result":["string","int64","bool","double","string","[\"\",0,false,1E0,\"plain\"]"]})");
}

TEST_F(RestServerTest, WrongArgumentsAnswer400NamingTheCallAndNeverInvoke) {
  Start();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* text_part;
  };
  const Case cases[] = {
      {"POST", "/root/Calc.Add", "[1]", "Calc.Add expects 2 argument(s), got 1"},
      {"POST", "/root/Calc.Add", "[1,2,3]", "Calc.Add expects 2 argument(s), got 3"},
      {"POST", "/root/Calc.Add", "[]", "Calc.Add expects 2 argument(s), got 0"},
      {"POST", "/root/Calc.Add", R"([1,"2"])", "Calc.Add: argument 2 (b) must be an integer"},
      {"POST", "/root/Calc.Add", "[1,2.5]", "argument 2 (b) must be an integer"},
      {"POST", "/root/Calc.Add", "[null,2]", "argument 1 (a) must be an integer"},
      {"POST", "/root/Calc.Split", R"(["a",1])", "Calc.Split: argument 2 (sep) must be a string"},
      {"POST", "/root/Calc.Types", R"(["s",1,"yes",1,1])", "argument 3 (b) must be a boolean"},
      {"POST", "/root/Calc.Types", R"(["s",1,true,"x",1])", "argument 4 (d) must be a number"},
      {"POST", "/root/Calc.Add", R"({"a":1})", "Calc.Add: missing argument b"},
      {"POST", "/root/Calc.Add", "[1,", "Calc.Add: the body is not JSON"},
      {"POST", "/root/Calc.Add", "17", "must be a JSON array"},
      {"GET", "/root/Calc.Add?a=1", "", "Calc.Add: missing argument b"},
      {"GET", "/root/Calc.Add?a=1&b=x2", "", "Calc.Add: argument b must be an integer, got \"x2\""},
      {"GET", "/root/Calc.Types?s=1&i=1&b=maybe&d=1&v=1", "", "argument b must be a boolean"},
  };
  // Positional calls are reported by argument number and name, named calls by name alone, so the
  // expected texts differ between the two forms.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    ExpectErrorBody(server_->Call(c.method, c.target, c.body), 400, c.text_part);
  }
  // One counter covers all the cases above, so zero shows that each was refused before its handler
  // ran.
  EXPECT_EQ(invokes_.load(), 0);
}

TEST_F(RestServerTest, UnknownRoutesAnswer400ErrorBody) {
  Start();
  // The near misses matter most: a root with no method, a segment too many, and "rootx", which
  // merely begins with the name of the root.
  for (const char* target : {"/root/Nothing", "/root/Calc.Nothing", "/root/Nope.Add", "/root", "/root/",
                             "/root/Echo/extra", "/rootx/Echo"}) {
    SCOPED_TRACE(target);
    ExpectErrorBody(server_->Call("GET", target), 400);
  }
  ExpectErrorBody(server_->Call("GET", "/root/Calc.Nothing"), 400, "Unknown method Nothing of Calc");
}

TEST_F(RestServerTest, ExceptionsAnswerTheirStatusWithEscapedText) {
  Start();
  RawAnswer a = server_->Call("GET", "/root/Fail");
  ExpectErrorBody(a, 500);
  // Compared after parsing: the quotes and the line break must have been escaped in the body, or
  // it would not be valid JSON.
  EXPECT_EQ(json::GetString(BodyJson(a), "errorText"), "went \"wrong\"\nsecond line");
  ExpectErrorBody(server_->Call("GET", "/root/Fail?kind=http"), 404, "no such thing");
  ExpectErrorBody(server_->Call("GET", "/root/Fail?kind=alloc"), 500, "Out of memory");
  ExpectErrorBody(server_->Call("GET", "/root/Fail?kind=other"), 500, "unknown error");
  // The server goes on serving.
  EXPECT_EQ(server_->Call("GET", "/root/Echo?text=ok").status, 200);
}

TEST_F(RestServerTest, ErrorBodiesStayUtf8WhateverTheRequestHeld) {
  Start();
  // A decoded parameter and a raw byte of the path, each quoted by its message.
  for (const char* target : {"/root/Calc.Add?a=1&b=%FF%FE", "/root/N\xffo"}) {
    SCOPED_TRACE(target);
    // The expected bytes are U+FFFD in UTF-8. FF and FE can never occur in valid UTF-8, so the
    // message must carry the replacement character in their place.
    ExpectErrorBody(server_->Call("GET", target), 400, "\xEF\xBF\xBD");
  }
}

TEST_F(RestServerTest, StrictReadersAnswer400AndLenientOnesDefault) {
  Start();
  ExpectErrorBody(server_->Call("GET", "/root/Echo"), 400, "Missing parameter text");
  ExpectErrorBody(server_->Call("GET", "/root/Number"), 400, "Missing parameter n");
  ExpectErrorBody(server_->Call("GET", "/root/Number?n=12x"), 400, "Parameter n is not an integer: \"12x\"");
  // An empty value is not a missing one: the parameter is found and then fails the integer check.
  ExpectErrorBody(server_->Call("GET", "/root/Number?n="), 400, "is not an integer");
  // Gives -21 * 2 = -42, and shows that the reader finds N when asked for n.
  EXPECT_EQ(server_->Call("GET", "/root/Number?N=-21").body, "-42");
  EXPECT_EQ(server_->Call("GET", "/root/Echo?text=1").body, "1||GET||127.0.0.1|");
}

// The fields are the year shifted by 26, month by 22, day by 17, hour by 12 and minute by 6, with
// the seconds lowest. Month and day count from zero, so February 29 is stored as 1 and 28, and the
// epoch is just 1970 << 26.
TEST(PackedTimeStamp, PacksTheUtcFields) {
  using namespace std::chrono;
  struct Case {
    sys_seconds time;
    uint64_t packed;
  };
  const Case cases[] = {
      // 2026-12-17 02:23:53, as the framework's own client encodes it.
      {sys_days{year{2026} / 12 / 17} + hours{2} + minutes{23} + seconds{53}, 136010802677u},
      {sys_days{year{1970} / 1 / 1}, uint64_t{1970} << 26},
      // Last second of a leap day: every field at a bound.
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59},
       (uint64_t{2024} << 26) | (1u << 22) | (28u << 17) | (23u << 12) | (59u << 6) | 59u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackedTimeStamp(c.time), c.packed);
    // Fractions of a second are dropped.
    EXPECT_EQ(PackedTimeStamp(c.time + milliseconds(999)), c.packed);
  }
}

TEST_F(RestServerTest, TimestampAnswersTheClockInThePackedForm) {
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours{2} +
                   std::chrono::minutes{23} + std::chrono::seconds{53};
  clock_.SetSystemNow(now);
  Start();
  RawAnswer a = server_->Call("GET", "/root/timestamp");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "136010802677");
  // Seconds are the lowest field, so moving from 53 to 55 raises the number by exactly 2. It also
  // shows that the clock is read for each request, not once at the start.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(server_->Call("GET", "/ROOT/TimeStamp").body, "136010802679");
}

TEST_F(RestServerTest, EntryHookWrapsEveryRequestIncludingFailingOnes) {
  Mutex mu;
  std::vector<std::string> seen;
  // The lambda holds references to the locals above. They outlive its calls because each request
  // below is answered before the test goes on.
  rest_->SetEntryHook([&](Context& ctx, const std::function<void()>& dispatch) {
    std::string outcome = "ok";
    try {
      dispatch();
    } catch (const std::exception& e) {
      outcome = "threw";
      // The hook runs on a server thread, while the test thread reads the list at the end.
      MutexLock lock(mu);
      seen.push_back(ctx.route() + ":" + outcome);
      // Rethrown so that the server still turns the exception into its error answer; swallowing it
      // here would lose the 400 and 404 expected below.
      throw;
    }
    MutexLock lock(mu);
    // After a normal return the status is already set, so the hook can record it. On the throwing
    // path above only the outcome is noted.
    seen.push_back(ctx.route() + ":" + outcome + ":" + std::to_string(ctx.response().status));
    // Added after dispatch and still sent, so headers stay open until the hook returns.
    ctx.AddHeader("X-Hook", "yes");
  });
  Start();
  RawAnswer ok = server_->Call("GET", "/root/Echo?text=1");
  EXPECT_EQ(ok.Header("X-Hook"), "yes");
  ExpectErrorBody(server_->Call("GET", "/root/Missing"), 400);
  ExpectErrorBody(server_->Call("GET", "/root/Fail?kind=http"), 404);
  EXPECT_EQ(server_->Call("POST", "/root/Calc.Add", "[1,1]").body, R"({"result":[2]})");
  EXPECT_EQ(server_->Call("GET", "/root/timestamp").status, 200);
  MutexLock lock(mu);
  // An unknown route throws from inside dispatch, which is why "Missing" is listed although no
  // service has that name.
  EXPECT_EQ(seen, (std::vector<std::string>{"Echo:ok:200", "Missing:threw", "Fail:threw", "Calc.Add:ok:200",
                                            "timestamp:ok:200"}));
}

TEST_F(RestServerTest, HookThatAnswersItselfSkipsDispatch) {
  // The dispatch callback is never called, so the hook's own 403 is the whole answer and Calc.Add
  // does not run.
  rest_->SetEntryHook([](Context& ctx, const std::function<void()>&) { ctx.ReturnsError(403, "closed"); });
  Start();
  ExpectErrorBody(server_->Call("POST", "/root/Calc.Add", "[1,1]"), 403, "closed");
  EXPECT_EQ(invokes_.load(), 0);
}

// The main-thread mode: the HTTP thread hands the call over and waits.
class MainThreadServiceTest : public RestServerTest {
 protected:
  // Adds a second contract, Modulo, to the services of the base fixture. Its main-thread mode
  // makes its calls depend on the queue that each test sets or leaves out.
  MainThreadServiceTest() {
    InterfaceService svc;
    svc.contract = "Modulo";
    svc.mode = ExecutionMode::kMainThread;
    svc.methods.push_back({"Where", {}, [this](const json::Array&, Context& ctx) {
                             // A plain member is enough: the test that reads it is also the thread
                             // that serves the queue, so write and read happen on one thread.
                             ran_on_ = std::this_thread::get_id();
                             return json::Array{json::Value(ctx.route())};
                           }});
    svc.methods.push_back({"Fails", {{"status", ParamType::kInt}}, [](const json::Array& a, Context&) -> json::Array {
                             // Zero selects an ordinary exception, and any other number becomes
                             // the status of an HttpError.
                             if (args::Int(a, 0) == 0) throw std::runtime_error("plain failure");
                             throw HttpError(static_cast<int>(args::Int(a, 0)), "refused here");
                           }});
    rest_->AddInterface(std::move(svc));
  }
  // Calls `target` from another thread while this one serves the queue.
  RawAnswer CallServing(os::MainThreadQueue& queue, const std::string& target, const std::string& body) {
    // The request needs a thread of its own: the call blocks until the queue is served, so making
    // it from the serving thread would leave nobody to run it.
    auto answer = std::async(std::launch::async, [&] { return server_->Call("POST", target, body); });
    // Polls the future without blocking and serves the queue in slices of 10 ms, for at most 1000
    // rounds. After that get() simply waits for the client, and it rethrows what the client threw.
    for (int i = 0; i < 1000 && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
      queue.ServeFor(std::chrono::milliseconds(10));
    }
    return answer.get();
  }
  std::thread::id ran_on_;
};

TEST_F(MainThreadServiceTest, FailureOnTheMainThreadKeepsItsStatusAndMessage) {
  os::MainThreadQueue queue;
  queue.BindToCurrentThread();
  rest_->SetMainThreadQueue(&queue);
  Start();
  // The exception is thrown on the serving thread but answered by the waiting HTTP thread, so
  // status and text must both survive the crossing. With [0] the plain exception becomes a 500.
  ExpectErrorBody(CallServing(queue, "/root/Modulo.Fails", "[418]"), 418, "refused here");
  ExpectErrorBody(CallServing(queue, "/root/Modulo.Fails", "[0]"), 500, "plain failure");
}

TEST_F(MainThreadServiceTest, RunsOnTheThreadServingTheQueue) {
  os::MainThreadQueue queue;
  queue.BindToCurrentThread();
  rest_->SetMainThreadQueue(&queue);
  Start();
  RawAnswer a = CallServing(queue, "/root/Modulo.Where", "[]");
  EXPECT_EQ(a.body, R"({"result":["Modulo.Where"]})");
  EXPECT_EQ(ran_on_, std::this_thread::get_id());
}

TEST_F(MainThreadServiceTest, MissingQueueIsAClearError) {
  Start();
  // Called directly from the test thread: without a queue there is nothing to wait for, so the
  // error comes back at once.
  ExpectErrorBody(server_->Call("POST", "/root/Modulo.Where", "[]"), 500, "No main-thread queue for Modulo");
}

TEST_F(MainThreadServiceTest, ClosedQueueAnswersAnErrorInsteadOfHanging) {
  os::MainThreadQueue queue;
  // Closed before any call arrives, so the request is refused when it is handed over, not while it
  // waits.
  queue.Close();
  rest_->SetMainThreadQueue(&queue);
  Start();
  ExpectErrorBody(server_->Call("POST", "/root/Modulo.Where", "[]"), 503, "main thread is stopping");
}

TEST_F(MainThreadServiceTest, QueueClosedWhileTheCallWaitsAnswersAnError) {
  os::MainThreadQueue queue;
  rest_->SetMainThreadQueue(&queue);
  Start();
  auto answer = std::async(std::launch::async, [&] { return server_->Call("POST", "/root/Modulo.Where", "[]"); });
  // Nobody serves this queue, so the call stays in it. Closing before it is queued would only
  // repeat the case of the queue that was already closed.
  os::testing::WaitForCondition([&] { return queue.Pending() > 0; });
  ASSERT_EQ(queue.Pending(), 1u);
  queue.Close();
  ExpectErrorBody(answer.get(), 503);
}

TEST(RestServerOwns, FirstSegmentIgnoringCase) {
  os::testing::FakeClock clock;
  RestServer s("TnInfo", clock);
  EXPECT_TRUE(s.Owns("/TnInfo/Info"));
  EXPECT_TRUE(s.Owns("/tninfo"));
  EXPECT_TRUE(s.Owns("/TNINFO/"));
  // The whole first segment must match, so neither a longer name nor the shorter "Tn" belongs to
  // this root, and a path without its leading slash is refused too.
  EXPECT_FALSE(s.Owns("/TnInfoX/Info"));
  EXPECT_FALSE(s.Owns("/Tn/Info"));
  EXPECT_FALSE(s.Owns("TnInfo/Info"));
  EXPECT_FALSE(s.Owns(""));
}

TEST(RestServerArgs, ReadersNeverFailOnMissingArguments) {
  json::Array a{json::Value("x"), 5};
  EXPECT_EQ(args::String(a, 0), "x");
  EXPECT_EQ(args::Int(a, 1), 5);
  // Index 7 is past the end of the two elements; each reader then gives the empty value of its
  // type instead of throwing.
  EXPECT_EQ(args::String(a, 7), "");
  EXPECT_EQ(args::Int(a, 7), 0);
  EXPECT_FALSE(args::Bool(a, 7));
  EXPECT_TRUE(args::Variant(a, 7).is_null());
}

}  // namespace
}  // namespace platform::rest
