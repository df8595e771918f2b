// The DXtrade HTTP client and web-session requests against a loopback peer that records the
// raw requests: header sets and order, login body, cookies, errors, redirects, content
// codings, kept connections, and the bounds on time and body size.
#include "dxtrade/auth.hpp"
#include "dxtrade/content_coding.hpp"
#include "dxtrade/http.hpp"
#include "unit/dxtrade_loopback.hpp"

#include <velk/debug.hpp>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velk::dxtrade {
namespace {

using testing::http_answer;
using testing::LoopbackServer;
using testing::RawRequest;
using testing::TlsLoopbackServer;
using testing::wait_readable;
using testing::write_all;
using namespace std::chrono_literals;

// The session test compares this with the page request's User-Agent character for character. The
// browser version 133 also appears in kSecChUa, so the two strings have to change together.
constexpr std::string_view kChromeUa =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";
constexpr std::string_view kSecChUa =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";

// The token is what sits in the content attribute of the meta tag named csrf. login() returns it,
// and the switch request has to carry the same "tok-123" in X-CSRF-Token.
const std::string kLoginPage = R"(<html><head><meta name="csrf" content="tok-123"></head></html>)";
// The shape login() takes as success: the JSON boolean true under loginInfoTO.successful. A string
// "true" in its place counts as a refusal, as the login failure cases below show.
const std::string kLoginOk = R"({"loginInfoTO":{"successful":true}})";

// A platform that serves the login page, the login and the switch, recording everything.
LoopbackServer::Handler platform(std::string page, int login_status, std::string login_reply,
                                 int switch_status = 200) {
  // Captures by copy, because the handler runs on the server's side long after platform() has
  // returned and its parameters are gone.
  return [=](const RawRequest& req, int fd) {
    if (req.method == "GET") {
      // Any GET gets the page, whatever its target. Its cookie carries attributes, so a test can
      // see that only the name=value part comes back.
      write_all(fd, http_answer(200, page, {"Set-Cookie: SESSION=abc; Path=/; HttpOnly"}));
    } else if (req.target == "/api/auth/login") {
      // The cookies go out with every login status, which lets a test check that a 403 leaves none
      // in the jar. "noequals" has no '=' and must never show up in a Cookie header.
      write_all(fd, http_answer(login_status, login_reply,
                                {"Set-Cookie: JSESSIONID=j1; Secure", "Set-Cookie: noequals"}));
    } else {
      // Every other request that is not a GET lands here, in practice the account switch. The
      // cookie goes with error statuses too.
      write_all(fd, http_answer(switch_status, "switch body", {"Set-Cookie: SWITCHED=1"}));
    }
  };
}

// gzip (or zlib, which HTTP calls deflate) of `size` bytes of `text` repeated.
std::string zlib_encode(std::string_view text, std::size_t size, bool gzip) {
  // Zeroing the struct leaves the allocator pointers null, which makes zlib use its own allocation
  // functions.
  z_stream z{};
  // 15 is the window size in bits. Adding 16 asks zlib for the gzip header and trailer, while 15
  // alone gives the zlib wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
  // The block holds whole repeats of `text`, so going back to its start for the next piece keeps
  // the repetition seamless. It grows to at least 1 MiB or `size`, whichever is smaller, so `text`
  // must not be empty when `size` is above zero.
  std::string input;
  while (input.size() < std::min<std::size_t>(size, 1 << 20)) input += text;
  std::string out;
  char buf[1 << 16];
  for (std::size_t fed = 0; fed < size;) {
    // The last piece is cut to what is left. For 3 MiB and a block slightly over 1 MiB, two full
    // blocks and a shorter third make up exactly 3 MiB.
    const std::size_t n = std::min(input.size(), size - fed);
    fed += n;
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(n);
    // A completely filled buffer means deflate may hold more output, so it is called again. Space
    // left over means it has taken the whole input and, on the last piece, has written its
    // trailer.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      // `fed` already includes the current piece, so Z_FINISH goes with the last piece alone.
      // Finishing earlier would end the stream before all input was in.
      deflate(&z, fed == size ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Sends `head`, then `body` over and over, up to `total` body bytes or until the client
// stops reading; returns the body bytes the socket took.
std::size_t stream_answer(int fd, std::string_view head, std::string_view body, std::size_t total) {
  write_all(fd, head);
  std::size_t sent = 0;
  while (sent < total) {
    const std::size_t n = std::min(body.size(), total - sent);
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return.
    // Without it SIGPIPE would end the whole test process.
    const ssize_t put = ::send(fd, body.data(), n, MSG_NOSIGNAL);
    // An error here is the expected way out when the client gives up. The count then stays below
    // `total`, and that is how the caller sees the early stop.
    if (put <= 0) break;
    // Counts what the kernel accepted, which can be more than the client read, because the socket
    // buffers on both ends hold some of it.
    sent += static_cast<std::size_t>(put);
  }
  return sent;
}

// `size` bytes of `text` repeated, in the coding an HTTP Content-Encoding names (gzip,
// deflate, br or zstd), fed to the encoder a piece at a time.
std::string encode(std::string_view coding, std::string_view text, std::size_t size) {
  // Of the other names only "br" is looked at; anything else reaches the zstd code at the end, so
  // callers must pass one of the four codings.
  if (coding == "gzip" || coding == "deflate") return zlib_encode(text, size, coding == "gzip");
  std::string input;
  while (input.size() < std::min<std::size_t>(size, 1 << 20)) input += text;
  std::string out;
  char buf[1 << 16];
  if (coding == "br") {
    BrotliEncoderState* br = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    // Brotli defaults to quality 11, which is very slow on the megabytes the tests feed it. 5
    // still shrinks repeated text and zeros far enough.
    BrotliEncoderSetParameter(br, BROTLI_PARAM_QUALITY, 5);
    for (std::size_t fed = 0; fed < size;) {
      const std::size_t n = std::min(input.size(), size - fed);
      fed += n;
      // The encoder advances this pointer and lowers avail_in as it consumes, so both are set once
      // per piece, outside the inner loop. Setting them inside would feed the same bytes again.
      auto next_in = reinterpret_cast<const std::uint8_t*>(input.data());
      std::size_t avail_in = n;
      const auto op = fed == size ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
      // One call may stop because the output buffer is full. The loop goes on until the input is
      // used up, no output is waiting and, for the last piece, the encoder reports the stream
      // finished; otherwise the end of the stream could be missing.
      do {
        auto next_out = reinterpret_cast<std::uint8_t*>(buf);
        std::size_t avail_out = sizeof buf;
        BrotliEncoderCompressStream(br, op, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
      } while (avail_in > 0 || BrotliEncoderHasMoreOutput(br) ||
               (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(br)));
    }
    BrotliEncoderDestroyInstance(br);
    return out;
  }
  ZSTD_CCtx* zs = ZSTD_createCCtx();
  for (std::size_t fed = 0; fed < size;) {
    const std::size_t n = std::min(input.size(), size - fed);
    fed += n;
    ZSTD_inBuffer in{input.data(), n, 0};
    // ZSTD_e_end closes the frame and is used for the last piece alone; earlier pieces leave the
    // frame open so that everything becomes a single frame.
    const auto op = fed == size ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t left = 0;
    // With ZSTD_e_end a return value above zero means that part of the frame is still inside the
    // encoder, so consuming all the input is not enough to stop. For earlier pieces it is enough,
    // as zstd may keep data back until later calls.
    do {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      left = ZSTD_compressStream2(zs, &o, &in, op);
      out.append(buf, o.pos);
    } while (in.pos < in.size || (op == ZSTD_e_end && left > 0));
  }
  ZSTD_freeCCtx(zs);
  return out;
}

// An answer whose body goes in chunks of up to `chunk` bytes.
std::string chunked_answer(std::string_view body, const std::vector<std::string>& headers,
                           std::size_t chunk) {
  // There is no Content-Length; the chunk sizes alone tell the client where the body ends.
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "\r\n";
  // `chunk` must be above zero or `at` never advances. For 3145728 body bytes and chunks of 10000,
  // this gives 314 full chunks and a last one of 5728 bytes.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const auto piece = body.substr(at, chunk);
    // Chunk sizes are hexadecimal: 10000 goes out as "2710" and 5728 as "1660".
    out += fmt::format("{:x}\r\n", piece.size());
    out += piece;
    out += "\r\n";
  }
  // A zero-length chunk and an empty trailer end the body. The loop never writes a zero-length
  // chunk itself, since that would end the body early; an empty body consists of this ending
  // alone.
  return out + "0\r\n\r\n";
}

// Follows one session through its three requests, the page, the login and the switch. What each
// answer provides has to turn up in the next request: the page's cookie in the login, then the
// token and both cookies in the switch.
TEST(DxTradeSession, LoginAndSwitchSendTheBrowserHeaderSets) {
  LoopbackServer server(platform(kLoginPage, 200, kLoginOk));
  http::Client client;
  CookieJar jar;
  // The name holds a double quote and the password a backslash, the two characters that break a
  // JSON body put together without escaping.
  auto csrf = auth::login(client, server.base_url(), "user\"1", "p\\w", jar);
  ASSERT_TRUE(csrf) << csrf.error().message();
  EXPECT_EQ(*csrf, "tok-123");
  ASSERT_TRUE(auth::switch_account(client, server.base_url(), *csrf, "ACC 1&x=2", jar));

  const auto reqs = server.requests();
  // Stops the test here if the count is off, because reqs[0] to reqs[2] are read below.
  ASSERT_EQ(reqs.size(), 3u);
  const RawRequest& page = reqs[0];
  EXPECT_EQ(page.target, "/");
  // Comparing whole vectors makes a header that is added, missing, renamed or moved fail the test.
  // Order counts because it is part of what sets a browser's request apart.
  EXPECT_EQ(page.header_names(),
            (std::vector<std::string>{
                "Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                "Sec-Fetch-Site", "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
  EXPECT_EQ(page.header("User-Agent"), std::string(kChromeUa));
  EXPECT_EQ(page.header("Sec-CH-UA"), std::string(kSecChUa));
  EXPECT_EQ(page.header("Sec-CH-UA-Platform"), "\"Linux\"");
  EXPECT_EQ(page.header("Accept-Encoding"), "gzip, deflate, br, zstd");

  const RawRequest& login = reqs[1];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, "/api/auth/login");
  EXPECT_EQ(login.header_names(),
            (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept",
                                      "Accept-Language", "Accept-Encoding", "X-Requested-With",
                                      "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                      "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                      "Origin", "Referer", "Cookie", "Content-Length"}));
  // In this raw string the backslash and the quote appear as they are on the wire, each with an
  // escaping backslash. The comparison also pins the member order, password before username, and
  // the absence of spaces.
  EXPECT_EQ(login.body, R"({"password":"p\\w","username":"user\"1"})");
  // Path and HttpOnly from the Set-Cookie line are instructions for the client and are not sent
  // back.
  EXPECT_EQ(login.header("Cookie"), "SESSION=abc");
  EXPECT_EQ(login.header("Origin"), server.base_url());
  // Unlike Origin, which ends at the port, Referer is a full URL and has the '/' path.
  EXPECT_EQ(login.header("Referer"), server.base_url() + "/");
  EXPECT_EQ(login.header("Content-Type"), "application/json; charset=UTF-8");

  const RawRequest& sw = reqs[2];
  EXPECT_EQ(sw.method, "POST");
  // The id cannot add a parameter.
  EXPECT_EQ(sw.target, "/api/accounts/switch?accountId=ACC%201%26x%3D2");
  const auto names = sw.header_names();
  // Guards the indexing just below; reading names[7] from a shorter list would be undefined
  // behaviour.
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(names[7], "X-CSRF-Token");
  EXPECT_EQ(names[6], "X-Requested-With");
  EXPECT_EQ(sw.header("X-CSRF-Token"), "tok-123");
  // The login's JSESSIONID has joined the page's SESSION, ordered by name, and "noequals" has been
  // dropped.
  EXPECT_EQ(sw.header("Cookie"), "JSESSIONID=j1; SESSION=abc");
  // A POST without a body still states its length, so the server need not guess whether one
  // follows.
  EXPECT_EQ(sw.header("Content-Length"), "0");
  // With an Expect header the client could hold back the request while it waits for an interim 100
  // answer.
  EXPECT_FALSE(sw.header("Expect"));
  // SWITCHED comes from the switch's own answer, so it is in the jar but was not in the request
  // checked above.
  EXPECT_EQ(jar.to_header_string(), "JSESSIONID=j1; SESSION=abc; SWITCHED=1");
}

TEST(DxTradeSession, MissingTokenIsSentAsAnEmptyHeader) {
  // The second page has the meta tag, but its value sits in `value` instead of `content`, and that
  // must count as no token as well.
  for (const std::string page : {"<html>no token</html>", R"(<meta name="csrf" value="x">)"}) {
    SCOPED_TRACE(page);
    LoopbackServer server(platform(page, 200, kLoginOk));
    http::Client client;
    CookieJar jar;
    auto csrf = auth::login(client, server.base_url(), "u", "p", jar);
    ASSERT_TRUE(csrf) << csrf.error().message();
    EXPECT_EQ(*csrf, "");
    ASSERT_TRUE(auth::switch_account(client, server.base_url(), *csrf, "A1", jar));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The header has to be present with an empty value. A header left out would not compare equal
    // to the empty string.
    EXPECT_EQ(reqs[2].header("X-CSRF-Token"), "");
  }
}

// Separates three kinds of failure: an error status is HttpError, a 200 whose body is not JSON is
// IoError, and valid JSON without the success flag is LoginFailed.
TEST(DxTradeSession, LoginFailuresBecomeTheirErrorKinds) {
  struct Case {
    const char* name;
    int page_status;
    int login_status;
    std::string reply;
    ErrorKind kind;
    std::string detail_prefix;  // "{base}" stands for the server's base URL
  };
  // In the first case the page itself fails, so the good login reply behind it must not matter.
  // The last one is valid JSON without any loginInfoTO, which is a refused login and not a parse
  // error; refused replies appear in the message as indented JSON.
  const std::vector<Case> cases = {
      {"page 500", 500, 200, kLoginOk, ErrorKind::HttpError, "HTTP 500 from {base}/: page"},
      {"login 401", 200, 401, "denied", ErrorKind::HttpError,
       "HTTP 401 from {base}/api/auth/login: denied"},
      {"not json", 200, 200, "<html>", ErrorKind::IoError, "Failed to read JSON: "},
      {"flag is a string", 200, 200, R"({"loginInfoTO":{"successful":"true"}})",
       ErrorKind::LoginFailed,
       "Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
      {"flag false", 200, 200, R"({"loginInfoTO":{"successful":false}})", ErrorKind::LoginFailed,
       "Login failed: {"},
      {"no member", 200, 200, R"([1])", ErrorKind::LoginFailed, "Login failed: [\n  1\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RawRequest& req, int fd) {
      if (req.method == "GET") {
        // A failing page has the body "page", which the expected message quotes after the URL.
        write_all(fd, http_answer(c.page_status, c.page_status == 200 ? kLoginPage : "page"));
      } else {
        write_all(fd, http_answer(c.login_status, c.reply));
      }
    });
    http::Client client;
    CookieJar jar;
    auto result = auth::login(client, server.base_url(), "u", "p", jar);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    std::string expected = c.detail_prefix;
    // The port is known only once the server runs, so the table uses a placeholder. 6 is the
    // length of "{base}".
    if (auto at = expected.find("{base}"); at != std::string::npos) {
      expected.replace(at, 6, server.base_url());
    }
    // Compares just the expected prefix, because some messages go on with text the table leaves
    // out, such as the JSON parser's explanation.
    EXPECT_EQ(result.error().detail().substr(0, expected.size()), expected)
        << result.error().detail();
  }
}

// The platform sends JSESSIONID with its 403 too, and the jar must not take it. SESSION remains
// because it came with the page, which was answered with 200 before the login failed.
TEST(DxTradeSession, FailedLoginAnswerKeepsNoCookies) {
  LoopbackServer server(platform(kLoginPage, 403, "no"));
  http::Client client;
  CookieJar jar;
  ASSERT_FALSE(auth::login(client, server.base_url(), "u", "p", jar));
  EXPECT_EQ(jar.to_header_string(), "SESSION=abc");
}

// The opposite of the login's rule: cookies from an error answer to the switch are kept. The call
// goes out without a login first, so the jar starts empty and SWITCHED can only come from the 403.
TEST(DxTradeSession, SwitchErrorStatusIsAFailureThatKeepsItsCookies) {
  LoopbackServer server(platform(kLoginPage, 200, kLoginOk, 403));
  http::Client client;
  CookieJar jar;
  bool refused = false;
  // `refused` starts out false so that the check below proves the call set it. It reports an error
  // status from the platform, in addition to the error itself.
  auto switched = auth::switch_account(client, server.base_url(), "t", "ACC-9", jar, &refused);
  ASSERT_FALSE(switched);
  EXPECT_TRUE(refused);
  EXPECT_EQ(switched.error().kind(), ErrorKind::HttpError);
  EXPECT_NE(switched.error().detail().find("HTTP 403 from "), std::string::npos)
      << switched.error().detail();
  EXPECT_TRUE(switched.error().detail().ends_with(": switch body")) << switched.error().detail();
  EXPECT_EQ(jar.to_header_string(), "SWITCHED=1");
}

TEST(DxTradeHttp, TransportFailureCarriesTheClientDescription) {
  // The port comes from a server that is gone by the end of the block, so the connection attempt
  // meets a port where nothing listens.
  int port = 0;
  {
    LoopbackServer closed([](const RawRequest&, int) {});
    port = closed.port();
  }
  http::Client client;
  auto result =
      client.send({http::Method::Get, "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
  // Looks for the description anywhere in the text, since the port and the system's reason may
  // follow the address.
  EXPECT_NE(result.error().detail().find("Failed to connect to 127.0.0.1"), std::string::npos)
      << result.error().detail();
}

TEST(DxTradeHttp, GzipBodyIsDecodedWhileOurAcceptEncodingIsSent) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xaa\xca\x2c\x28\x48\x4d\x51\xb2\x2a\x29"
      "\x2a\x4d\xad\x05\x00\x84\x28\xbc\x08\x0f\x00\x00\x00";
  LoopbackServer server([](const RawRequest&, int fd) {
    // The length is passed explicitly because the bytes contain zeros, at which a plain C string
    // would end. The 1 taken off is the literal's closing NUL.
    write_all(fd, http_answer(200, std::string_view(kGzip, sizeof kGzip - 1),
                              {"Content-Encoding: gzip"}));
  });
  http::Client client;
  auto result = client.send({http::Method::Get, server.base_url(), auth::page_headers(), {}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->body, R"({"zipped":true})");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Counts occurrences, since looking up one value would not reveal a second Accept-Encoding added
  // next to the one from page_headers().
  int count = 0;
  for (const auto& [name, value] : reqs[0].headers) count += name == "Accept-Encoding";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip, deflate, br, zstd");
}

// Both servers are on the same host and differ only in their port, which already makes them
// separate origins. The hop within `origin` must carry the cookie, and the hop to `other` must be
// followed without it.
TEST(DxTradeHttp, RedirectsKeepTheCookieOnlyWithinTheOrigin) {
  LoopbackServer other([](const RawRequest&, int fd) { write_all(fd, http_answer(200, "B")); });
  LoopbackServer origin([&](const RawRequest& req, int fd) {
    if (req.target == "/same") {
      write_all(fd, http_answer(302, "", {"Location: /moved"}));
    } else if (req.target == "/away") {
      write_all(fd, http_answer(302, "", {"Location: " + other.base_url() + "/there"}));
    } else {
      write_all(fd, http_answer(200, "A"));
    }
  });
  http::Client client;
  const http::Headers headers = {{"Cookie", "SESSION=secret"}};
  auto same = client.send({http::Method::Get, origin.base_url() + "/same", headers, {}});
  ASSERT_TRUE(same) << same.error().message();
  // The response reports the URL that finally answered, not the one that was asked for.
  EXPECT_EQ(same->url, origin.base_url() + "/moved");
  auto away = client.send({http::Method::Get, origin.base_url() + "/away", headers, {}});
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->body, "B");

  const auto at_origin = origin.requests();
  // The three are /same, /moved and /away; the last hop went to the other server.
  ASSERT_EQ(at_origin.size(), 3u);
  EXPECT_EQ(at_origin[1].target, "/moved");
  EXPECT_EQ(at_origin[1].header("Cookie"), "SESSION=secret");
  const auto at_other = other.requests();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_FALSE(at_other[0].header("Cookie"));
}

// Each answer redirects again, so only the client's own limit ends the chain.
TEST(DxTradeHttp, MoreThanFiveRedirectsFail) {
  LoopbackServer loop(
      [](const RawRequest&, int fd) { write_all(fd, http_answer(302, "", {"Location: /again"})); });
  http::Client client;
  auto result = client.send({http::Method::Get, loop.base_url(), {}, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), "Maximum (5) redirects followed");
  // Six requests are the original and the five redirects followed. The sixth answer redirects once
  // more and is not followed.
  EXPECT_EQ(loop.requests().size(), 6u);
}

// Four threads send five requests each through one client, and all 20 must succeed.
TEST(DxTradeHttp, OneClientServesSeveralThreadsAtOnce) {
  std::atomic<int> served{0};
  LoopbackServer server([&](const RawRequest& req, int fd) {
    ++served;
    write_all(fd, http_answer(200, req.target));
  });
  http::Client client;
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = client.send({http::Method::Get, server.base_url() + path, {}, {}});
        // The server echoes the path, and each path is unique, so an answer handed to the wrong
        // thread does not count as right. The count is checked after the threads have been joined.
        if (r && r->body == path) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 20);
}

TEST(DxTradeCookieJar, MergesLikeTheBrowserFrontEnd) {
  struct Case {
    std::vector<std::string> set_cookies;
    std::string header;
  };
  // A later cookie replaces one of the same name, one without '=' is dropped, an empty value is
  // kept, and the output is sorted by name. " A = x=y ; Max-Age=0" is cut at the ';', split at the
  // first '=' and trimmed to "A=x=y"; Max-Age=0 does not delete it.
  const std::vector<Case> cases = {
      {{"SESSION=abc; Path=/; HttpOnly"}, "SESSION=abc"},
      {{"SESSION=abc", "SESSION=def; Secure"}, "SESSION=def"},
      {{"flag", "A=1"}, "A=1"},
      {{" A = x=y ; Max-Age=0"}, "A=x=y"},
      {{"A=1", "A="}, "A="},
      {{"b=2", "a=1"}, "a=1; b=2"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    CookieJar jar;
    http::Response response;
    // Fills in the response by hand, so the merging is tested without a server or a connection.
    response.set_cookies = c.set_cookies;
    jar.merge_from_response(response);
    EXPECT_EQ(jar.to_header_string(), c.header);
  }
}

TEST(DxTradeHttp, QueryValuesArePercentEncoded) {
  // Letters, digits and '-', '_', '.', '~' are the characters that need no encoding in a URL and
  // must pass unchanged.
  EXPECT_EQ(http::encode_query_value("AZ-az_09.~"), "AZ-az_09.~");
  // Encoding works on bytes: 'é' is two bytes in UTF-8 and becomes %C3%A9. A space becomes %20 and
  // not '+', and '/' is encoded too.
  EXPECT_EQ(http::encode_query_value("a b&c=d/é#"), "a%20b%26c%3Dd%2F%C3%A9%23");
}

TEST(DxTradeHttp, EveryRequestEndsWithinItsBound) {
  // One byte at a time while the client listens; the answer would take 20 s.
  const auto drip = [](int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // Waiting for input serves two purposes: it spaces the bytes 20 ms apart and ends the loop
    // once the client closes, as a closed connection becomes readable.
    for (int i = 0; i < 1000 && !wait_readable(fd, 20); ++i) write_all(fd, "{");
  };
  struct Case {
    const char* name;
    std::function<void(const RawRequest&, int)> answer_login;
  };
  const std::vector<Case> cases = {
      {"silent", [](const RawRequest&, int fd) { wait_readable(fd, 10'000); }},
      {"head but no body",
       [](const RawRequest&, int fd) {
         write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n");
         wait_readable(fd, 10'000);
       }},
      {"dripping body", [&](const RawRequest&, int fd) { drip(fd); }},
      {"slow redirects, each hop within the bound",
       [](const RawRequest&, int fd) {
         // With 120 ms per hop, the fourth answer would come after 480 ms, past the 400 ms bound
         // and before the limit of five redirects. A timer restarted on each hop would instead let
         // the chain run into that limit.
         std::this_thread::sleep_for(120ms);
         write_all(fd, http_answer(307, "", {"Location: /api/auth/login"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RawRequest& req, int fd) {
      if (req.method == "GET") {
        write_all(fd, http_answer(200, kLoginPage));
      } else {
        c.answer_login(req, fd);
      }
    });
    // A bound this short keeps the test quick; the number reappears in the expected message.
    http::Client client(http::Options{.total_timeout_ms = 400});
    CookieJar jar;
    const auto started = std::chrono::steady_clock::now();
    auto result = auth::login(client, server.base_url(), "u", "p", jar);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(result.error().detail(), "no complete answer within 400 ms");
    // A loose limit that a slow machine can meet, yet far below the 10 s and 20 s the waiting
    // peers would take if the client did not give up by itself.
    EXPECT_LT(took, 5s);
  }
}

TEST(DxTradeHttp, BodiesAreBoundedOnTheWireAndOnceDecoded) {
  constexpr std::size_t kLimit = http::kMaxBodyBytes;
  // Four times the limit, 64 MiB, is much more than socket buffers normally hold, so a client that
  // stops reading leaves the peer unable to send it all.
  constexpr std::size_t kOffered = 4 * kLimit;
  const std::string zeros(1 << 16, '\0');
  // Decodes to 64 MiB of zeros but is small on the wire, so only the bound on decoded bytes can
  // stop it.
  const std::string bomb = zlib_encode(zeros, kOffered, true);
  // A gzip header whose comment never ends: bytes arrive, nothing is decoded.
  const std::string endless_comment_head =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n"
      "\x1f\x8b\x08\x10\x00\x00\x00\x00\x00\x03";
  struct Case {
    const char* name;
    std::function<std::size_t(int)> answer;  // returns the body bytes sent
    std::string error;                       // empty: the answer is taken
    // False where the peer may well send everything: the gzip bomb is small on the wire, and the
    // body exactly at the bound is read to its end.
    bool cut_short = true;  // the client stops reading long before the peer is done
  };
  // 16777216 is 16 MiB, the value of kMaxBodyBytes, and changes with it. The ending " once
  // decoded" tells a body that grew in decoding from one that was too long as it arrived.
  const std::string too_large = "response body larger than 16777216 bytes";
  const std::vector<Case> cases = {
      {"declared length past the bound",
       [&](int fd) {
         return stream_answer(
             fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kOffered) + "\r\n\r\n",
             zeros, kOffered);
       },
       too_large},
      {"body until the connection closes",
       [&](int fd) {
         return stream_answer(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", zeros, kOffered);
       },
       too_large},
      {"gzip bomb",
       [&](int fd) {
         return stream_answer(fd,
                              "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                  std::to_string(bomb.size()) + "\r\n\r\n",
                              bomb, bomb.size());
       },
       too_large + " once decoded", false},
      {"compressed bytes that decode to nothing",
       [&](int fd) {
         return stream_answer(fd, endless_comment_head, std::string(1 << 16, 'a'), kOffered);
       },
       too_large},
      {"exactly at the bound",
       [&](int fd) {
         return stream_answer(
             fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\n", zeros,
             kLimit);
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives outside the inner block because the handler writes it. It gets its value only when
    // stream_answer returns, so it is read after the server's block has ended.
    std::atomic<std::size_t> sent{0};
    {
      LoopbackServer server([&](const RawRequest&, int fd) { sent = c.answer(fd); });
      http::Client client;
      auto result = client.send({http::Method::Get, server.base_url(), auth::page_headers(), {}});
      if (c.error.empty()) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->body.size(), kLimit);
        // Leaves the server's block as well, so the accepted case skips the checks on the error
        // and on `sent`.
        continue;
      }
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
      EXPECT_EQ(result.error().detail(), c.error);
    }
    // What the peer got rid of fits in the socket buffers.
    if (c.cut_short) {
      EXPECT_LT(sent.load(), kOffered);
    }
  }
}

TEST(DxTradeHttp, OnlyTheAdvertisedContentCodingsAreDecoded) {
  const std::string body = R"({"coded":true})";
  // With `size` equal to the body's length the encoder makes exactly one copy of it.
  const std::string gzip = zlib_encode(body, body.size(), true);
  struct Case {
    std::string coding;
    std::string bytes;
    std::string refused;  // the coding named in the error; empty: decoded
  };
  // The first four are the codings the browser header sets advertise.
  const std::vector<Case> cases = {
      {"gzip", gzip, ""},
      {"deflate", zlib_encode(body, body.size(), false), ""},
      {"br", "\x8b\x06\x80\x7b\x22\x63\x6f\x64\x65\x64\x22\x3a\x74\x72\x75\x65\x7d\x03", ""},
      {"zstd",
       std::string("\x28\xb5\x2f\xfd\x04\x68\x71\x00\x00\x7b\x22\x63\x6f\x64\x65\x64\x22\x3a\x74"
                   "\x72\x75\x65\x7d\x4d\x2d\x0d\x92",
                   27),
       ""},
      {"identity", body, ""},
      {"GZip", gzip, ""},
      {"compress", body, "compress"},
      {"gzip, x-custom", gzip, "x-custom"},
  };
  for (const auto& [name, value] : auth::page_headers()) {
    if (name == "Accept-Encoding") {
      EXPECT_EQ(value, "gzip, deflate, br, zstd");
    }
  }
  // "GZip" must work because coding names ignore case, and "identity" means the body is sent as it
  // is. In "gzip, x-custom" one coding is known, but the answer is refused and the error names
  // only the unknown one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    LoopbackServer server([&](const RawRequest&, int fd) {
      write_all(fd, http_answer(200, c.bytes, {"Content-Encoding: " + c.coding}));
    });
    http::Client client;
    auto result = client.send({http::Method::Get, server.base_url(), auth::page_headers(), {}});
    if (c.refused.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->body, body);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
      EXPECT_EQ(result.error().detail(), "unsupported Content-Encoding \"" + c.refused +
                                             "\" (only gzip, deflate, br and zstd are decoded)");
    }
  }
}

// The login body contains the password, so a redirect to another origin ends the login with an
// error. Within the origin, a 307 is followed with the same method and body.
TEST(DxTradeSession, TheLoginPostNeverLeavesItsOrigin) {
  struct Case {
    int status;
    bool elsewhere;  // the Location names another port
  };
  // 307 and 308 ask for the POST to be repeated, 302 and 303 are commonly followed with a GET. To
  // another port, none of them may be followed.
  for (const Case c :
       {Case{307, true}, Case{308, true}, Case{303, true}, Case{302, true}, Case{307, false}}) {
    SCOPED_TRACE(std::to_string(c.status) + (c.elsewhere ? " elsewhere" : " same origin"));
    // Declared before `server`, whose handler refers to it, so it is destroyed after it. It would
    // accept any login, which means a followed redirect could end in success instead of an error.
    LoopbackServer catcher(
        [](const RawRequest&, int fd) { write_all(fd, http_answer(200, kLoginOk)); });
    LoopbackServer server([&](const RawRequest& req, int fd) {
      if (req.method == "GET") {
        write_all(fd, http_answer(200, kLoginPage, {"Set-Cookie: SESSION=abc"}));
      } else if (req.target == "/api/auth/login") {
        const std::string to = c.elsewhere ? catcher.base_url() + "/steal" : "/api/auth/again";
        write_all(fd, http_answer(c.status, "moved", {"Location: " + to}));
      } else {
        write_all(fd, http_answer(200, kLoginOk));
      }
    });
    http::Client client;
    CookieJar jar;
    auto result = auth::login(client, server.base_url(), "u", "secret", jar);
    // Checked for each case before looking at the result: not even a request without the body may
    // reach the other port.
    EXPECT_TRUE(catcher.requests().empty());
    if (c.elsewhere) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
      // A redirect that is not followed is reported like any other error status, with the
      // redirect's own status and body and the URL that sent it.
      EXPECT_EQ(result.error().detail(), "HTTP " + std::to_string(c.status) + " from " +
                                             server.base_url() + "/api/auth/login: moved");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      const auto reqs = server.requests();
      // The page, the login and the login repeated at the new path.
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[2].method, "POST");
      EXPECT_EQ(reqs[2].target, "/api/auth/again");
      // The repeat must carry the credentials again, unchanged; without them the platform could
      // not log the user in.
      EXPECT_EQ(reqs[2].body, reqs[1].body);
      EXPECT_EQ(reqs[2].header("Cookie"), "SESSION=abc");
    }
  }
}

// Tests the decision function alone, without a network, so it can cover https and foreign hosts
// that the loopback tests do not reach.
TEST(DxTradeHttp, RedirectDecisions) {
  using http::Method;
  struct Case {
    Method method;
    long status;
    const char* from;
    const char* to;
    std::optional<Method> next;  // none: not followed
    bool keep_body;
  };
  const std::vector<Case> cases = {
      {Method::Get, 302, "https://p.example/a", "http://p.example/b", std::nullopt, false},
      {Method::Get, 308, "http://p.example/a", "https://p.example/b", Method::Get, true},
      {Method::Get, 302, "http://p.example/a", "http://other.example:81/b", Method::Get, true},
      {Method::Get, 302, "http://p.example/a", "ftp://p.example/b", std::nullopt, false},
      {Method::Get, 302, "http://p.example/a", "file:///etc/passwd", std::nullopt, false},
      {Method::Get, 300, "http://p.example/a", "http://p.example/b", std::nullopt, false},
      {Method::Post, 307, "http://p.example/a", "http://p.example/b", Method::Post, true},
      {Method::Post, 308, "https://P.example:443/a", "HTTPS://p.example/b", Method::Post, true},
      {Method::Post, 307, "http://p.example/a", "http://p.example:8080/b", std::nullopt, false},
      {Method::Post, 307, "http://p.example/a", "https://p.example/b", std::nullopt, false},
      {Method::Post, 302, "http://p.example/a", "http://p.example/b", Method::Get, false},
      {Method::Post, 303, "http://p.example/a", "http://other.example/b", std::nullopt, false},
      {Method::Put, 303, "http://p.example/a", "http://p.example/b", Method::Get, false},
      {Method::Delete, 301, "http://p.example/a", "http://p.example/b", Method::Delete, true},
      {Method::Delete, 301, "http://p.example/a", "http://q.example/b", std::nullopt, false},
      // A port that is no number: Boost.URL reads "6" and a path without its '/'.
      {Method::Get, 302, "http://p.example/a", "http://p.example:6A535/b", std::nullopt, false},
      // No host; Boost.URL 1.81 trips an assertion on both.
      {Method::Get, 302, "http://p.example/a", "http:#", std::nullopt, false},
      {Method::Get, 302, "http://p.example/a", "https:\x01", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " " + std::to_string(c.status));
    const auto hop = http::follow_redirect(c.method, c.status, c.from, c.to);
    // Stops the case on a mismatch, so *c.next below is read only when it holds a method.
    ASSERT_EQ(hop.has_value(), c.next.has_value());
    if (hop) {
      EXPECT_EQ(hop->method, *c.next);
      EXPECT_EQ(hop->keep_body, c.keep_body);
    }
  }
}

// A refused reply is shown as indented JSON up to 4096 bytes and 32 levels. Beyond either limit
// the original text is shown, cut after 500 characters, with its full size in bytes.
TEST(DxTradeSession, RejectedLoginShowsItsReplyWithinBounds) {
  // Each level takes two bytes, so 33 levels are 66 bytes and 200000 levels are 400000.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The same written with two-space indentation.
  const auto indented = [](std::size_t depth) {
    // The innermost array is empty and stays on one line. Depth 3 gives "[", then "[" indented by
    // two, "[]" by four, and the two closing brackets on the way back. `depth` must be at least 1,
    // as depth - 1 is unsigned.
    std::string text;
    for (std::size_t i = 0; i + 1 < depth; ++i) text += std::string(2 * i, ' ') + "[\n";
    text += std::string(2 * (depth - 1), ' ') + "[]";
    // Testing before the decrement lets an unsigned index count down to 0 and stop there without
    // wrapping round.
    for (std::size_t i = depth - 1; i-- > 0;) text += "\n" + std::string(2 * i, ' ') + "]";
    return text;
  };
  // A flat object of `size` bytes of text.
  const auto flat = [](std::size_t size, std::string_view fill) {
    // The opening takes 6 bytes and the closing quote and brace 2. A size of 4096 thus leaves room
    // for 4088 fill characters, the number the "4 KB" case cuts out again.
    std::string text = R"({"m":")";
    while (text.size() + 2 + fill.size() <= size) text += fill;
    // Makes up the bytes a fill of several bytes cannot cover, so the text has exactly `size`
    // bytes. For 5000 and the two-byte 'é' nothing is missing: 6 + 2 * 2496 + 2 is 5000.
    text.append(size - 2 - text.size(), 'x');
    return text + "\"}";
  };
  const std::string e_acute = "\xc3\xa9";
  std::string multibyte_cut = R"({"m":")";
  // 6 characters of opening and 494 of 'é' make 500 characters, though 994 bytes. The cut counts
  // characters, so it never splits one and leaves invalid UTF-8.
  for (int i = 0; i < 494; ++i) multibyte_cut += e_acute;
  struct Case {
    const char* name;
    std::string reply;
    std::string shown;  // after "Login failed: "
  };
  // The first reply lists "successful" before "reason", and the expected text has them in
  // alphabetical order. At 33 levels the reply is far shorter than 500 characters, so it appears
  // whole and without "...", but not indented.
  const std::vector<Case> cases = {
      {"ordinary", R"({"loginInfoTO":{"successful":false,"reason":"bad"}})",
       "{\n  \"loginInfoTO\": {\n    \"reason\": \"bad\",\n    \"successful\": false\n  }\n}"},
      {"4 KB", flat(4096, "x"), "{\n  \"m\": \"" + flat(4096, "x").substr(6, 4088) + "\"\n}"},
      {"32 levels", nested(32), indented(32)},
      {"just over 4 KB", flat(4097, "x"), flat(4097, "x").substr(0, 500) + "... (4097 bytes)"},
      {"33 levels", nested(33), nested(33) + " (66 bytes)"},
      {"400 KB of nesting", nested(200'000), std::string(500, '[') + "... (400000 bytes)"},
      {"cut between characters", flat(5000, e_acute), multibyte_cut + "... (5000 bytes)"},
  };
  // The handler reads this by reference, so one server does for all cases. It changes only between
  // logins, when no request is under way.
  std::string reply;
  LoopbackServer server([&](const RawRequest& req, int fd) {
    write_all(fd, http_answer(200, req.method == "GET" ? kLoginPage : reply));
  });
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    CookieJar jar;
    auto result = auth::login(client, server.base_url(), "u", "p", jar);
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind(), ErrorKind::LoginFailed);
    EXPECT_EQ(result.error().detail(), "Login failed: " + c.shown);
  }
}

TEST(DxTradeHttp, LargeBodiesDecodeInEveryCodingAndFraming) {
  // Text that compresses but not to nothing; the body spans many reads and decoded pieces.
  std::string text;
  // The price is (i * 7) % 113, so it varies from entry to entry: entry 20 has 140 % 113 = 27. The
  // doubled braces are fmt's way of writing single ones.
  for (int i = 0; text.size() < 5000; ++i)
    text += fmt::format("{{\"order\":{},\"px\":{}}},", i, i * 7 % 113);
  // 3 MiB is well below the default limit of 16 MiB, so a failure here is about decoding and not
  // about size.
  constexpr std::size_t kSize = 3 << 20;
  std::string plain;
  while (plain.size() < kSize) plain += text;
  // Cuts the last repeat at the same byte where encode() stops, so `plain` is exactly what the
  // compressed bodies must decode to.
  plain.resize(kSize);
  for (const std::string coding : {"identity", "gzip", "deflate", "br", "zstd"}) {
    const std::string bytes = coding == "identity" ? plain : encode(coding, text, kSize);
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(coding + (chunked ? " chunked" : " with a length"));
      LoopbackServer server([&](const RawRequest&, int fd) {
        const std::vector<std::string> headers = {"Content-Encoding: " + coding};
        // The chunk ends fall without regard to the compressed format, so the decoders have to
        // resume in the middle of their data.
        write_all(fd, chunked ? chunked_answer(bytes, headers, 10'000)
                              : http_answer(200, bytes, headers));
      });
      http::Client client;
      auto result = client.send({http::Method::Get, server.base_url(), auth::page_headers(), {}});
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->body.size(), plain.size());
      // EXPECT_TRUE around the comparison keeps a mismatch from printing two bodies of 3 MiB.
      EXPECT_TRUE(result->body == plain);
    }
  }
}

TEST(DxTradeHttp, CompressedBombsStopAtTheBound) {
  constexpr std::size_t kLimit = 1 << 20;
  // Zeros compress to a few bytes per kilobyte: what arrives is far below the bound.
  const std::string zeros(1 << 16, '\0');
  for (const std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(coding);
    // Decodes to 64 MiB, 64 times the limit set for this client.
    const std::string bomb = encode(coding, zeros, 64 * kLimit);
    // Makes sure the body as sent is within the limit; otherwise the bound on arriving bytes could
    // end the request and the decoder's bound would go untested.
    ASSERT_LT(bomb.size(), kLimit);
    LoopbackServer server([&](const RawRequest&, int fd) {
      write_all(fd, http_answer(200, bomb, {"Content-Encoding: " + coding}));
    });
    http::Client client(http::Options{.max_body_bytes = kLimit});
    auto result = client.send({http::Method::Get, server.base_url(), auth::page_headers(), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
    // 1048576 is the 1 MiB from the client's options, which shows that max_body_bytes takes the
    // place of the default.
    EXPECT_EQ(result.error().detail(), "response body larger than 1048576 bytes once decoded");
  }
}

// When the peer has closed the idle connection, the client has to open a second one and still
// deliver the next answer, without an error reaching the caller.
TEST(DxTradeHttp, AKeptConnectionServesTheNextRequest) {
  struct Case {
    const char* name;
    bool peer_keeps;  // the peer answers the second request on the same connection
    int connections;
  };
  for (const Case c : {Case{"kept", true, 1}, Case{"closed by the peer while idle", false, 2}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> accepted{0};
    LoopbackServer server([&](const RawRequest& first, int fd) {
      ++accepted;
      const auto answer = [](const RawRequest& req) {
        // HTTP/1.1 keeps a connection open unless told otherwise, and the exact length tells the
        // client where the answer ends so that the connection can be used again.
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.target.size()) +
               "\r\n\r\n" + req.target;
      };
      write_all(fd, answer(first));
      // Returning ends this connection although the answer never announced it, so the client can
      // only find out from the socket.
      if (!c.peer_keeps) return;
      if (auto second = testing::read_request(fd)) write_all(fd, answer(*second));
    });
    http::Client client;
    for (const std::string path : {"/one", "/two"}) {
      auto result = client.send({http::Method::Get, server.base_url() + path, {}, {}});
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->body, path);
    }
    // The handler runs once per connection and reads a second request itself, so `accepted` counts
    // connections and not requests.
    EXPECT_EQ(accepted.load(), c.connections);
  }
}

// A peer that hangs up without answering may or may not have acted on the request. Repeating a GET
// is harmless, but repeating a POST could carry out an order twice.
TEST(DxTradeHttp, OnlyAGetIsSentAgainAfterAKeptConnectionHangsUpUnanswered) {
  struct Case {
    http::Method method;
    bool answered;  // a second connection answers the repeat
    int arrivals;   // how often the request reached the peer
  };
  for (const Case c : {Case{http::Method::Get, true, 2}, Case{http::Method::Post, false, 1}}) {
    SCOPED_TRACE(c.method == http::Method::Get ? "GET" : "POST");
    std::atomic<int> arrivals{0};
    std::atomic<int> connections{0};
    LoopbackServer server([&](const RawRequest& first, int fd) {
      // True for the first connection alone, which hangs up on its second request. Later
      // connections answer, so a POST that was wrongly repeated would succeed and be noticed.
      const bool opening = ++connections == 1;
      if (first.target == "/order") ++arrivals;
      if (opening) {
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // The next request on this kept connection arrives, then the peer hangs up.
        if (auto second = testing::read_request(fd); second && second->target == "/order") {
          ++arrivals;
        }
        return;
      }
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    http::Client client;
    // Opens the connection that the client keeps for the request under test; without it /order
    // would go out on a fresh connection.
    ASSERT_TRUE(client.send({http::Method::Get, server.base_url() + "/", {}, {}}));
    std::optional<std::string> body;
    if (c.method == http::Method::Post) body = "{}";
    auto result = client.send({c.method, server.base_url() + "/order", {}, body});
    // For the GET, the first arrival goes unanswered and the second gets "done". The POST arrives
    // once and ends in an error.
    EXPECT_EQ(static_cast<bool>(result), c.answered);
    EXPECT_EQ(arrivals.load(), c.arrivals);
  }
}

// Once the whole request has gone out, the lack of an answer does not show whether the peer acted.
// The caller's `mode` decides whether that is reported as OutcomeUnknown or HttpError; the
// description is the same for both.
TEST(DxTradeHttp, AnActionSentInFullWithoutAnAnswerHasAnUnknownOutcome) {
  struct Case {
    const char* name;
    bool kept;                          // the request goes on a kept connection that a GET opened
    std::function<void(int fd)> after;  // what the peer does once it has read the request
    std::string cause;                  // "{addr}" stands for 127.0.0.1
  };
  const std::vector<Case> cases = {
      {"hangs up", false, [](int) {}, "127.0.0.1 closed the connection without an answer"},
      {"hangs up on a kept connection", true, [](int) {},
       "127.0.0.1 closed the connection without an answer"},
      {"stays silent past the bound", false,
       [](int fd) { wait_readable(fd, 5000); },  // until the client gives up
       "no complete answer within 500 ms"},
      {"hangs up halfway through the answer", false,
       [](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); },
       "127.0.0.1 closed the connection in the middle of its answer"},
  };
  for (const auto& c : cases) {
    for (const auto mode : {http::Unanswered::Unknown, http::Unanswered::Failure}) {
      const bool unknown = mode == http::Unanswered::Unknown;
      SCOPED_TRACE(std::string(c.name) + (unknown ? ", unknown" : ", failure"));
      std::atomic<int> arrivals{0};
      LoopbackServer server([&](const RawRequest& first, int fd) {
        // Without `kept` the POST is the first request on its connection. With it, the first is
        // the GET to "/", and the POST is read further down.
        if (first.target == "/order") {
          ++arrivals;
          return c.after(fd);
        }
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        if (auto second = testing::read_request(fd); second && second->target == "/order") {
          ++arrivals;
          c.after(fd);
        }
      });
      // Matches the time named in the silent case and is far below the 5 s that peer would wait.
      http::Client client(http::Options{.total_timeout_ms = 500});
      if (c.kept) {
        ASSERT_TRUE(client.send({http::Method::Get, server.base_url() + "/", {}, {}}));
      }
      auto result = client.send({http::Method::Post, server.base_url() + "/order", {}, "{}"}, mode);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), unknown ? ErrorKind::OutcomeUnknown : ErrorKind::HttpError);
      EXPECT_EQ(result.error().detail(), c.cause);
      // Never sent again, not even on a fresh connection.
      EXPECT_EQ(arrivals.load(), 1);
    }
  }
}

TEST(DxTradeHttp, AnActionThatNeverWentOutIsAFailure) {
  // As in the transport failure test, the port is taken from a server that no longer exists.
  int port = 0;
  {
    LoopbackServer closed([](const RawRequest&, int) {});
    port = closed.port();
  }
  http::Client client;
  auto result = client.send(
      {http::Method::Post, "http://127.0.0.1:" + std::to_string(port) + "/order", {}, "{}"},
      http::Unanswered::Unknown);
  ASSERT_FALSE(result);
  // The call asks for Unknown, but with no connection no byte of the order was sent. The outcome
  // is certain, so it must be a plain failure.
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
}

// A peer that sends, after its answer, a second one in its own TLS record that nobody asked
// for; both arrive together, so the second waits inside the TLS layer, not on the socket.
TEST(DxTradeHttp, AnAnswerNobodyAskedForIsNeverTakenForTheNext) {
  std::atomic<int> served{0};
  TlsLoopbackServer server([&](SSL* ssl, int fd) {
    // Would go on serving requests on one connection, so a client that kept using it would get
    // answers and the test could tell which.
    while (auto req = testing::read_request(ssl)) {
      const int n = ++served;
      const auto answer = [](std::string_view body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
      };
      // While corked, TCP holds back incomplete segments, so the two records leave together when
      // the option is cleared. Sent separately, the stray answer might arrive late and be seen on
      // the socket instead.
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      testing::write_records(ssl, {answer(req->target), answer("stray-" + std::to_string(n))});
      on = 0;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
  });
  ASSERT_TRUE(server.ready());
  // The variable must be set before native() loads the trust store, and it is cleared straight
  // after so that other tests in this process do not pick up the test CA.
  auto tls = std::make_shared<TlsContext>();
  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  tls->native();  // reads the trust store now
  ::unsetenv("SSL_CERT_FILE");
  http::Client client({}, tls);
  for (const std::string path : {"/login", "/next"}) {
    auto result = client.send({http::Method::Get, server.base_url() + path, {}, {}});
    ASSERT_TRUE(result) << result.error().message();
    // A client that took the waiting answer would return "stray-1" for the second request instead
    // of "/next".
    EXPECT_EQ(result->body, path);
  }
  // The second connection shows that the client dropped the first one because of the unread
  // answer, rather than reading past it.
  EXPECT_EQ(server.connections(), 2);
}

TEST(DxTradeHttp, DeflateBodiesDecodeWhereverTheirPiecesEnd) {
  // "deflate" is the zlib format, or from some servers raw deflate data; the zlib header
  // that tells them apart may be split between pieces.
  const std::string body = R"({"orders":[1,2,3],"done":true})";
  const std::string zlib = zlib_encode(body, body.size(), false);
  // The zlib format puts 2 bytes before the deflate data and a 4-byte checksum after it. Starting
  // at 2 and taking 6 fewer leaves just the data in between.
  const std::string raw = zlib.substr(2, zlib.size() - 6);  // without header and checksum
  for (const auto& [name, bytes] : {std::pair{"zlib", zlib}, std::pair{"raw", raw}}) {
    // Pieces of one byte split the two header bytes, pieces of three bring the header with the
    // first data byte, and the full size passes everything at once.
    for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(fmt::format("{} in pieces of {}", name, piece));
      auto decoder = http::BodyDecoder::make("deflate", http::kMaxBodyBytes);
      ASSERT_TRUE(decoder);
      std::string out;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // Each call appends to `out`, so the body is complete once the last piece is in. The final
        // piece may be shorter, as substr stops at the end.
        auto fed = decoder->feed(std::string_view(bytes).substr(at, piece), out);
        ASSERT_TRUE(fed) << fed.error().message();
      }
      EXPECT_EQ(out, body);
    }
  }
}

TEST(DxTradeHttp, BodiesThatDoNotDecodeAreRefused) {
  const std::string gzip = encode("gzip", R"({"whole":true})", 15);
  struct Case {
    std::string coding;
    std::string bytes;
  };
  // The damaged gzip body keeps its first 12 bytes, so its 10-byte header is intact. "garbage"
  // then replaces the seven bytes from 12 to 18, and the error has to come from decoding the data
  // rather than from the header.
  const std::vector<Case> cases = {
      {"gzip", "not compressed at all"},
      {"deflate", "not compressed at all"},  // neither the zlib format nor raw deflate data
      {"br", "not compressed at all"},
      {"zstd", "not compressed at all"},
      {"gzip", gzip.substr(0, 12) + "garbage" + gzip.substr(19)},
      // The magic number of a pre-1.0 zstd format, which the content coding does not have.
      {"zstd", std::string("\x25\xb5\x2f\xfd\x04\x00\xc8\x03\x00\x00\x00\x00\x00\x00\x00\x00"
                           "\x00\x31\x10\x04\x05\x04\x28\xfb\xff\xff\xff\x00\x00",
                           29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding + ": " + c.bytes);
    LoopbackServer server([&](const RawRequest&, int fd) {
      write_all(fd, http_answer(200, c.bytes, {"Content-Encoding: " + c.coding}));
    });
    http::Client client;
    auto result = client.send({http::Method::Get, server.base_url(), auth::page_headers(), {}});
    ASSERT_FALSE(result) << result->body;
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
    const std::string prefix = "could not decode the " + c.coding + " body: ";
    // Only the beginning is fixed; what follows depends on the decoder that failed.
    EXPECT_EQ(result.error().detail().substr(0, prefix.size()), prefix) << result.error().detail();
  }
}

}  // namespace
}  // namespace velk::dxtrade
