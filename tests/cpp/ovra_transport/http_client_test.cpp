#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "loopback_server.h"
#include "sdk/transport/http_client.h"

namespace http_client_test {

namespace {

using namespace std::chrono;
using namespace ovra::transport;
using loopback::Reply;
using loopback::Request;
using loopback::Server;

TransportErrorKind kind_of(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const TransportError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no TransportError thrown";
  return TransportErrorKind::Network;
}

HttpRequest post(const std::string& url, std::string body = "{}") {
  HttpRequest r;
  r.url = url;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  r.deadline = steady_clock::now() + seconds(20);
  return r;
}

struct Events {
  std::vector<std::pair<std::string, std::string>> seen;
  HttpClient::EventHandler handler() {
    return [this](const SseEvent& e) { seen.emplace_back(std::string(e.type), std::string(e.data)); };
  }
};

TEST(HttpClient, CollectSendsRequestAndReturnsResponse) {
  Server server([](const Request& r, Reply& reply) {
    reply.respond(200, "{\"echo\":" + r.body + "}", {{"Content-Type", "application/json"}, {"X-Request-Id", "r1"}});
  });
  HttpClient client;
  HttpRequest request = post(server.url("/v1/chat/completions"), "{\"model\":\"m\"}");
  request.headers.push_back({"Authorization", "Bearer sk-test"});
  HttpResponse response = client.collect(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"echo\":{\"model\":\"m\"}}");
  ASSERT_NE(response.header("x-request-id"), nullptr);
  EXPECT_EQ(*response.header("X-REQUEST-ID"), "r1");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(got[0].headers.count("expect"), 0u);
  EXPECT_EQ(got[0].body, "{\"model\":\"m\"}");
}

TEST(HttpClient, StreamDeliversEventsInOrderAcrossChunks) {
  Server server([](const Request&, Reply& reply) {
    reply.head(200, {{"Content-Type", "text/event-stream; charset=utf-8"}}, true);
    reply.chunk("event: a\r\ndata: 1\r\n\r\ndata: 2");
    reply.sleep(milliseconds(30));
    reply.chunk("\n\n: keep-alive\n\n");
    reply.chunk("data: [DONE]\n\n");
    reply.chunk("");
  });
  HttpClient client;
  Events events;
  HttpResponse response = client.stream(post(server.url("/s")), SseLimits{}, events.handler());
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.event_stream);
  EXPECT_FALSE(response.stream_incomplete);
  EXPECT_EQ(response.events, 3u);
  EXPECT_EQ(events.seen,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"message", "2"}, {"message", "[DONE]"}}));
}

TEST(HttpClient, StreamCutInsideAnEvent) {
  // Close-delimited body: the transport sees a clean end, the decoder a partial event.
  Server clean_end([](const Request&, Reply& reply) {
    reply.head(200, {{"Content-Type", "text/event-stream"}});
    reply.write("data: 1\n\ndata: par");
  });
  HttpClient client;
  Events events;
  HttpResponse response = client.stream(post(clean_end.url("/s")), SseLimits{}, events.handler());
  EXPECT_TRUE(response.stream_incomplete);
  EXPECT_EQ(events.seen.size(), 1u);
  // Chunked body cut off: the transport reports the broken connection.
  Server cut([](const Request&, Reply& reply) {
    reply.head(200, {{"Content-Type", "text/event-stream"}}, true);
    reply.chunk("data: 1\n\n");
    reply.write("20\r\ndata: par");
  });
  Events more;
  EXPECT_EQ(kind_of([&] { client.stream(post(cut.url("/s")), SseLimits{}, more.handler()); }),
            TransportErrorKind::Network);
  EXPECT_EQ(more.seen.size(), 1u);
}

// A server that answers one request on a connection it keeps open, reads the
// next one and dies: the request may have run, which the error says, rather
// than that no connection could be made.
TEST(HttpClient, AServerThatDiesAfterReadingTheRequest) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/mcp";
  std::thread server([&] {
    asio::error_code ec;
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket, ec);
    asio::streambuf buf;
    auto read_request = [&] {  // its head, then its two-byte body
      std::size_t head = asio::read_until(socket, buf, "\r\n\r\n", ec);
      buf.consume(head);
      if (buf.size() < 2) asio::read(socket, buf, asio::transfer_exactly(2 - buf.size()), ec);
      buf.consume(2);
    };
    read_request();
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")), ec);
    read_request();
    acceptor.close(ec);
    socket.close(ec);
  });
  HttpClient client;
  EXPECT_EQ(client.collect(post(url)).status, 200);
  std::string message;
  EXPECT_EQ(kind_of([&] { client.collect(post(url)); }, &message), TransportErrorKind::Network);
  server.join();
  EXPECT_NE(message.find("the connection closed after the request was sent"), std::string::npos) << message;
}

TEST(HttpClient, ErrorStatusIsAResponseWithBoundedBody) {
  Server server([](const Request&, Reply& reply) {
    reply.respond(429, std::string(1000, 'e'), {{"Retry-After", "2"}, {"Content-Type", "text/event-stream"}});
  });
  HttpClient client;
  HttpRequest request = post(server.url("/x"));
  request.max_error_bytes = 100;
  Events events;
  HttpResponse response = client.stream(request, SseLimits{}, events.handler());
  EXPECT_EQ(response.status, 429);
  EXPECT_FALSE(response.event_stream);
  EXPECT_TRUE(response.body_truncated);
  EXPECT_EQ(response.body, std::string(100, 'e'));
  EXPECT_EQ(*response.header("retry-after"), "2");
  EXPECT_TRUE(events.seen.empty());
}

// What is read of an error body is bounded, in bytes and in time: a body
// that never ends, or trickles, or outlasts the deadline, ends the transfer
// with the reply as far as it came, its status and headers whole.
TEST(HttpClient, AnErrorBodyIsReadWithinBounds) {
  Server server([](const Request& r, Reply& reply) {
    reply.head(r.target == "/429" ? 429 : 500, {{"Retry-After", "3"}, {"Content-Type", "application/json"}}, true);
    auto until = steady_clock::now() + seconds(12);
    if (r.target == "/head-only") {
      reply.sleep(seconds(2));
      return;
    }
    reply.chunk("{\"error\": {\"message\": \"overloaded\"}}");
    while (steady_clock::now() < until && !reply.broken()) {
      if (r.target == "/endless") {
        reply.chunk(std::string(16384, ' '));
      } else {
        reply.chunk(" ");
        reply.sleep(milliseconds(50));
      }
    }
  });
  HttpClient client;
  for (const char* target : {"/endless", "/429", "/head-only", "/drip"}) {
    HttpRequest request = post(server.url(target));
    // The drip runs without a deadline: the error body's own time ends it.
    if (std::string_view(target) != "/drip") request.deadline = steady_clock::now() + milliseconds(600);
    auto started = steady_clock::now();
    HttpResponse response = client.collect(request);
    EXPECT_LT(steady_clock::now() - started, seconds(9)) << target;
    EXPECT_EQ(response.status, std::string_view(target) == "/429" ? 429 : 500) << target;
    EXPECT_EQ(*response.header("retry-after"), "3") << target;
    EXPECT_TRUE(response.body_truncated) << target;
    EXPECT_LE(response.body.size(), request.max_error_bytes) << target;
    if (std::string_view(target) == "/endless") {
      EXPECT_EQ(response.body.size(), request.max_error_bytes);
    }
  }
}

TEST(HttpClient, NonEventStreamReplyToAStreamIsCollected) {
  Server server([](const Request&, Reply& reply) { reply.respond(200, "{\"ok\":true}"); });
  HttpClient client;
  Events events;
  HttpResponse response = client.stream(post(server.url("/x")), SseLimits{}, events.handler());
  EXPECT_FALSE(response.event_stream);
  EXPECT_EQ(response.body, "{\"ok\":true}");
}

TEST(HttpClient, RefusesOtherSchemesAndBadHeadersBeforeSending) {
  Server server([](const Request&, Reply& reply) { reply.respond(200, "{}"); });
  HttpClient client;
  for (const std::string& url : std::vector<std::string>{
           "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1:" + std::to_string(server.port()) + "/",
           "dict://127.0.0.1/", "127.0.0.1/x", server.url("/a b"), server.url("/a\r\nX-Evil: 1")}) {
    EXPECT_EQ(kind_of([&] { client.collect(post(url)); }), TransportErrorKind::InvalidRequest) << url;
  }
  std::string message;
  HttpRequest injected = post(server.url("/x"));
  injected.headers.push_back({"x-api-key", "sk-secret\r\nX-Evil: 1"});
  EXPECT_EQ(kind_of([&] { client.collect(injected); }, &message), TransportErrorKind::InvalidRequest);
  EXPECT_EQ(message.find("sk-secret"), std::string::npos) << message;
  HttpRequest bad_name = post(server.url("/x"));
  bad_name.headers.push_back({"X-Evil\r\nHost", "v"});
  EXPECT_EQ(kind_of([&] { client.collect(bad_name); }), TransportErrorKind::InvalidRequest);
  HttpRequest bad_method = post(server.url("/x"));
  bad_method.method = "GET /other HTTP/1.1\r\n";
  EXPECT_EQ(kind_of([&] { client.collect(bad_method); }), TransportErrorKind::InvalidRequest);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  std::string target;
  Server server([&](const Request& r, Reply& reply) {
    if (r.target == "/start") {
      reply.respond(302, "", {{"Location", "/elsewhere"}});
    } else {
      reply.respond(200, "{}");
    }
  });
  HttpClient client;
  HttpResponse response = client.collect(post(server.url("/start")));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, DeadlineStallAndCancel) {
  Server server([](const Request& r, Reply& reply) {
    if (r.target == "/slow-head") {
      reply.sleep(seconds(10));
      return;
    }
    reply.head(200, {{"Content-Type", "text/event-stream"}}, true);
    reply.chunk("data: 1\n\n");
    reply.sleep(seconds(10));
  });
  HttpClient client;
  Events events;

  HttpRequest deadline = post(server.url("/slow-head"));
  deadline.deadline = steady_clock::now() + milliseconds(200);
  EXPECT_EQ(kind_of([&] { client.collect(deadline); }), TransportErrorKind::DeadlineExceeded);

  HttpRequest stall = post(server.url("/stall"));
  stall.stall_timeout = milliseconds(200);
  EXPECT_EQ(kind_of([&] { client.stream(stall, SseLimits{}, events.handler()); }), TransportErrorKind::Stalled);
  EXPECT_EQ(events.seen.size(), 1u);

  std::atomic<bool> cancel{false};
  HttpRequest cancelled = post(server.url("/stall"));
  cancelled.cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel = true;
  });
  EXPECT_EQ(kind_of([&] { client.stream(cancelled, SseLimits{}, events.handler()); }), TransportErrorKind::Cancelled);
  canceller.join();

  HttpRequest past = post(server.url("/x"));
  past.deadline = steady_clock::now() - milliseconds(1);
  std::size_t before = server.requests().size();
  EXPECT_EQ(kind_of([&] { client.collect(past); }), TransportErrorKind::DeadlineExceeded);
  EXPECT_EQ(server.requests().size(), before);
}

struct ObserverFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(HttpClient, CallbackExceptionsCrossLibcurlIntact) {
  Server server([](const Request&, Reply& reply) {
    reply.head(200, {{"Content-Type", "text/event-stream"}}, true);
    for (int i = 0; i < 3; ++i) reply.chunk("data: " + std::to_string(i) + "\n\n");
    reply.chunk("");
  });
  HttpClient client;
  int calls = 0;
  auto throwing = [&](const SseEvent&) {
    ++calls;
    throw ObserverFailure("observer failed");
  };
  EXPECT_THROW(client.stream(post(server.url("/s")), SseLimits{}, throwing), ObserverFailure);
  EXPECT_EQ(calls, 1);
  HttpRequest request = post(server.url("/s"));
  request.cancelled = []() -> bool { throw ObserverFailure("token failed"); };
  Events events;
  EXPECT_THROW(client.stream(request, SseLimits{}, events.handler()), ObserverFailure);
  // The client stays usable afterwards.
  EXPECT_EQ(client.stream(post(server.url("/s")), SseLimits{}, events.handler()).events, 3u);
}

TEST(HttpClient, SizeLimits) {
  Server server([](const Request& r, Reply& reply) {
    if (r.target == "/big-head") {
      reply.respond(200, "{}", {{"X-Pad", std::string(5000, 'h')}});
    } else if (r.target == "/big-stream") {
      reply.head(200, {{"Content-Type", "text/event-stream"}});
      reply.write("data: " + std::string(5000, 's') + "\n\n");
    } else {
      reply.respond(200, std::string(10000, 'b'));
    }
  });
  ClientConfig config;
  config.transport.max_head_bytes = 1024;
  HttpClient client(config);
  HttpRequest body = post(server.url("/big-body"));
  body.max_response_bytes = 1000;
  EXPECT_EQ(kind_of([&] { client.collect(body); }), TransportErrorKind::ResponseTooLarge);
  EXPECT_EQ(kind_of([&] { client.collect(post(server.url("/big-head"))); }), TransportErrorKind::ResponseTooLarge);
  SseLimits limits;
  limits.max_event_bytes = 1000;
  Events events;
  EXPECT_EQ(kind_of([&] { client.stream(post(server.url("/big-stream")), limits, events.handler()); }),
            TransportErrorKind::ResponseTooLarge);
}

TEST(HttpClient, SecretsStayOutOfErrorMessages) {
  unsigned short closed_port;
  {
    Server gone([](const Request&, Reply&) {});
    closed_port = gone.port();
  }
  HttpClient client;
  HttpRequest request = post("http://user:hunter2pass@127.0.0.1:" + std::to_string(closed_port) +
                             "/v1beta/models/m:generateContent?key=AIzaSECRETKEY");
  request.headers.push_back({"Authorization", "Bearer sk-live-SECRET"});
  request.headers.push_back({"x-api-key", "sk-ant-SECRET"});
  std::string message;
  EXPECT_EQ(kind_of([&] { client.collect(request); }, &message), TransportErrorKind::Network);
  for (const char* secret : {"hunter2pass", "AIzaSECRETKEY", "sk-live-SECRET", "sk-ant-SECRET", "key="}) {
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
}

TEST(HttpClient, ResolverMapsHostNames) {
  Server server(
      [](const Request& r, Reply& reply) { reply.respond(200, "{\"host\":\"" + r.headers.at("host") + "\"}"); });
  ClientConfig config;
  std::vector<std::string> asked;
  config.transport.resolve = [&](const std::string& host) {
    asked.push_back(host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  HttpClient client(config);
  HttpResponse response = client.collect(post("http://vendor.invalid:" + std::to_string(server.port()) + "/x"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(asked, std::vector<std::string>{"vendor.invalid"});
  config.transport.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1,10.0.0.1"}; };
  HttpClient smuggling(config);
  EXPECT_EQ(kind_of([&] { smuggling.collect(post("http://vendor.invalid:" + std::to_string(server.port()) + "/x")); }),
            TransportErrorKind::Network);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace

}  // namespace http_client_test
