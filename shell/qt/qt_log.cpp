#include "shell/qt/qt_log.hpp"

#include <QString>
#include <QtGlobal>

#include <string>

#include "core/log.hpp"

namespace cb_shell {

namespace {

void to_agent_log(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const auto log = agent_core::logger(agent_core::log_app);
  const std::string category = context.category != nullptr ? context.category : "qt";
  const std::string text = message.toStdString();
  switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
      log->debug("{}: {}", category, text);
      break;
    case QtWarningMsg:
      log->warn("{}: {}", category, text);
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      // Qt aborts by itself after a fatal message; the record must be out first.
      log->error("{}: {}", category, text);
      log->flush();
      break;
  }
}

}  // namespace

void route_qt_messages() { qInstallMessageHandler(to_agent_log); }

}  // namespace cb_shell
