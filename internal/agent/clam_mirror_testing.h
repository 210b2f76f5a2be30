// A ClamAV mirror on a loopback port for the agent's tests: it serves
// containers by file name with the Last-Modified given for each, answers 304
// to a request whose If-Modified-Since matches it, or a failing status when
// told to, and records every request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::testing {

class clamMirror {
 public:
  clamMirror() {
    server_.Get(R"(/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !held_; });
      const std::string name = request.matches[1];
      const std::string since = request.get_header_value("If-Modified-Since");
      auto file = files_.find(name);
      if (file == files_.end()) {
        response.status = 404;
      } else if (file->second.status != 200) {
        response.status = file->second.status;
      } else if (!since.empty() && since == file->second.lastModified) {
        response.status = 304;
      } else {
        response.status = 200;
        response.set_header("Last-Modified", file->second.lastModified);
        response.set_content(file->second.bytes, "application/octet-stream");
      }
      requests_.push_back(name + "|" + since + "|" + request.get_header_value("User-Agent") + "|" +
                          std::to_string(response.status));
    });
    server_.set_keep_alive_max_count(1);  // a stopped server waits for no idle connection
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~clamMirror() {
    hold(false);
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Serves bytes as name from now on.
  void serve(const std::string& name, std::string bytes, std::string lastModified) {
    std::lock_guard lock(mu_);
    files_[name] = {.bytes = std::move(bytes), .lastModified = std::move(lastModified)};
  }
  // Answers name with status (and no body) from now on.
  void fail(const std::string& name, int status) {
    std::lock_guard lock(mu_);
    files_[name] = {.status = status};
  }
  // While held, requests wait before they are answered.
  void hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    changed_.notify_all();
  }
  // "name|If-Modified-Since|User-Agent|status" of each request, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct file {
    std::string bytes;
    std::string lastModified;
    int status = 200;
  };

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  std::map<std::string, file> files_;
  std::vector<std::string> requests_;
};

}  // namespace agent::testing
