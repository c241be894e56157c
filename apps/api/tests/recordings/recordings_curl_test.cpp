// A real multipart body from a real client: curl's form upload reaches the in-process router
// through a loopback shim that exists only here (the program itself opens no port), and the
// recording is saved byte for byte.
#include "recordings/http.h"
#include "recordings_support.h"

#include "http/test_client.h"
#include "lib/router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace recordings_test;

// One HTTP/1.1 exchange on 127.0.0.1: the request's body is streamed into the router as it
// arrives (Content-Length framing, "Expect: 100-continue" answered), the answer written back.
class LoopbackShim {
public:
    LoopbackShim(http::TestClient& client) : client_(client) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve_one(); });
    }
    ~LoopbackShim() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }

private:
    void serve_one() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::string received;
        char buffer[65'536];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(connection);
                return;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            head_end = received.find("\r\n\r\n");
        }
        const std::string head = received.substr(0, head_end);
        std::string body_start = received.substr(head_end + 4);

        auto line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        const auto second_space = request_line.find(' ', first_space + 1);
        auto request = http::request_for(http::method_from_text(request_line.substr(0, first_space)),
                                         request_line.substr(first_space + 1, second_space - first_space - 1));
        std::uint64_t content_length = 0;
        bool expects_continue = false;
        for (std::size_t at = line_end + 2; at < head.size();) {
            auto end = head.find("\r\n", at);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(at, end - at);
            at = end + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-length") content_length = std::stoull(value);
            if (name == "expect") expects_continue = true;
            request.headers.add(name, value);
        }
        if (expects_continue) ::send(connection, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);

        auto pipe = http::body_pipe();
        request.body = std::move(pipe.body);
        auto answer = client_.start(std::move(request));
        std::uint64_t fed = body_start.size();
        if (!body_start.empty()) pipe.writer.write(std::move(body_start));
        while (fed < content_length) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            fed += static_cast<std::uint64_t>(n);
            pipe.writer.write(std::string(buffer, static_cast<std::size_t>(n)));
        }
        if (fed == content_length) pipe.writer.finish();
        const auto response = answer.get();
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Answer\r\n";
        for (const auto& [name, value] : response.headers)
            if (name != "content-length") out += name + ": " + value + "\r\n";
        out += "content-length: " + std::to_string(response.body.size()) + "\r\nconnection: close\r\n\r\n" + response.body;
        ::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    http::TestClient& client_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A mono 16 kHz, 16-bit WAV file of `samples` samples.
std::string wav_of(std::uint32_t samples) {
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    std::string data = pattern_bytes(samples * 2u);
    return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16'000) +
           u32(32'000) + u16(2) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

class CurlTest : public StoreTest {};

TEST_F(CurlTest, a_curl_form_upload_is_saved) {
    ASSERT_EQ(std::system("curl --version > /dev/null 2>&1"), 0) << "curl is missing: scripts/setup installs it";
    const std::string wav = wav_of(80'000);  // 5 s, 160,044 bytes: curl asks to continue
    put(scratch_ / "a.wav", wav);
    put(scratch_ / "m.json", metadata_json(metadata_of(first_id, wav.size())));

    limits::setting::MapEnvironment env;
    lib::ModuleRouters modules;
    auto shared = store_;
    modules.recordings = recordings::http::router(runtime_.executor(), [shared] { return access_of(shared); }, {&env, nullptr});
    lib::RouterServices services;
    services.env = &env;
    http::TestClient client(lib::api_router(runtime_.executor(), std::move(modules), std::move(services)), runtime_.executor());
    LoopbackShim shim(client);
    ASSERT_GT(shim.port(), 0);

    const std::string command = "cd '" + scratch_.path().string() +
                                "' && curl -sS -H 'Expect: 100-continue' -o answer.json -w '%{http_code}' "
                                "-F metadata=@m.json -F audio=@a.wav http://127.0.0.1:" +
                                std::to_string(shim.port()) + "/api/v1/recordings";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char code[8] = {};
    const bool read = std::fgets(code, sizeof code, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read);
    EXPECT_STREQ(code, "201") << get(scratch_ / "answer.json");
    EXPECT_NE(get(scratch_ / "answer.json").find(R"("audio":{"state":"saved"})"), std::string::npos);
    EXPECT_EQ(get(final_dir(first_id) / "audio"), wav);
}

}  // namespace
