// The plan client against a fake admin API.
#include <gtest/gtest.h>

#include "downloadcmd/plan_client.h"
#include "test_server.h"

namespace tw::downloadcmd {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using test::HTTPRequest;
using test::TestServer;

// The handler serves whatever status, reason and body the shared fields hold when a request
// arrives, so the test sets the next answer under `mu` before each call and each call sees one
// answer.
TEST(PlanClient, RequestAndAnswers) {
  std::mutex mu;
  int status = 200;
  std::string reason = "OK", body;
  bool goesOn = false;  // the body stays open after the answer
  TestServer admin;
  auto never = admin.gate();
  // Copies the shared answer under the lock and answers after releasing it, so an answer that
  // never ends does not hold `mu` while the test thread sets up the next case.
  admin.route("/api/skeinroute/plan", [&](const HTTPRequest&, Conn& c) {
    std::unique_lock<std::mutex> lock(mu);
    int code = status;
    std::string phrase = reason, answer = body;
    bool open = goesOn;
    lock.unlock();
    if (!open) {
      c.respond(code, phrase, answer);
      return;
    }
    // A length of -1 sends no Content-Length, and waiting on a gate this test never opens keeps
    // the body open, so the client can only finish by decoding the first JSON value as it arrives.
    c.head(code, phrase, -1);
    c.send(answer);
    c.wait(*never);
  });

  std::unique_lock<std::mutex> first(mu);
  // Extra keys, a key spelled "Reason" and text after the object are all accepted: the decoder
  // takes the first value, and "Reason" still fills `reason`, as the checks below show.
  body = R"({"supported":true,"ready":false,"strategy":"race","Reason":"warming","extra":{"x":1},)"
         R"("candidates":[{"type":"origin","url":"https://example.test/a"},{"type":"admin_proxy","url":"/p"}]} trailing)";
  first.unlock();
  // Spaces and trailing slashes are trimmed from the admin URL before the path is joined, so all
  // three forms reach the same target, which the checks after the loop confirm.
  for (std::string base : {admin.url(), " " + admin.url() + "/ ", admin.url() + "//"}) {
    Error err;
    auto plan = NewTarnwickClient(base, 2s).Plan(Context::background(), "https://example.test/a?b=1&c=<2>", &err);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->supported);
    EXPECT_FALSE(plan->ready);
    EXPECT_EQ(plan->strategy, "race");
    EXPECT_EQ(plan->reason, "warming");
    ASSERT_EQ(plan->candidates.size(), 2u);
    EXPECT_EQ(plan->candidates[1].url, "/p");
  }
  auto requests = admin.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/skeinroute/plan");
    EXPECT_EQ(r.body, R"({"url":"https://example.test/a?b=1\u0026c=\u003c2\u003e"})");
  }

  // A non-2xx answer with a JSON body still yields a plan: its "error" text becomes the error when
  // present, else "plan request failed: " plus the status line. A body that does not decode yields
  // no plan.
  struct Case {
    int status;
    std::string reason, body, error;
    bool plan;
    bool goesOn = false;
  } cases[] = {
      {503, "Service Unavailable", R"({"supported":false,"ready":false,"error":"warming up"})", "warming up", true},
      {404, "Not Found", R"({"supported":false})", "plan request failed: 404 Not Found", true},
      {500, "Internal Server Error", "<html>oops</html>", "invalid character '<' looking for beginning of value at offset 0", false},
      {200, "OK", R"({"supported":"yes"})",
       "json: cannot unmarshal string into Go struct field PlanResponse.supported of type bool", false},
      {200, "OK", "", "EOF", false},
      // Decoded as it arrives: what follows the first value is not waited for.
      {200, "OK", R"({"supported":true,"ready":true} {"more":)", "", true, true},
      {200, "OK", R"(  [1] {)", "json: cannot unmarshal array into Go value of type downloadcmd.PlanResponse", false,
       true},
      {500, "Internal Server Error", "<html>still sending", "invalid character '<' looking for beginning of value at offset 0",
       false, true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      status = c.status;
      reason = c.reason;
      body = c.body;
      goesOn = c.goesOn;
    }
    Error err;
    auto start = Clock::now();
    auto plan = NewTarnwickClient(admin.url(), 2s).Plan(Context::background(), "https://example.test/a", &err);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(plan.has_value(), c.plan) << c.error;
    if (c.goesOn) {
      EXPECT_LT(Clock::now() - start, 2s) << c.body;  // the exchange limit is 4 s
    }
  }

  // An answer is read up to 1 MiB: one whose value ends on its last byte is
  // read whole; with one byte more the value is never complete.
  const std::string value = R"({"supported":true,"ready":true})";
  // The value is 31 bytes, so the first pass puts 1048545 spaces before it; the second puts one
  // more, and the closing brace falls past the limit.
  for (size_t size : {size_t(1) << 20, (size_t(1) << 20) + 1}) {
    {
      std::lock_guard<std::mutex> lock(mu);
      status = 200;
      reason = "OK";
      body = std::string(size - value.size(), ' ') + value;
      goesOn = false;
    }
    Error err;
    auto plan = NewTarnwickClient(admin.url(), 2s).Plan(Context::background(), "https://example.test/a", &err);
    if (size == size_t(1) << 20) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(plan && plan->supported);
    } else {
      EXPECT_FALSE(plan);
      EXPECT_TRUE(err);
    }
  }

  // Trimming applies here too: a URL of only spaces counts as empty and returns no plan.
  Error empty;
  EXPECT_FALSE(NewTarnwickClient("  ", 2s).Plan(Context::background(), "https://example.test/a", &empty));
  EXPECT_EQ(empty.text(), "admin url is empty");
}

// A 100 ms client timeout against a handler held back by a gate must end in an error that
// classifyError calls "timeout", well inside the 5 s bound.
TEST(PlanClient, StuckServiceEndsAtTheDeadline) {
  TestServer admin;
  auto gate = admin.gate();
  admin.route("/api/skeinroute/plan", test::serveAfter(gate, test::serveBody("{}")));
  Error err;
  auto start = Clock::now();
  auto plan = NewTarnwickClient(admin.url(), 100ms).Plan(Context::background(), "https://example.test/a", &err);
  EXPECT_FALSE(plan);
  EXPECT_EQ(classifyError(err), "timeout") << err.text();
  EXPECT_LT(Clock::now() - start, 5s);  // the exchange limit is 100 ms + 2 s
}

// findPlanCandidate matches the type exactly ("Admin_proxy" is passed over), skips a candidate
// whose URL is blank, and returns the first remaining URL untrimmed.
TEST(PlanClient, Candidates) {
  PlanResponse plan;
  plan.candidates = {{"origin", "https://example.test/o"}, {"admin_proxy", "  "}, {"Admin_proxy", "/x"},
                     {"admin_proxy", " /proxy/file "}};
  EXPECT_EQ(findPlanCandidate(plan, "origin")->url, "https://example.test/o");
  EXPECT_EQ(findPlanCandidate(plan, "admin_proxy")->url, " /proxy/file ");
  EXPECT_FALSE(findPlanCandidate(std::nullopt, "origin"));
  EXPECT_FALSE(findPlanCandidate(plan, "mirror"));

  struct Case {
    std::string base, candidate, want;
  } cases[] = {
      {"http://127.0.0.1:5003", "https://mirror.test/a b", "https://mirror.test/a b"},
      {"http://127.0.0.1:5003", "/proxy/file?u=https%3A%2F%2Fx", "http://127.0.0.1:5003/proxy/file?u=https%3A%2F%2Fx"},
      {"http://127.0.0.1:5003/admin", "proxy/file", "http://127.0.0.1:5003/proxy/file"},
      {"http://127.0.0.1:5003/admin/", "proxy/file", "http://127.0.0.1:5003/proxy/file"},  // "/" trimmed
      {"http://127.0.0.1:5003/a/b", "c", "http://127.0.0.1:5003/a/c"},
      {"http://127.0.0.1:5003", "//127.0.0.2:7/f", "http://127.0.0.2:7/f"},
  };
  // A candidate with a scheme comes back unchanged; a leading slash takes the admin host; a
  // relative path replaces the last segment of the base path once a trailing slash is trimmed;
  // "//host" keeps only the base scheme.
  for (const auto& c : cases) {
    auto url = NewTarnwickClient(c.base, 1s).AbsoluteCandidateURL(PlanCandidate{"admin_proxy", c.candidate});
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, c.want);
  }
}

}  // namespace
}  // namespace tw::downloadcmd
