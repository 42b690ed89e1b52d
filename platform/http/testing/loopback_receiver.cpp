#include "platform/http/testing/loopback_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kestramar::http::testing {

LoopbackReceiver::LoopbackReceiver() : LoopbackReceiver(Options{}) {}

LoopbackReceiver::LoopbackReceiver(Options options)
    : statuses_(options.statuses.empty() ? std::vector<int>{204} : std::move(options.statuses)),
      respond_(std::move(options.respond)),
      clock_(options.clock),
      address_(std::move(options.address)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (fd_ < 0 || inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 1024) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;  // ok() tells
  }
  port_ = ntohs(a.sin_port);
  for (int i = 0; i < std::max(options.threads, 1); ++i) threads_.emplace_back([this] { Serve(); });
}

LoopbackReceiver::~LoopbackReceiver() {
  // Shutting the listener down ends every accept; then the threads end.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  if (fd_ >= 0) close(fd_);
  for (int c : held_) close(c);
}

std::string LoopbackReceiver::URL(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

std::size_t LoopbackReceiver::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool LoopbackReceiver::WaitFor(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::vector<LoopbackReceiver::Request> LoopbackReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackReceiver::Serve() {
  for (;;) {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buf[8192];
    std::size_t head_end = std::string::npos, want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (want == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::size_t length = 0;
        if (const auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < head_end) {
          length = std::stoul(in.substr(cl + 16));
        }
        want = head_end + 4 + length;
      }
    }
    if (want == std::string::npos || in.size() < want) {  // the sender gave up
      close(c);
      continue;
    }
    // Recorded before the answer, so a sender that has its answer finds
    // its request recorded.
    int status = 0;
    Request request{in.substr(0, head_end), in.substr(head_end + 4), clock_ ? clock_->Now() : base::TimePoint{}};
    {
      std::lock_guard lock(mu_);
      status = statuses_[std::min(requests_.size(), statuses_.size() - 1)];
      requests_.push_back(request);
    }
    cv_.notify_all();
    std::string answer;
    if (respond_) {
      std::optional<std::string> scripted = respond_(request);
      if (!scripted) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
        continue;
      }
      answer = std::move(*scripted);
    } else {
      answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    std::size_t off = 0;
    while (off < answer.size()) {
      const ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(c);
  }
}

}  // namespace kestramar::http::testing
