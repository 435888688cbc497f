#pragma once

// The application log as text, from the moment the object is made until it
// goes (its sink is added to the logger and taken off again).

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log.hpp"

namespace test_support {

class AppLogCapture {
 public:
  AppLogCapture() : m_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream)) {
    auto log = agent_core::logger(agent_core::log_app);
    log->sinks().push_back(m_sink);
    log->set_level(spdlog::level::trace);
  }
  ~AppLogCapture() { std::erase(agent_core::logger(agent_core::log_app)->sinks(), m_sink); }
  AppLogCapture(const AppLogCapture&) = delete;
  AppLogCapture& operator=(const AppLogCapture&) = delete;

  std::string text() {
    m_sink->flush();
    return m_stream.str();
  }
  // How often `needle` occurs in the log.
  std::size_t count(const std::string& needle) {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream m_stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

}  // namespace test_support
