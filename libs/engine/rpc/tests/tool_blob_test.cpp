// The tool sidecar fetch against a fake edge blob store on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <mutex>
#include <thread>

#include "arms_fixture.h"
#include "engine/rpc/tool_blob.h"
#include "store/curl_http_client.h"

namespace quarn::engine::rpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers each connection with one fixed reply and keeps the request heads.
class FakeBlobStore {
 public:
  FakeBlobStore(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBlobStore() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/edge//"; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(in);
      }
      const std::string out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\n\r\n" + body_;
      (void)!::write(c, out.data(), out.size());
    }
  }
  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

dochost::TokenSource token(std::expected<std::optional<std::string>, std::string> answer) {
  return [answer]() -> boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
    co_return answer;
  };
}

std::string failure(const std::expected<std::string, std::string>& r) { return r ? "answered " + *r : r.error(); }

class ToolBlobTest : public ArmsTest {
 protected:
  std::vector<Installer> installers() const override {
    return {[](EngineRpc& e, const Services& s) { install_tool_blob_arm(e, s); }};
  }
  std::expected<std::string, std::string> fetch(const std::string& base, std::string ref,
                                                dochost::TokenSource tokens = token(std::string("tok"))) {
    BlobEdge edge{base, std::move(tokens), std::make_shared<store::CurlHttpClient>()};
    return run(fetch_tool_sidecar(std::move(edge), std::move(ref)));
  }
};

TEST(BlobRefs, OwnerAndNameRules) {
  const struct {
    std::string ref;
    bool valid;
  } cases[] = {
      {"abc/def", true},
      {"x/a:b#c", true},
      {"o_-1/n.~-_:#", true},
      {"abc", false},
      {"/def", false},
      {"abc/", false},
      {std::string(128, 'o') + "/n", true},
      {std::string(129, 'o') + "/n", false},
      {"o/" + std::string(200, 'n'), true},
      {"o/" + std::string(201, 'n'), false},
      {"a b/c", false},
      {"a/b c", false},
      {"a/b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_blob_ref(c.ref), c.valid) << c.ref;
}

TEST_F(ToolBlobTest, TheArmChecksTheReferenceThenNeedsAnEdge) {
  EXPECT_EQ(error_of("FetchToolBlob", R"({"blobRef":"abc"})"), "bad blob ref: abc");
  EXPECT_EQ(error_of("FetchToolBlob", R"({"blobRef":"abc/def"})"), "offline: no edge configured");
  EXPECT_THAT(error_of("FetchToolBlob", R"({})"), StartsWith("bad params: "));
  EXPECT_EQ(error_of("FetchToolBlob", R"([])"), "bad params: invalid length 0, expected struct FetchToolBlobParams with 1 element");
}

TEST_F(ToolBlobTest, TheArmAnswersTheBlobAsATextMember) {
  FakeBlobStore edge(200, "line one\nline two");
  // The same services, but a document host that knows the edge.
  Services with_edge = *services;
  with_edge.docs = std::make_shared<dochost::DocHost>(dochost::DocHost::create(
      services->store, dochost::DocHostConfig{.default_harness = proto::HarnessId::Kind::Mock,
                                               .device_id = std::string(kThisDevice),
                                               .edge = dochost::EdgeConfig{.address = edge.base(),
                                                                           .room_text = "",
                                                                           .token_source = token(std::string("tok"))},
                                               .runtime = runtime.handle()}));
  service = std::make_shared<EngineRpc>(EngineRpc::Parts{.device_id = std::string(kThisDevice)});
  install_tool_blob_arm(*service, with_edge);
  EXPECT_EQ(call("FetchToolBlob", R"({"blobRef":"x/out.txt"})").value_or("failed"),
            R"({"text":"line one\nline two"})");
  run(with_edge.docs->shutdown_workers());
}

TEST_F(ToolBlobTest, FetchesTheEncodedPathWithTheBearer) {
  FakeBlobStore edge(200, "caf\xc3\xa9 \xff!");
  auto text = fetch(edge.base(), "x/a:b#c");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "caf\xc3\xa9 \xef\xbf\xbd!") << "ill-formed UTF-8 is replaced, not refused";
  ASSERT_EQ(edge.heads().size(), 1u);
  EXPECT_THAT(edge.heads()[0], StartsWith("GET /edge/blob/x/a%3Ab%23c HTTP/1.1\r\n"));
  EXPECT_THAT(edge.heads()[0], HasSubstr("Authorization: Bearer tok\r\n"));
}

TEST_F(ToolBlobTest, FailuresAnswerTheirTexts) {
  FakeBlobStore missing(404, "nope");
  EXPECT_EQ(failure(fetch(missing.base(), "x/y")), "sidecar fetch: HTTP 404");
  EXPECT_EQ(failure(fetch(missing.base(), "x/y", token(std::optional<std::string>()))), "signed out");
  EXPECT_EQ(failure(fetch(missing.base(), "x/y", token(std::unexpected(std::string("refresh failed"))))),
            "access token temporarily unavailable: refresh failed");
  EXPECT_EQ(missing.heads().size(), 1u) << "no request goes out without a token";
  EXPECT_THAT(failure(fetch("http://127.0.0.1:1", "x/y")), StartsWith("sidecar fetch failed: "));
}

}  // namespace
}  // namespace quarn::engine::rpc::testing
